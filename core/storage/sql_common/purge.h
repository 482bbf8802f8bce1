// The batched purge loop shared by the SQL backends: a purge deletes rows in batches of at most
// 500, each batch its own transaction, so that no transaction holds the write lock for long, and
// at most 200 batches per sweep; the rest waits for the next sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error/core_error.h"

namespace korvel::sql_common {

inline constexpr int64_t kBatchRows = 500;
inline constexpr int64_t kMaxBatches = 200;

// Deletes at most `limit` rows in one transaction and returns how many it deleted.
using BatchFn = std::function<Result<int64_t>(int64_t limit)>;
// Told when a sweep stops at the batch cap, with the cap and the rows the sweep deleted.
using CapReporter = std::function<void(int64_t batches, int64_t rows)>;

// "purge sweep stopped at the {cap}-batch cap after {rows} rows; the backlog resumes next tick".
std::string cap_warning_text(int64_t batches, int64_t rows);
// Logs cap_warning_text at warn level, target "korvel_core::storage::sql_common::purge".
void log_cap_warning(int64_t batches, int64_t rows);

// Calls `batch` until one deletes fewer than 500 rows, at most 200 times, and returns the rows
// deleted in total. With a `budget` (row quota trims) it deletes at most max(budget, 0) rows:
// each batch gets min(remaining, 500) and the loop stops when nothing remains. After a full 200th
// batch it calls `on_cap` once. The first error of a batch is returned unchanged; rows of earlier
// batches stay deleted.
Result<int64_t> purge_in_batches(std::optional<int64_t> budget, const BatchFn& batch,
                                 const CapReporter& on_cap = log_cap_warning);

}  // namespace korvel::sql_common
