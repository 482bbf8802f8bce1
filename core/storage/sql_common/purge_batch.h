// One batch of a purge on SQLite: in one "BEGIN IMMEDIATE" transaction on its own connection,
// select the ids of at most `limit` due rows and delete them (no DELETE runs when none is due); the
// number of rows deleted. Run by sql_common::purge_in_batches. CoreError::pool or CoreError::storage; a
// failed batch rolls back alone. A row is due only when it is strictly older than its cutoff.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/sql/connection.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

namespace purge_batch {

// --- Archived jobs, deleted with delete_archived_rows ------------------------------------------

// Archived jobs without a result TTL of their own that completed before `cutoff`.
Result<int64_t> archived_by_window(const sql::SqlPool& pool, int64_t cutoff, int64_t limit);
// Archived jobs with a result TTL and a completed_at whose completed_at + result_ttl_ms < `now`.
Result<int64_t> archived_by_result_ttl(const sql::SqlPool& pool, int64_t now, int64_t limit);
// Archived Complete jobs completed before `cutoff`, with their history.
Result<int64_t> completed(const sql::SqlPool& pool, int64_t cutoff, int64_t limit);
// The oldest archived jobs of the namespace (scoped: without a namespace, the jobs without one;
// NULL completed_at first, ties by id), without their history.
Result<int64_t> archived_trim(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t limit);

// --- Dead letters --------------------------------------------------------------------------------

// Dead letters without a result TTL that failed before `cutoff`.
Result<int64_t> dead_by_window(const sql::SqlPool& pool, int64_t cutoff, int64_t limit);
// Dead letters whose failed_at + result_ttl_ms < `now`.
Result<int64_t> dead_by_result_ttl(const sql::SqlPool& pool, int64_t now, int64_t limit);
// Dead letters that failed before `cutoff`, of the namespace when one is given (none: every
// namespace).
Result<int64_t> dead_failed_before(const sql::SqlPool& pool, int64_t cutoff, const std::optional<std::string>& ns,
                                   int64_t limit);
// The oldest dead letters of the namespace (scoped; failed_at then id ascending).
Result<int64_t> dead_trim(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t limit);

// --- History rows older than a cutoff ------------------------------------------------------------

// Job errors, task logs and task metrics whose failed_at, logged_at or recorded_at lies before
// `cutoff`.
Result<int64_t> job_errors(const sql::SqlPool& pool, int64_t cutoff, int64_t limit);
Result<int64_t> task_logs(const sql::SqlPool& pool, int64_t cutoff, int64_t limit);
Result<int64_t> task_metrics(const sql::SqlPool& pool, int64_t cutoff, int64_t limit);
// Audit rows of the namespace recorded before `cutoff`, of one access kind when given.
Result<int64_t> audit_before(const sql::SqlPool& pool, const std::string& ns, int64_t cutoff,
                             const std::optional<std::string>& access, int64_t limit);

}  // namespace purge_batch

// Inside the caller's transaction: deletes the archived jobs `ids` with their dependency edges
// (either direction) and replay history, and, with `with_history`, their job errors, task logs and
// task metrics. The number of `archived_jobs` rows deleted; nothing runs for no ids.
Result<int64_t> delete_archived_rows(sql::Connection& conn, const std::vector<std::string>& ids,
                                     bool with_history);

}  // namespace korvel::sql_common
