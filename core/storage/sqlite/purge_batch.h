// One batch of a retention purge on SQLite: in one "BEGIN IMMEDIATE" transaction on its own
// connection, select the ids of at most `limit` due rows and delete them; the number of rows
// deleted. Run by purge::purge_in_batches. CoreError::pool or CoreError::storage; a failed batch
// rolls back alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/sql/sqlite.h"
#include "core/sql/sqlite_pool.h"

namespace korvel::sqlite {

namespace purge_batch {

// Archived jobs without a result TTL of their own that completed before `cutoff`.
Result<int64_t> archived_by_window(sql::SqlitePool& pool, int64_t cutoff, int64_t limit);
// Archived jobs with a result TTL and a completed_at whose completed_at + result_ttl_ms < `now`.
Result<int64_t> archived_by_result_ttl(sql::SqlitePool& pool, int64_t now, int64_t limit);
// Dead letters without a result TTL that failed before `cutoff`.
Result<int64_t> dead_by_window(sql::SqlitePool& pool, int64_t cutoff, int64_t limit);
// Dead letters whose failed_at + result_ttl_ms < `now`.
Result<int64_t> dead_by_result_ttl(sql::SqlitePool& pool, int64_t now, int64_t limit);

}  // namespace purge_batch

// Inside the caller's transaction: deletes the archived jobs `ids` with their dependency edges
// (either direction) and replay history, and, with `with_history`, their job errors, task logs and
// task metrics. The number of `archived_jobs` rows deleted; nothing runs for no ids.
Result<int64_t> delete_archived_rows(sql::SqliteConnection& conn, const std::vector<std::string>& ids,
                                     bool with_history);

}  // namespace korvel::sqlite
