// What becomes of a claimed job on an SQLite database: completions (a batch, or one job), a retry,
// the error entry of a failed attempt, a job put back after a failed hand-off, a running job
// requeued by hand, and a running job that honoured a cancel request.
//
// Jobs that finish (Complete, Cancelled) leave the live tables in the transaction that finishes
// them (`archive_job`). The completions test status Running in their read and `requeue_job` in its
// update, so of two racing settlers of one job exactly one wins and the other is told (not found,
// or false); a job is never archived twice nor left half settled.
//
// Namespaces: with a namespace given, a job whose namespace differs or is absent counts as not
// found; with none given, every job is visible.
//
// Failures: CoreError::pool (no connection; nothing written), CoreError::storage (any statement;
// a transaction is rolled back whole), and the domain errors each operation names.
// Thread-safety: every operation checks out its own connection; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/claims.h"
#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/records/job_outcomes.h"
#include "core/sql/connection.h"
#include "core/storage/sql_common/cancel.h"

namespace korvel::sql_common {

// Completes every job of the batch in one transaction: each must be Running (and visible); it is
// stored Complete with completed_at = now and the entry's result (an absent result clears a stored
// one), archived, and a task_metrics row is added (memory_bytes 0, succeeded, the job's own
// namespace). The batch is read (PostgreSQL: locked, in id order), archived, deleted and metered
// with statements over the whole list, cut into chunks under the bind limits. An entry that is not
// a running job (a job listed twice is not, the second time) fails the whole batch with
// CoreError::JobNotFound carrying the first such id in list order, and nothing of the batch is
// stored. An empty batch touches nothing.
Status complete_job(const sql::SqlPool& pool, const std::vector<CompletedJob>& completions,
                    const std::optional<std::string>& ns);

// Completes one running job as `complete_job` does, without a metric row (the caller records it).
// CoreError::JobNotFound when the job is not Running (at `attempt`, when given) or not visible.
Status wake_dependents(const sql::SqlPool& pool, const std::string& job_id, std::optional<Bytes> result,
                       const std::optional<std::string>& ns, std::optional<int32_t> attempt = std::nullopt);

// Puts a job Running at `attempt` (its stored retry_count) back to Pending for its next attempt at
// `next_attempt_at_ms`: retry_count + 1, started_at, completed_at and error cleared, execution
// claim deleted; true. False, writing nothing, when the live job is at another status or attempt
// (that attempt is settled already). CoreError::JobNotFound when no live, visible job has the id.
Result<bool> schedule_retry(const sql::SqlPool& pool, const std::string& job_id, int32_t attempt,
                            int64_t next_attempt_at_ms, const std::optional<std::string>& ns);

// Gives a job back unstarted: Pending at `scheduled_at_ms` (retry_count kept; started_at,
// completed_at and error cleared; execution claim deleted), only while it is Running at
// `claim.expected_retry_count` in the namespace when given and its execution claim, when it has
// one, is `claim.owner`'s under `claim.expected_epoch` (when both name an epoch); the check and the
// write in one transaction. True when it was given back; false, writing nothing, otherwise (it
// finished, was retried, is missing or runs under another claim).
Result<bool> give_back_job(const sql::SqlPool& pool, const FenceQuery& claim, int64_t scheduled_at_ms,
                           const std::optional<std::string>& ns);

// Appends one line to the job's error history, failed at `failed_at`. With a namespace in which the
// job is not visible (live or archived), writes nothing and succeeds.
Status record_job_error(const sql::SqlPool& pool, const std::string& job_id, int32_t attempt, const std::string& error,
                        const std::optional<std::string>& ns, int64_t failed_at);

// The job's error history in ascending attempt order (equal attempts in storage order); empty for a
// job not visible in the namespace.
Result<std::vector<JobError>> get_job_errors(const sql::SqlPool& pool, const std::string& job_id,
                                             const std::optional<std::string>& ns);

// Puts a live job back to Pending at `scheduled_at_ms` after a failed hand-off to a worker:
// started_at, completed_at and error cleared; retry_count and the execution claim kept; whatever
// its status. CoreError::JobNotFound when no live, visible job has the id.
Status reschedule_job(const sql::SqlPool& pool, const std::string& job_id, int64_t scheduled_at_ms,
                      const std::optional<std::string>& ns);

// Puts a running job back to Pending at `scheduled_at_ms` (started_at, completed_at, error cleared,
// cancel request dropped, retry_count kept) and deletes its execution claim. True when a running
// job was put back, false (no change) otherwise.
Result<bool> requeue_job(const sql::SqlPool& pool, const std::string& job_id, int64_t scheduled_at_ms);

// Stores a live job that honoured a cancel request as Cancelled (completed_at = now, error
// "cancelled by request"), whatever its status, archives it and ends its pending dependents
// ("dependency cancelled: <id>") in the same transaction. `cancelled` is false, and nothing
// changes, for an unknown or invisible job.
Result<CancelOutcome> mark_cancelled(const sql::SqlPool& pool, const std::string& job_id,
                                     const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
