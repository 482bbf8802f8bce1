// The plain dispatchers of the storage facade, and the completion dispatchers with their
// dependents wake.
#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/sweeps.h"
#include "core/storage/redis_backend/listings.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/claim.h"
#include "core/storage/redis_backend/completion.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/control.h"
#include "core/storage/redis_backend/execution_claims.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/locks.h"
#include "core/storage/redis_backend/workers.h"


#include "core/storage/sql_common/cancel.h"
#include "core/storage/sql_common/claims.h"
#include "core/storage/sql_common/dead_letters.h"
#include "core/storage/sql_common/execution_claims.h"
#include "core/storage/sql_common/listings.h"
#include "core/storage/sql_common/locks.h"
#include "core/storage/sql_common/queue_state.h"
#include "core/storage/sql_common/results.h"
#include "core/storage/sql_common/revoke_purge_expiry.h"
#include "core/storage/sql_common/workers.h"
#include "core/storage/storage.h"
#include "core/storage/wake.h"

namespace korvel::storage {

Result<ClaimedJobs> claim_job(const Storage& storage, const std::vector<std::string>& queues, int64_t now_ms,
                              const std::optional<std::string>& ns, uint64_t count,
                              const NewestFirstQueues& newest_first, const std::optional<std::string>& owner,
                              const TaskFilter& tasks) {
  // newest_first goes to the SQL branch alone; the Redis claim has no such parameter, so on that
  // backend the setting does not influence which jobs are claimed.
  return dispatch(
      storage,
      [&](const sql::SqlPool& p) {
        return sql_common::claim_job(p, queues, now_ms, ns, count, newest_first, owner, tasks);
      },
      [&](const RedisBackend& b) { return redis_backend::claim_job(b, queues, now_ms, ns, count, owner, tasks); });
}

Result<ClaimedJob> claim_batch(const Storage& storage, const std::vector<std::string>& queues, int64_t now_ms,
                               const std::optional<std::string>& ns, const NewestFirstQueues& newest_first,
                               const std::optional<std::string>& owner, const TaskFilter& tasks) {
  // Unlike claim_job this passes no count, so the caller cannot set a size from here. As there,
  // newest_first is given to the SQL branch and not to the Redis one.
  return dispatch(
      storage,
      [&](const sql::SqlPool& p) { return sql_common::claim_batch(p, queues, now_ms, ns, newest_first, owner, tasks); },
      [&](const RedisBackend& b) { return redis_backend::claim_batch(b, queues, now_ms, ns, owner, tasks); });
}

Status complete_job(const Storage& storage, const std::vector<CompletedJob>& completions,
                    const std::optional<std::string>& ns) {
  // KORVEL_TRY leaves the function when the backend fails, so nothing below runs and no wake is
  // signalled for completions that were not stored. The order matters: a waiter woken before the
  // write could look, find its dependency unfinished and go back to waiting.
  KORVEL_TRY(dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::complete_job(p, completions, ns); }, [&](const RedisBackend& b) { return redis_backend::complete_job(b, completions, ns); }));
  // The ids are gathered in the order of the completions, duplicates included, so that the whole
  // batch is signalled with one call instead of one per job. An empty batch still reaches the
  // backend and then signals an empty list.
  std::vector<std::string> ids;
  ids.reserve(completions.size());
  for (const CompletedJob& c : completions) ids.push_back(c.job_id);
  signal_dependents_wake(storage, ids);
  // Success reflects the stored completions. What becomes of the signal is not examined, so a
  // caller must not read this as proof that a dependent has been woken.
  return {};
}

Status wake_dependents(const Storage& storage, const std::string& job_id, std::optional<Bytes> result,
                       const std::optional<std::string>& ns, std::optional<int32_t> attempt) {
  // The SQL lambda moves `result` out of this function's own copy, while the Redis lambda passes
  // it without moving. That works because one of the two runs, once; a retry of the SQL lambda
  // would hand over a moved-from value and has to keep a copy first.
  KORVEL_TRY(dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::wake_dependents(p, job_id, std::move(result), ns, attempt); }, [&](const RedisBackend& b) { return redis_backend::wake_dependents(b, job_id, result, ns, attempt); }));
  // As in complete_job, the signal follows the stored change and is skipped when the backend call
  // failed. It carries the id of the job depended on, not the ids of its dependents.
  signal_dependents_wake(storage, {job_id});
  return {};
}

