// When a table's planner statistics are out of step with its size, on either SQL engine.
//
// A claim's plan is chosen from the statistics: taken on an empty or much smaller table, they make
// the planner guess that a queue's pending jobs are a handful and sort them all, or walk all of
// them, where a few steps along an index would do. They are refreshed when the table's size has
// moved far from the size they were taken at.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel::sql {

// Tables smaller than this are planned well enough without statistics.
inline constexpr int64_t kStatisticsMinRows = 1000;

// Whether statistics taken at `known` rows (nothing when there are none) are to be refreshed for a
// table of `rows` rows: it holds at least `kStatisticsMinRows` and they are missing or were taken
// at under a quarter or over four times its present size.
constexpr bool statistics_out_of_step(int64_t rows, std::optional<int64_t> known) {
  if (rows < kStatisticsMinRows) return false;
  return !known || *known > rows * 4 || rows > *known * 4;
}

}  // namespace korvel::sql
