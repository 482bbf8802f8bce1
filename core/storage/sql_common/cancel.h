// Cancellation of single jobs on SQLite, and the cascade that ends the pending dependents of a
// job that will never complete.
//
// Every operation checks out one connection of the pool. The cascade can also run inside a
// transaction its caller already holds (`end_dependents_in`), which is how every transition that
// ends a job Cancelled or Dead (cancellation, bulk ending, dead-lettering, expiry at claim, a
// running job stored as cancelled) ends the dependents in the same transaction as the job itself:
// a failure then changes nothing.
//
// Namespaces: with a namespace given, a job whose namespace differs or is absent counts as not
// found; with none given every job is visible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/records/job_outcomes.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Reasons written into the error of a dependent the cascade ends, followed by ": " and the id of
// the job the cascade started from.
inline constexpr std::string_view kDependencyCancelled = "dependency cancelled";
inline constexpr std::string_view kDependencyFailed = "dependency failed";

// Ends a pending job at a user's request: stored Cancelled with completed_at = now (its error is
// kept), archived, and its pending dependents ended with "dependency cancelled: <id>" - all in
// one "BEGIN IMMEDIATE" transaction. A job that is unknown, not pending (running jobs are only
// flagged, see `request_cancel`) or not visible gives {false, {}} and changes nothing. The job's
// payload is never read: its archived row takes it from the live one.
Result<CancelOutcome> cancel_job(const sql::SqlPool& pool, const std::string& job_id,
                                 const std::optional<std::string>& ns);

// Ends the pending dependents of `root_id`, transitively along the dependency rows (each job at
// most once, cycles end the walk), with the error "<reason>: <root_id>" and completed_at = now, in
// one "BEGIN IMMEDIATE" transaction; with a namespace only dependents of that namespace are ended.
// Dependents that are not pending are left as they are, but their own dependents are still
// reached. Returns the ended jobs as archived.
Result<std::vector<Job>> cascade_dependents(const sql::SqlPool& pool, const std::string& root_id,
                                            std::string_view reason, const std::optional<std::string>& ns);

// The same inside the caller's open transaction on `conn`, with the caller's `now_ms`.
Result<std::vector<Job>> cascade_dependents_in(sql::Connection& conn, const std::string& root_id,
                                               std::string_view reason, const std::optional<std::string>& ns,
                                               int64_t now_ms);

// The cascade for a job that has just ended inside the caller's transaction: "dependency failed"
// when it ended Dead, "dependency cancelled" otherwise, scoped to the job's own namespace (the
// `EndDependents` shape of archive_job.h).
Result<std::vector<Job>> end_dependents_in(sql::Connection& conn, const Job& ended, int64_t now_ms);

// Flags a running job so that its worker stops: true when a running, visible job was flagged
// (again true for one already flagged); false for a pending, finished or unknown job.
Result<bool> request_cancel(const sql::SqlPool& pool, const std::string& job_id, const std::optional<std::string>& ns);

// The cancel flag of a visible live job; false for an unknown, archived or invisible one.
Result<bool> is_cancel_requested(const sql::SqlPool& pool, const std::string& job_id,
                                 const std::optional<std::string>& ns);

// Stores a live job's progress. Outside 0..100: CoreError::Other "progress must be between 0 and
// 100" before any storage access. No live, visible job: CoreError::JobNotFound.
Status update_progress(const sql::SqlPool& pool, const std::string& job_id, int64_t progress,
                       const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
