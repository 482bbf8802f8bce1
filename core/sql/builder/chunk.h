// Splitting long row and id lists under the databases' limits on bound values per statement.
//
// PostgreSQL accepts at most 65,535 parameters in one statement, SQLite at most 32,766 variables.
// A multi-row INSERT is split into statements of at most `rows_per_statement` rows; an id list
// bound one marker per id (SQLite "IN (?, ...)") or as one array is split into chunks of
// `kIdChunk` ids. The caller runs every chunk in the same transaction, so the split is invisible.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "core/sql/builder/bind.h"

namespace korvel::sql {

inline constexpr size_t kPostgresMaxBinds = 65535;
inline constexpr size_t kSqliteMaxBinds = 32766;
// Ids per statement of the follow-up deletes of purged jobs (and every other id-list statement
// that may bind its list more than once).
inline constexpr size_t kIdChunk = 450;
// Rows per purge batch.
inline constexpr size_t kPurgeBatch = 500;

constexpr size_t max_binds(Dialect d) { return d == Dialect::Postgres ? kPostgresMaxBinds : kSqliteMaxBinds; }

// Rows of `binds_per_row` values that fit in one statement (at least 1).
constexpr size_t rows_per_statement(Dialect d, size_t binds_per_row) {
  return binds_per_row == 0 ? max_binds(d) : std::max<size_t>(1, max_binds(d) / binds_per_row);
}

// Consecutive pieces of at most `n` elements (n > 0); none for an empty list.
template <class T>
std::vector<std::span<const T>> chunks(std::span<const T> all, size_t n) {
  std::vector<std::span<const T>> out;
  for (size_t i = 0; i < all.size(); i += n) out.push_back(all.subspan(i, std::min(n, all.size() - i)));
  return out;
}

template <class T>
std::vector<std::span<const T>> chunks(const std::vector<T>& all, size_t n) {
  return chunks(std::span<const T>(all), n);
}

}  // namespace korvel::sql
