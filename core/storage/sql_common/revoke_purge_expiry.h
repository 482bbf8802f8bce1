// Ending many pending jobs at once on SQLite: every pending job of a task (revocation), of a
// queue (purge), or whose expiry time has passed (expiry).
//
// These act on the pending jobs of every namespace. They work in batches of up to 500 jobs, each
// batch one "BEGIN IMMEDIATE" transaction on its own checkout, so other writers run between
// batches; a batch of fewer than 500 jobs is the last. Each ended job is stored Cancelled with
// completed_at = now and the operation's error text, archived, and its pending dependents are
// ended by the cascade ("dependency cancelled: <id>") in the same batch transaction. A failing
// batch is rolled back whole and its error returned; earlier batches stay committed. Running and
// finished jobs are never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/connection.h"
#include "core/sql/statements/job_row.h"

namespace korvel::sql_common {

inline constexpr std::string_view kRevokedError = "revoked";
inline constexpr std::string_view kPurgedError = "purged";
inline constexpr std::string_view kExpiredError = "expired";

// Inside the caller's open transaction: stores each given pending job Cancelled with completed_at
// = `now_ms` and `error_text` (replacing any earlier error) and archives it, in the given order;
// then ends the pending dependents of each. Jobs `read_as` summary rows (no payload, no result) are
// archived with the bytes of their live rows (archive_job_keeping_bytes). Returns the given jobs as
// archived, in order (the dependents the cascade ended are not in the list). The first failure is
// returned; the caller rolls back.
Result<std::vector<Job>> end_pending_jobs(sql::Connection& conn, std::vector<Job> jobs, int64_t now_ms,
                                          std::string_view error_text, sql::JobRowList read_as);

// Every pending job of the task, with "revoked"; the number of those jobs ended. Neither this nor
// the purge reads a payload: the archived rows get theirs from the live rows.
Result<uint64_t> revoke_task(const sql::SqlPool& pool, const std::string& task_name);
// Every pending job of the queue, with "purged"; the number of those jobs ended.
Result<uint64_t> purge_queue(const sql::SqlPool& pool, const std::string& queue);
// Every pending job whose expires_at is set and strictly before `now_ms`, with "expired" and
// completed_at = `now_ms`; the number ended.
Result<uint64_t> expire_pending_jobs(const sql::SqlPool& pool, int64_t now_ms);

// Receives the jobs one batch ended, right after the batch committed.
using EndedBatchFn = std::function<void(const std::vector<Job>&)>;
// The same expiry, handing each non-empty batch of expired jobs to `on_batch`.
Result<uint64_t> expire_pending_jobs_listed(const sql::SqlPool& pool, int64_t now_ms, const EndedBatchFn& on_batch);

}  // namespace korvel::sql_common