Result<bool> schedule_retry(const Storage& storage, const std::string& job_id, int32_t attempt,
                            int64_t next_attempt_at_ms, const std::optional<std::string>& ns) {
  // False is an answer and not an error, so testing ok() alone would take a retry that was not
  // scheduled for one that was. Look at the value as well.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::schedule_retry(p, job_id, attempt, next_attempt_at_ms, ns); }, [&](const RedisBackend& b) { return redis_backend::schedule_retry(b, job_id, attempt, next_attempt_at_ms, ns); });
}

Status record_job_error(const Storage& storage, const std::string& job_id, int32_t attempt, const std::string& error,
                        const std::optional<std::string>& ns, int64_t failed_at) {
  // The caller supplies failed_at, so the record can carry the moment of the failure even when the
  // write happens later. Recording the error and scheduling the retry are separate calls, and a
  // failure between them leaves one done without the other.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::record_job_error(p, job_id, attempt, error, ns, failed_at); }, [&](const RedisBackend& b) { return redis_backend::record_job_error(b, job_id, attempt, error, ns, failed_at); });
}

Result<std::vector<JobError>> get_job_errors(const Storage& storage, const std::string& job_id,
                                             const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_job_errors(p, job_id, ns); }, [&](const RedisBackend& b) { return redis_backend::get_job_errors(b, job_id, ns); });
}

Status reschedule_job(const Storage& storage, const std::string& job_id, int64_t scheduled_at_ms,
                      const std::optional<std::string>& ns) {
  // The answer is a bare Status with no flag for whether a job was changed; give_back_job and
  // requeue_job, which also take a new scheduled time, answer a bool.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::reschedule_job(p, job_id, scheduled_at_ms, ns); }, [&](const RedisBackend& b) { return redis_backend::reschedule_job(b, job_id, scheduled_at_ms, ns); });
}

Result<bool> give_back_job(const Storage& storage, const FenceQuery& claim, int64_t scheduled_at_ms,
                           const std::optional<std::string>& ns) {
  // Takes a FenceQuery, the type check_claim_fences uses, and not a bare job id. The backend
  // thereby learns which claim is being given up and can tell it from a later claim of the same
  // job.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::give_back_job(p, claim, scheduled_at_ms, ns); },
                  [&](const RedisBackend& b) { return redis_backend::give_back_job(b, claim, scheduled_at_ms, ns); });
}

Result<bool> requeue_job(const Storage& storage, const std::string& job_id, int64_t scheduled_at_ms) {
  // Only the job id and the time are passed: neither a claim nor a namespace, so the caller cannot
  // tie the requeue to the claim it knows of. Use give_back_job where that matters.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::requeue_job(p, job_id, scheduled_at_ms); }, [&](const RedisBackend& b) { return redis_backend::requeue_job(b, job_id, scheduled_at_ms); });
}

Result<CancelOutcome> mark_cancelled(const Storage& storage, const std::string& job_id,
                                     const std::optional<std::string>& ns) {
  // mark_cancelled and cancel_job have the same signature and outcome type but reach different
  // backend operations, so swapping them compiles without complaint. Neither is followed by
  // signal_dependents_wake here, in contrast to complete_job.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::mark_cancelled(p, job_id, ns); }, [&](const RedisBackend& b) { return redis_backend::mark_cancelled(b, job_id, ns); });
}

Result<CancelOutcome> cancel_job(const Storage& storage, const std::string& job_id,
                                 const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::cancel_job(p, job_id, ns); }, [&](const RedisBackend& b) { return redis_backend::cancel_job(b, job_id, ns); });
}

Result<bool> request_cancel(const Storage& storage, const std::string& job_id, const std::optional<std::string>& ns) {
  // Pass the same namespace here and to is_cancel_requested, because each call hands its own ns to
  // the backend and nothing here links the two.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::request_cancel(p, job_id, ns); }, [&](const RedisBackend& b) { return redis_backend::request_cancel(b, job_id, ns); });
}

