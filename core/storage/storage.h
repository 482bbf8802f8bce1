// The storage facade: every storage operation of the engine is a dispatcher here that branches on
// the open backend of the handle (core/storage/handle.h) and calls that backend's operation of
// the same word with the same arguments, returning its value or its CoreError unchanged, after
// the follow-up its comment names.
//
// Dispatchers run on the caller's thread; each backend operation checks out its own connection.
//
// This header holds the job side (opening, enqueue, claims, results, cancellation, dead letters,
// job listings) and includes the other areas of the facade: control.h (settings, locks, rate
// limits, circuit breakers, paused queues, workers, periodic tasks), topics.h, history.h (task
// logs, audit, durable steps, metrics, replay), listings.h (archive listings, statistics, counts)
// and retention.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/migrations/migration.h"
#include "core/records/debounce.h"
#include "core/records/claims.h"
#include "core/records/dead_letter_summary.h"
#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/records/job_outcomes.h"
#include "core/sql/statements/jobs_filters.h"
#include "core/storage/control.h"
#include "core/storage/handle.h"
#include "core/storage/history.h"
#include "core/storage/listings.h"
#include "core/storage/retention.h"
#include "core/storage/topics.h"
#include "core/storage/wake.h"

namespace korvel::storage {

// ---- Opening ------------------------------------------------------------------------------------

// The SQLite handle over `db_path` (sqlite::open_pool), with fresh quota-cache and wake parts.
Result<Storage> open_sqlite(std::string db_path, bool auto_migrate);
// The PostgreSQL handle over one schema of the database at `db_url`: the schema name is checked
// before any connection (postgres::check_schema_name), the pool holds at most `pool_size`
// connections (0 is refused) and every checkout puts the schema on the search path; with
// `auto_migrate` the schema is created and migrated (postgres::migrate). An unreachable server or
// refused login fails with CoreError::pool after the connection timeout; no error or log shows
// the URL or its password.
Result<Storage> open_postgres(std::string_view db_url, std::string schema, uint32_t pool_size, bool auto_migrate);
// The same with explicit pool settings (tests shorten the checkout timeout).
Result<Storage> open_postgres(std::string_view db_url, std::string schema, sql::PoolSettings settings,
                              bool auto_migrate);
// The Redis handle over the database at `db_url` with the key prefix "korvel:" (see
// redis_backend::connect for the URL forms, the namespace-index backfill and the failures).
Result<Storage> open_redis(std::string_view db_url);
// Whether the storage holds the migration record table (always true on Redis, which has no
// schema). Never writes.
Result<bool> is_migrated(const Storage& storage);
// Applies the pending core migrations of the open backend, then moves its finished jobs to the
// archive, then checks the contract floor (check_contract_floor): what was applied and moved, or
// the first error. A floor above this build fails after the schema work is committed. On Redis
// nothing is applied: the report says `schemaless`, and only the floor is checked.
Result<migrations::MigrateReport> migrate(const Storage& storage);

// ---- Enqueue ------------------------------------------------------------------------------------
// The quota gate hands the single-job dispatchers the requests its admission let through, exactly
// one (only the first is stored; an empty list stores nothing and returns an empty list). After a
// successful store on SQLite they wake the scheduler of this process (wake_scheduler) with the
// scheduled time of the job returned, a job that already held the unique key or a slid debounce
// target included. The batch dispatchers wake once per distinct (namespace, queue) of their jobs
// due now and record each distinct (namespace, queue, due time) of their later jobs. A failure
// wakes nothing.

// A unique enqueue's job and whether this call stored it (false: the live job that already held
// the key).
struct UniqueOutcome {
  Job job;
  bool created = false;
};

Result<std::vector<Job>> enqueue(const Storage& storage, std::vector<NewJob> admitted);
Result<std::vector<UniqueOutcome>> enqueue_unique(const Storage& storage, std::vector<NewJob> admitted);
Result<std::vector<Job>> enqueue_debounced(const Storage& storage, const records::DebounceWindow& window,
                                           std::vector<NewJob> admitted);
Result<std::vector<Job>> enqueue_batch(const Storage& storage, std::vector<NewJob> requests);
Result<std::vector<UniqueOutcome>> enqueue_unique_batch(const Storage& storage, std::vector<NewJob> requests);

// (wake_scheduler and the other wake-ups: core/storage/wake.h)

// ---- Job reads ----------------------------------------------------------------------------------

Result<std::optional<Job>> get_job(const Storage& storage, const std::string& id, const std::optional<std::string>& ns);
Result<std::vector<std::string>> get_dependents(const Storage& storage, const std::string& id,
                                                const std::optional<std::string>& ns);
Result<std::vector<std::string>> get_dependencies(const Storage& storage, const std::string& id,
                                                  const std::optional<std::string>& ns);

// ---- Retention purges ---------------------------------------------------------------------------
// Two phases, each a sql_common::purge_in_batches sweep (500 rows a batch, at most 200
// batches, one warning at the cap): phase 1, only with a cutoff, rows without a result TTL of
// their own whose time column lies before the cutoff; phase 2, always, rows whose time column plus
// result_ttl_ms lies before now (the wall clock, read once). The rows deleted by both phases, or
// the first batch error (earlier batches stay deleted).

// Dead letters; the time column is failed_at.
Result<int64_t> purge_dead_with_ttl(const Storage& storage, std::optional<int64_t> cutoff);
// Archived jobs (with their dependency edges and replay history); the time column is completed_at.
Result<int64_t> purge_completed_with_ttl(const Storage& storage, std::optional<int64_t> cutoff);

// ---- Workers, listings, queue pause, election locks ----------------------------------------------

Status unregister_worker(const Storage& storage, const std::string& worker_id);
// `draining` true sets the status "draining", false "active".
Status set_worker_status(const Storage& storage, const std::string& worker_id, bool draining);

using JobListFilter = sql::JobListFilter;

// The plain listings pass no metadata_like, error_like, created_after or created_before.
Result<std::vector<Job>> list_jobs(const Storage& storage, std::optional<JobStatus> status,
                                   std::optional<std::string> queue, std::optional<std::string> task_name,
                                   int64_t limit, int64_t offset, std::optional<std::string> ns);
Result<std::vector<Job>> list_jobs_filtered(const Storage& storage, const JobListFilter& filter, int64_t limit,
                                            int64_t offset);
Result<std::vector<Job>> list_jobs_after(const Storage& storage, std::optional<JobStatus> status,
                                         std::optional<std::string> queue, std::optional<std::string> task_name,
                                         int64_t limit, const std::optional<records::KeysetCursor>& cursor,
                                         std::optional<std::string> ns);
Result<std::vector<Job>> list_jobs_filtered_after(const Storage& storage, const JobListFilter& filter, int64_t limit,
                                                  const std::optional<records::KeysetCursor>& cursor);

// Pauses a queue; when two first-time callers collide on the queue's row (a unique violation) the
// loser runs the operation once more and returns that second result.
Status pause_queue(const Storage& storage, const std::string& queue, const std::optional<std::string>& ns);

// Extends the lock when `owner` holds it (true); otherwise tries to acquire it and returns whether
// it is now held. An error of the extension is returned without an acquire.
Result<bool> extend_or_acquire_lock(const Storage& storage, const std::string& name, const std::string& owner,
                                    int64_t ttl_ms);

// ---- Claims, results, cancellation, expiry, execution claims, dead letters ----------------------
// Plain dispatchers: the backend operation of the same word with the same arguments.

using korvel::NewestFirstQueues;
using korvel::ClaimedJobs;
using korvel::ClaimedJob;
using korvel::TaskFilter;
using korvel::CompletedJob;
using korvel::CancelOutcome;
using korvel::DeadLetterMove;
using korvel::OrphanedJob;
using korvel::OwnedJob;
using korvel::SettleMarker;
using korvel::SettleGuard;
using korvel::Reclaimed;

// With an `owner`, the claimed jobs' execution claims are taken in the claim's own transaction.
// Only jobs of the tasks `tasks` admits are claimed; the others are passed over untouched.
Result<ClaimedJobs> claim_job(const Storage& storage, const std::vector<std::string>& queues, int64_t now_ms,
                              const std::optional<std::string>& ns, uint64_t count,
                              const NewestFirstQueues& newest_first,
                              const std::optional<std::string>& owner = std::nullopt,
                              const TaskFilter& tasks = TaskFilter{});
Result<ClaimedJob> claim_batch(const Storage& storage, const std::vector<std::string>& queues, int64_t now_ms,
                               const std::optional<std::string>& ns, const NewestFirstQueues& newest_first,
                               const std::optional<std::string>& owner = std::nullopt,
                               const TaskFilter& tasks = TaskFilter{});

// Completes a batch; on success wakes an in-process scheduler when a job waits for one of them
// (signal_dependents_wake with the batch's ids in order).
Status complete_job(const Storage& storage, const std::vector<CompletedJob>& completions,
                    const std::optional<std::string>& ns);
// Completes one running job (with `attempt`, only while it runs that attempt); on success the same
// wake with its id.
Status wake_dependents(const Storage& storage, const std::string& job_id, std::optional<Bytes> result,
                       const std::optional<std::string>& ns, std::optional<int32_t> attempt = std::nullopt);
// Puts the job Running at `attempt` back to Pending for its next attempt; false, writing nothing,
// when the job is no longer running that attempt (it was settled already).
Result<bool> schedule_retry(const Storage& storage, const std::string& job_id, int32_t attempt,
                            int64_t next_attempt_at_ms, const std::optional<std::string>& ns);
// Appends the job's error row of `attempt`, failed at `failed_at` (ms since the epoch).
Status record_job_error(const Storage& storage, const std::string& job_id, int32_t attempt, const std::string& error,
                        const std::optional<std::string>& ns, int64_t failed_at);
Result<std::vector<JobError>> get_job_errors(const Storage& storage, const std::string& job_id,
                                             const std::optional<std::string>& ns);
Status reschedule_job(const Storage& storage, const std::string& job_id, int64_t scheduled_at_ms,
                      const std::optional<std::string>& ns);
// Gives back a job handed to a worker that never started it: Pending at `scheduled_at_ms`, its
// retry_count kept and its execution claim deleted, only while it is Running at
// `claim.expected_retry_count` under the claim of `claim.owner` and `claim.expected_epoch` (a job
// without a claim row passes that test, as at the result fence). False, writing nothing, for a job
// that finished, was retried, is missing or runs under another attempt or claim.
Result<bool> give_back_job(const Storage& storage, const FenceQuery& claim, int64_t scheduled_at_ms,
                           const std::optional<std::string>& ns);
Result<bool> requeue_job(const Storage& storage, const std::string& job_id, int64_t scheduled_at_ms);
Result<CancelOutcome> mark_cancelled(const Storage& storage, const std::string& job_id,
                                     const std::optional<std::string>& ns);

Result<CancelOutcome> cancel_job(const Storage& storage, const std::string& job_id,
                                 const std::optional<std::string>& ns);
Result<bool> request_cancel(const Storage& storage, const std::string& job_id, const std::optional<std::string>& ns);
Result<bool> is_cancel_requested(const Storage& storage, const std::string& job_id,
                                 const std::optional<std::string>& ns);
Status update_progress(const Storage& storage, const std::string& job_id, int64_t progress,
                       const std::optional<std::string>& ns);
Result<uint64_t> revoke_task(const Storage& storage, const std::string& task_name);
Result<uint64_t> purge_queue(const Storage& storage, const std::string& queue);
Result<uint64_t> expire_pending_jobs(const Storage& storage, int64_t now_ms);

Result<std::optional<int64_t>> claim_execution(const Storage& storage, const std::string& job_id,
                                               const std::string& owner);
Result<std::vector<std::optional<int64_t>>> claim_execution_batch(const Storage& storage,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& owner);
Status clear_execution_claim(const Storage& storage, const std::string& job_id, const std::optional<std::string>& ns);
// True (superseded) unless the job is Running at `expected_retry_count` and its claim row, when
// there is one, is `owner`'s (empty: anyone's) with `expected_epoch` (when both name an epoch).
Result<bool> check_claim_fence(const Storage& storage, const std::string& job_id, const std::string& owner,
                               int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                               const std::optional<std::string>& ns);
// check_claim_fence for several results at once: one answer per query, in input order.
Result<std::vector<bool>> check_claim_fences(const Storage& storage, const std::vector<FenceQuery>& queries,
                                             const std::optional<std::string>& ns);
Result<Reclaimed> reclaim_execution(const Storage& storage, const std::string& job_id,
                                    const std::string& expected_owner, const std::string& new_owner);
Result<std::vector<OrphanedJob>> list_orphaned_jobs(const Storage& storage, const std::vector<std::string>& live_owners,
                                                    const std::optional<std::string>& ns);
// Running jobs (of the namespace, when given) under `owner`'s execution claim, each with its epoch.
Result<std::vector<OwnedJob>> list_owned_jobs(const Storage& storage, const std::string& owner,
                                             const std::optional<std::string>& ns);
Result<std::vector<SettleMarker>> list_settle_markers(const Storage& storage, int64_t now_ms,
                                                      const std::optional<std::string>& ns);
Result<bool> clear_claim_settle(const Storage& storage, const std::string& job_id, SettleGuard guard,
                                const std::optional<std::string>& ns);
Result<int64_t> purge_execution_claims(const Storage& storage, int64_t cutoff);
Result<int64_t> reap_expired_locks(const Storage& storage, int64_t now_ms);

// Dead-letters a live job (`moved` false when it is no longer live). With `running_attempt`, the
// settlement of that failed attempt: only while the job is Running at it (else `moved` false and
// nothing written).
Result<DeadLetterMove> move_to_dlq(const Storage& storage, const Job& job, const std::string& error,
                                   const std::optional<std::string>& marker, bool shed,
                                   std::optional<int32_t> running_attempt = std::nullopt);
Status shed_to_dlq(const Storage& storage, const std::vector<Job>& jobs, const std::optional<std::string>& marker);
Result<std::string> retry_dead(const Storage& storage, const std::string& dead_id,
                               const std::optional<std::string>& ns);
Result<bool> delete_dead(const Storage& storage, const std::string& dead_id, const std::optional<std::string>& ns);
Result<uint64_t> purge_dead_by_task(const Storage& storage, const std::string& task_name,
                                    const std::optional<std::string>& ns);
Result<uint64_t> purge_dead(const Storage& storage, int64_t cutoff, const std::optional<std::string>& ns);
Result<uint64_t> trim_dead_over(const Storage& storage, const std::optional<std::string>& ns, int64_t max_rows);
Result<std::vector<DeadJobSummary>> dead_letters(const Storage& storage, int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns);
Result<std::vector<DeadJobSummary>> dead_letters_by_task(const Storage& storage, const std::string& task_name,
                                                         int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns);
Result<std::vector<DeadJobSummary>> dead_letters_after(const Storage& storage, const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, int64_t limit,
                                                       const std::optional<records::KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns);
Result<std::vector<DeadJobSummary>> dead_letters_due_for_retry(const Storage& storage, int64_t cutoff,
                                                               int32_t max_retry_count,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues, int64_t limit);

}  // namespace korvel::storage