Result<bool> is_cancel_requested(const Storage& storage, const std::string& job_id,
                                 const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::is_cancel_requested(p, job_id, ns); }, [&](const RedisBackend& b) { return redis_backend::is_cancel_requested(b, job_id, ns); });
}

Status update_progress(const Storage& storage, const std::string& job_id, int64_t progress,
                       const std::optional<std::string>& ns) {
  // The value is forwarded unchecked: no range is enforced here, so a negative number or one above
  // 100 reaches the backend as given. No owner or attempt goes with it, so the update does not say
  // which run of the job reported it.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::update_progress(p, job_id, progress, ns); }, [&](const RedisBackend& b) { return redis_backend::update_progress(b, job_id, progress, ns); });
}

Result<uint64_t> revoke_task(const Storage& storage, const std::string& task_name) {
  // There is no namespace argument here or in purge_queue, so a caller cannot confine either to
  // one namespace. For dead letters, purge_dead_by_task does accept one.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::revoke_task(p, task_name); }, [&](const RedisBackend& b) { return redis_backend::revoke_task(b, task_name); });
}

Result<uint64_t> purge_queue(const Storage& storage, const std::string& queue) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_queue(p, queue); }, [&](const RedisBackend& b) { return redis_backend::purge_queue(b, queue); });
}

Result<uint64_t> expire_pending_jobs(const Storage& storage, int64_t now_ms) {
  // The caller supplies the time, as it does for list_settle_markers and reap_expired_locks, so
  // one sweep can judge all three against a single instant.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::expire_pending_jobs(p, now_ms); }, [&](const RedisBackend& b) { return redis_backend::expire_pending_jobs(b, now_ms); });
}

Result<std::optional<int64_t>> claim_execution(const Storage& storage, const std::string& job_id,
                                               const std::string& owner) {
  // An absent value is an answer distinct from an error. Test it with has_value() and not by the
  // number, since a present 0 is still a value.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::claim_execution(p, job_id, owner); },
                  [&](const RedisBackend& b) { return redis_backend::claim_execution(b, job_id, owner); });
}

Result<std::vector<std::optional<int64_t>>> claim_execution_batch(const Storage& storage,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& owner) {
  // The entries carry no job id, so a caller can match them to jobs only by their position in
  // job_ids. An error covers the whole call and gives no entry for any job.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::claim_execution_batch(p, job_ids, owner); },
                  [&](const RedisBackend& b) { return redis_backend::claim_execution_batch(b, job_ids, owner); });
}

Status clear_execution_claim(const Storage& storage, const std::string& job_id, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::clear_execution_claim(p, job_id, ns); },
                  [&](const RedisBackend& b) { return redis_backend::clear_execution_claim(b, job_id, ns); });
}

Result<bool> check_claim_fence(const Storage& storage, const std::string& job_id, const std::string& owner,
                               int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                               const std::optional<std::string>& ns) {
  // An absent expected_epoch is passed on as absent and not replaced by 0, so the backend can tell
  // "no epoch known" from an epoch of 0. The answer holds for the moment of the check: a write
  // made in a later call is not covered by it, because the claim may change in between.
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::check_claim_fence(p, job_id, owner, expected_retry_count, expected_epoch, ns);
  }, [&](const RedisBackend& b) {
    return redis_backend::check_claim_fence(b, job_id, owner, expected_retry_count, expected_epoch, ns);
  });
}

Result<std::vector<bool>> check_claim_fences(const Storage& storage, const std::vector<FenceQuery>& queries,
                                             const std::optional<std::string>& ns) {
  // One ns applies to the whole list, so queries from different namespaces need separate calls. As
  // with claim_execution_batch, the answers have no ids and are matched by position.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::check_claim_fences(p, queries, ns); },
                  [&](const RedisBackend& b) { return redis_backend::check_claim_fences(b, queries, ns); });
}

Result<Reclaimed> reclaim_execution(const Storage& storage, const std::string& job_id,
                                    const std::string& expected_owner, const std::string& new_owner) {
  // expected_owner guards against two rescuers. Suppose two workers both see a job held by "w1":
  // once the first has made it "w2", the second still names "w1", which lets the backend see that
  // the claim has moved on. Read the Reclaimed value, since an ok() result alone does not say who
  // holds the job.
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::reclaim_execution(p, job_id, expected_owner, new_owner); },
                  [&](const RedisBackend& b) {
                    return redis_backend::reclaim_execution(b, job_id, expected_owner, new_owner);
                  });
}

Result<std::vector<OrphanedJob>> list_orphaned_jobs(const Storage& storage, const std::vector<std::string>& live_owners,
                                                    const std::optional<std::string>& ns) {
  // The caller decides who is alive, so the answer is no fresher than live_owners: a worker that
  // appeared after the list was read is missing from it. Read the list shortly before the call,
  // and take jobs over through reclaim_execution, which names the owner it expects.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_orphaned_jobs(p, live_owners, ns); }, [&](const RedisBackend& b) { return redis_backend::list_orphaned_jobs(b, live_owners, ns); });
}

Result<std::vector<OwnedJob>> list_owned_jobs(const Storage& storage, const std::string& owner,
                                             const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_owned_jobs(p, owner, ns); },
                  [&](const RedisBackend& b) { return redis_backend::list_owned_jobs(b, owner, ns); });
}

Result<std::vector<SettleMarker>> list_settle_markers(const Storage& storage, int64_t now_ms,
                                                      const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_settle_markers(p, now_ms, ns); }, [&](const RedisBackend& b) { return redis_backend::list_settle_markers(b, now_ms, ns); });
}

Result<bool> clear_claim_settle(const Storage& storage, const std::string& job_id, SettleGuard guard,
                                const std::optional<std::string>& ns) {
  // The guard travels with the job id in one backend call and is not tested here first. That
  // matters because the markers come from an earlier list_settle_markers call and may have changed
  // since.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::clear_claim_settle(p, job_id, guard, ns); },
                  [&](const RedisBackend& b) { return redis_backend::clear_claim_settle(b, job_id, guard, ns); });
}

Result<int64_t> purge_execution_claims(const Storage& storage, int64_t cutoff) {
  // The count is signed here and in reap_expired_locks, while the dead-letter purges and
  // purge_queue return uint64_t. Convert deliberately when adding or comparing them.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_execution_claims(p, cutoff); },
                  [&](const RedisBackend& b) { return redis_backend::purge_execution_claims(b, cutoff); });
}

Result<int64_t> reap_expired_locks(const Storage& storage, int64_t now_ms) {
  // This is housekeeping and not what frees a lock: acquire_lock already takes one that has
  // expired. Until the sweep removes it, get_lock_info can still return the expired lock.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::reap_expired_locks(p, now_ms); },
                  [&](const RedisBackend& b) { return redis_backend::reap_expired_locks(b, now_ms); });
}

Result<DeadLetterMove> move_to_dlq(const Storage& storage, const Job& job, const std::string& error,
                                   const std::optional<std::string>& marker, bool shed,
                                   std::optional<int32_t> running_attempt) {
  // The whole Job comes from the caller, so the backend is handed the state the caller last read,
  // which may be behind storage. running_attempt stays absent when there is none to name, and that
  // absence is passed on. The DeadLetterMove tells more than ok() does and should be read.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::move_to_dlq(p, job, error, marker, shed, running_attempt); }, [&](const RedisBackend& b) { return redis_backend::move_to_dlq(b, job, error, marker, shed, running_attempt); });
}

Status shed_to_dlq(const Storage& storage, const std::vector<Job>& jobs, const std::optional<std::string>& marker) {
  // The batch goes to the backend in one call with a single Status for all of it. There is no
  // error text and no outcome per job; where either is needed, move_to_dlq handles one job at a
  // time and provides both.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::shed_to_dlq(p, jobs, marker); }, [&](const RedisBackend& b) { return redis_backend::shed_to_dlq(b, jobs, marker); });
}

Result<std::string> retry_dead(const Storage& storage, const std::string& dead_id,
                               const std::optional<std::string>& ns) {
  // Listing and retrying are separate calls, so a letter seen in dead_letters may be gone by now,
  // for instance through delete_dead. A loop over a listing should expect that for single letters.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::retry_dead(p, dead_id, ns); }, [&](const RedisBackend& b) { return redis_backend::retry_dead(b, dead_id, ns); });
}

Result<bool> delete_dead(const Storage& storage, const std::string& dead_id, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::delete_dead(p, dead_id, ns); }, [&](const RedisBackend& b) { return redis_backend::delete_dead(b, dead_id, ns); });
}

Result<uint64_t> purge_dead_by_task(const Storage& storage, const std::string& task_name,
                                    const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_dead_by_task(p, task_name, ns); }, [&](const RedisBackend& b) { return redis_backend::purge_dead_by_task(b, task_name, ns); });
}

Result<uint64_t> purge_dead(const Storage& storage, int64_t cutoff, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_dead(p, cutoff, ns); }, [&](const RedisBackend& b) { return redis_backend::purge_dead(b, cutoff, ns); });
}

Result<uint64_t> trim_dead_over(const Storage& storage, const std::optional<std::string>& ns, int64_t max_rows) {
  // With 1200 letters stored and a max_rows of 1000, 200 are over the limit. max_rows is signed
  // and is not checked here, so zero or a negative number reaches the backend as it is.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::trim_dead_over(p, ns, max_rows); }, [&](const RedisBackend& b) { return redis_backend::trim_dead_over(b, ns, max_rows); });
}

Result<std::vector<DeadJobSummary>> dead_letters(const Storage& storage, int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns) {
  // Offsets count rows as they stand at each call. After reading 50 rows, deleting one of them
  // moves the rest up, and a next page at offset 50 starts with what was the 52nd row, skipping
  // the 51st. dead_letters_after pages by cursor instead.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::dead_letters(p, limit, offset, ns); }, [&](const RedisBackend& b) { return redis_backend::dead_letters(b, limit, offset, ns); });
}

Result<std::vector<DeadJobSummary>> dead_letters_by_task(const Storage& storage, const std::string& task_name,
                                                         int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::dead_letters_by_task(p, task_name, limit, offset, ns); }, [&](const RedisBackend& b) { return redis_backend::dead_letters_by_task(b, task_name, limit, offset, ns); });
}

Result<std::vector<DeadJobSummary>> dead_letters_after(const Storage& storage, const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, int64_t limit,
                                                       const std::optional<records::KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns) {
  // The cursor marks a place in the listing rather than a count of rows, so deleting rows already
  // read does not shift the next page. Keep queue, task_name and ns the same from page to page, or
  // the place refers to a different listing.
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::dead_letters_after(p, queue, task_name, limit, cursor, ns); }, [&](const RedisBackend& b) { return redis_backend::dead_letters_after(b, queue, task_name, limit, cursor, ns); });
}

Result<std::vector<DeadJobSummary>> dead_letters_due_for_retry(const Storage& storage, int64_t cutoff,
                                                               int32_t max_retry_count,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues, int64_t limit) {
  // The limit bounds one answer, so a sweep with more letters due has to call again. Listing
  // changes no letter; each one still needs its own retry_dead.
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::dead_letters_due_for_retry(p, cutoff, max_retry_count, ns, queues, limit);
  }, [&](const RedisBackend& b) {
    return redis_backend::dead_letters_due_for_retry(b, cutoff, max_retry_count, ns, queues, limit);
  });
}

// ---- Workers, listings, queue pause, election locks ----------------------------------------------

namespace {

JobListFilter plain_filter(std::optional<JobStatus> status, std::optional<std::string> queue,
                           std::optional<std::string> task_name, std::optional<std::string> ns) {
  // Fields of JobListFilter that are not assigned below keep their defaults. A field added to the
  // filter therefore has no effect on list_jobs and list_jobs_after until it is set here.
  JobListFilter f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task_name);
  f.ns = std::move(ns);
  return f;
}

}  // namespace

Status unregister_worker(const Storage& storage, const std::string& worker_id) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::unregister_worker(p, worker_id); },
                  [&](const RedisBackend& b) { return redis_backend::unregister_worker(b, worker_id); });
}

Status set_worker_status(const Storage& storage, const std::string& worker_id, bool draining) {
  // The flag can express draining or not draining and no other status. It differs from
  // request_worker_drain, which leaves a request for the worker to find in its heartbeat answer.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::set_worker_status(p, worker_id, draining); },
                  [&](const RedisBackend& b) { return redis_backend::set_worker_status(b, worker_id, draining); });
}

Result<std::vector<Job>> list_jobs(const Storage& storage, std::optional<JobStatus> status,
                                   std::optional<std::string> queue, std::optional<std::string> task_name,
                                   int64_t limit, int64_t offset, std::optional<std::string> ns) {
  // Builds a filter and joins the path of list_jobs_filtered, so both forms run the same backend
  // query. The strings arrive by value and are moved on, which leaves them unusable after this
  // statement.
  return list_jobs_filtered(storage, plain_filter(status, std::move(queue), std::move(task_name), std::move(ns)),
                            limit, offset);
}

Result<std::vector<Job>> list_jobs_filtered(const Storage& storage, const JobListFilter& filter, int64_t limit,
                                            int64_t offset) {
  // The backend operation is called list_jobs although it takes the whole filter; it corresponds
  // to this function and not to the facade's own list_jobs.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_jobs(p, filter, limit, offset); }, [&](const RedisBackend& b) { return redis_backend::list_jobs(b, filter, limit, offset); });
}

Result<std::vector<Job>> list_jobs_after(const Storage& storage, std::optional<JobStatus> status,
                                         std::optional<std::string> queue, std::optional<std::string> task_name,
                                         int64_t limit, const std::optional<records::KeysetCursor>& cursor,
                                         std::optional<std::string> ns) {
  // Takes the same route as list_jobs but ends in the cursor form, so the two ways of paging share
  // plain_filter and cannot drift apart in how they fill it.
  return list_jobs_filtered_after(
      storage, plain_filter(status, std::move(queue), std::move(task_name), std::move(ns)), limit, cursor);
}

Result<std::vector<Job>> list_jobs_filtered_after(const Storage& storage, const JobListFilter& filter, int64_t limit,
                                                  const std::optional<records::KeysetCursor>& cursor) {
  return dispatch(storage,
                          [&](const sql::SqlPool& p) { return sql_common::list_jobs_after(p, filter, limit, cursor); }, [&](const RedisBackend& b) { return redis_backend::list_jobs_after(b, filter, limit, cursor); });
}

Status pause_queue(const Storage& storage, const std::string& queue, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) -> Status {
    Status first = sql_common::pause_queue(p, queue, ns);
    // A unique violation can arise when two callers pause the same queue at once: both try to
    // insert the row and one loses. The second try then meets the row the winner stored. Any other
    // error is returned at once, and the second try's result is final, so a repeated conflict
    // surfaces instead of looping.
    if (first.ok() || !first.error().is_db_error(DbErrorKind::UniqueViolation)) return first;
    return sql_common::pause_queue(p, queue, ns);
  }, [&](const RedisBackend& b) { return redis_backend::pause_queue(b, queue, ns); });
}

Result<bool> extend_or_acquire_lock(const Storage& storage, const std::string& name, const std::string& owner,
                                    int64_t ttl_ms) {
  return dispatch(storage, [&](const sql::SqlPool& p) -> Result<bool> {
    // Extending comes first because acquire_lock is not re-entrant: an owner that still holds the
    // lock would be told false and think it had lost it. A failed extend returns its error without
    // trying to acquire.
    KORVEL_ASSIGN_OR_RETURN(const bool extended, sql_common::extend_lock(p, name, owner, ttl_ms));
    if (extended) return true;
    // Reached when there was no lock of this owner to extend. The two steps are separate calls, so
    // another owner may take the lock in between; this then answers false, which the caller must
    // treat as not holding it.
    return sql_common::acquire_lock(p, name, owner, ttl_ms);
  }, [&](const RedisBackend& b) -> Result<bool> {
    // The Redis branch keeps the same order and the same early return, so a caller sees one
    // behaviour on both backends; change the two branches together.
    KORVEL_ASSIGN_OR_RETURN(const bool extended, redis_backend::extend_lock(b, name, owner, ttl_ms));
    if (extended) return true;
    return redis_backend::acquire_lock(b, name, owner, ttl_ms);
  });
}

}  // namespace korvel::storage
