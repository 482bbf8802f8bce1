// The plain dispatchers of the storage facade, and the completion dispatchers with their
// dependents wake.
#include "core/storage/dispatch.h"
#include "core/storage/mod.h"
#include "core/storage/sqlite/locks.h"
#include "core/storage/sqlite/queue_state.h"
#include "core/storage/sqlite/wake.h"
#include "core/storage/sqlite/workers.h"

namespace korvel::storage {

Result<ClaimedJobs> claim_job(const Storage& storage, const std::vector<std::string>& queues, int64_t now_ms,
                              const std::optional<std::string>& ns, uint64_t count,
                              const NewestFirstQueues& newest_first) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::claim_job(p, queues, now_ms, ns, count, newest_first); });
}

Result<ClaimedJob> claim_batch(const Storage& storage, const std::vector<std::string>& queues, int64_t now_ms,
                               const std::optional<std::string>& ns, const NewestFirstQueues& newest_first) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::claim_batch(p, queues, now_ms, ns, newest_first); });
}

Status complete_job(const Storage& storage, const std::vector<CompletedJob>& completions,
                    const std::optional<std::string>& ns) {
  KORVEL_TRY(dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::complete_job(p, completions, ns); }));
  std::vector<std::string> ids;
  ids.reserve(completions.size());
  for (const CompletedJob& c : completions) ids.push_back(c.job_id);
  sqlite::signal_dependents_wake(storage, ids);
  return {};
}

Status wake_dependents(const Storage& storage, const std::string& job_id, std::optional<Bytes> result,
                       const std::optional<std::string>& ns) {
  KORVEL_TRY(dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::wake_dependents(p, job_id, std::move(result), ns); }));
  sqlite::signal_dependents_wake(storage, {job_id});
  return {};
}

Status schedule_retry(const Storage& storage, const std::string& job_id, int64_t next_attempt_at_ms,
                      const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::schedule_retry(p, job_id, next_attempt_at_ms, ns); });
}

Status record_job_error(const Storage& storage, const std::string& job_id, int32_t attempt, const std::string& error,
                        const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::record_job_error(p, job_id, attempt, error, ns); });
}

Result<std::vector<JobError>> get_job_errors(const Storage& storage, const std::string& job_id,
                                             const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::get_job_errors(p, job_id, ns); });
}

Status reschedule_job(const Storage& storage, const std::string& job_id, int64_t scheduled_at_ms,
                      const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::reschedule_job(p, job_id, scheduled_at_ms, ns); });
}

Result<bool> requeue_job(const Storage& storage, const std::string& job_id, int64_t scheduled_at_ms) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::requeue_job(p, job_id, scheduled_at_ms); });
}

Result<CancelOutcome> mark_cancelled(const Storage& storage, const std::string& job_id,
                                     const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::mark_cancelled(p, job_id, ns); });
}

Result<CancelOutcome> cancel_job(const Storage& storage, const std::string& job_id,
                                 const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::cancel_job(p, job_id, ns); });
}

Result<bool> request_cancel(const Storage& storage, const std::string& job_id, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::request_cancel(p, job_id, ns); });
}

Result<bool> is_cancel_requested(const Storage& storage, const std::string& job_id,
                                 const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::is_cancel_requested(p, job_id, ns); });
}

Status update_progress(const Storage& storage, const std::string& job_id, int64_t progress,
                       const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::update_progress(p, job_id, progress, ns); });
}

Result<uint64_t> revoke_task(const Storage& storage, const std::string& task_name) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::revoke_task(p, task_name); });
}

Result<uint64_t> purge_queue(const Storage& storage, const std::string& queue) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::purge_queue(p, queue); });
}

Result<uint64_t> expire_pending_jobs(const Storage& storage, int64_t now_ms) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::expire_pending_jobs(p, now_ms); });
}

Result<std::optional<int64_t>> claim_execution(const Storage& storage, const std::string& job_id,
                                               const std::string& owner) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::claim_execution(p, job_id, owner); });
}

Result<std::vector<std::optional<int64_t>>> claim_execution_batch(const Storage& storage,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& owner) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::claim_execution_batch(p, job_ids, owner); });
}

Status clear_execution_claim(const Storage& storage, const std::string& job_id, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::clear_execution_claim(p, job_id, ns); });
}

Result<bool> check_claim_fence(const Storage& storage, const std::string& job_id, const std::string& owner,
                               int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                               const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) {
    return sqlite::check_claim_fence(p, job_id, owner, expected_retry_count, expected_epoch, ns);
  });
}

Result<Reclaimed> reclaim_execution(const Storage& storage, const std::string& job_id,
                                    const std::string& expected_owner, const std::string& new_owner) {
  return dispatch(storage,
                  [&](sql::SqlitePool& p) { return sqlite::reclaim_execution(p, job_id, expected_owner, new_owner); });
}

Result<std::vector<OrphanedJob>> list_orphaned_jobs(const Storage& storage, const std::vector<std::string>& live_owners,
                                                    const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::list_orphaned_jobs(p, live_owners, ns); });
}

Result<std::vector<SettleMarker>> list_settle_markers(const Storage& storage, int64_t now_ms,
                                                      const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::list_settle_markers(p, now_ms, ns); });
}

Result<bool> clear_claim_settle(const Storage& storage, const std::string& job_id, SettleGuard guard,
                                const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::clear_claim_settle(p, job_id, guard, ns); });
}

Result<int64_t> purge_execution_claims(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::purge_execution_claims(p, cutoff); });
}

Result<int64_t> reap_expired_locks(const Storage& storage, int64_t now_ms) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::reap_expired_locks(p, now_ms); });
}

Result<DeadLetterMove> move_to_dlq(const Storage& storage, const Job& job, const std::string& error,
                                   const std::optional<std::string>& marker, bool shed) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::move_to_dlq(p, job, error, marker, shed); });
}

Status shed_to_dlq(const Storage& storage, const std::vector<Job>& jobs, const std::optional<std::string>& marker) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::shed_to_dlq(p, jobs, marker); });
}

Result<std::string> retry_dead(const Storage& storage, const std::string& dead_id,
                               const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::retry_dead(p, dead_id, ns); });
}

Result<bool> delete_dead(const Storage& storage, const std::string& dead_id, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::delete_dead(p, dead_id, ns); });
}

Result<uint64_t> purge_dead_by_task(const Storage& storage, const std::string& task_name,
                                    const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::purge_dead_by_task(p, task_name, ns); });
}

Result<uint64_t> purge_dead(const Storage& storage, int64_t cutoff, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::purge_dead(p, cutoff, ns); });
}

Result<uint64_t> trim_dead_over(const Storage& storage, const std::optional<std::string>& ns, int64_t max_rows) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::trim_dead_over(p, ns, max_rows); });
}

Result<std::vector<DeadJobSummary>> dead_letters(const Storage& storage, int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::dead_letters(p, limit, offset, ns); });
}

Result<std::vector<DeadJobSummary>> dead_letters_by_task(const Storage& storage, const std::string& task_name,
                                                         int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns) {
  return dispatch(storage,
                  [&](sql::SqlitePool& p) { return sqlite::dead_letters_by_task(p, task_name, limit, offset, ns); });
}

Result<std::vector<DeadJobSummary>> dead_letters_after(const Storage& storage, const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, int64_t limit,
                                                       const std::optional<records::KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns) {
  return dispatch(storage,
                  [&](sql::SqlitePool& p) { return sqlite::dead_letters_after(p, queue, task_name, limit, cursor, ns); });
}

Result<std::vector<DeadJobSummary>> dead_letters_due_for_retry(const Storage& storage, int64_t cutoff,
                                                               int32_t max_retry_count,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues, int64_t limit) {
  return dispatch(storage, [&](sql::SqlitePool& p) {
    return sqlite::dead_letters_due_for_retry(p, cutoff, max_retry_count, ns, queues, limit);
  });
}

// ---- Workers, listings, queue pause, election locks ----------------------------------------------

namespace {

JobListFilter plain_filter(std::optional<JobStatus> status, std::optional<std::string> queue,
                           std::optional<std::string> task_name, std::optional<std::string> ns) {
  JobListFilter f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task_name);
  f.ns = std::move(ns);
  return f;
}

}  // namespace

Status unregister_worker(const Storage& storage, const std::string& worker_id) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::unregister_worker(p, worker_id); });
}

Status set_worker_status(const Storage& storage, const std::string& worker_id, bool draining) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::set_worker_status(p, worker_id, draining); });
}

Result<std::vector<Job>> list_jobs(const Storage& storage, std::optional<JobStatus> status,
                                   std::optional<std::string> queue, std::optional<std::string> task_name,
                                   int64_t limit, int64_t offset, std::optional<std::string> ns) {
  return list_jobs_filtered(storage, plain_filter(status, std::move(queue), std::move(task_name), std::move(ns)),
                            limit, offset);
}

Result<std::vector<Job>> list_jobs_filtered(const Storage& storage, const JobListFilter& filter, int64_t limit,
                                            int64_t offset) {
  return dispatch(storage, [&](sql::SqlitePool& p) { return sqlite::list_jobs(p, filter, limit, offset); });
}

Result<std::vector<Job>> list_jobs_after(const Storage& storage, std::optional<JobStatus> status,
                                         std::optional<std::string> queue, std::optional<std::string> task_name,
                                         int64_t limit, const std::optional<records::KeysetCursor>& cursor,
                                         std::optional<std::string> ns) {
  return list_jobs_filtered_after(
      storage, plain_filter(status, std::move(queue), std::move(task_name), std::move(ns)), limit, cursor);
}

Result<std::vector<Job>> list_jobs_filtered_after(const Storage& storage, const JobListFilter& filter, int64_t limit,
                                                  const std::optional<records::KeysetCursor>& cursor) {
  return dispatch(storage,
                          [&](sql::SqlitePool& p) { return sqlite::list_jobs_after(p, filter, limit, cursor); });
}

Status pause_queue(const Storage& storage, const std::string& queue, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](sql::SqlitePool& p) -> Status {
    Status first = sqlite::pause_queue(p, queue, ns);
    if (first.ok() || !first.error().is_db_error(DbErrorKind::UniqueViolation)) return first;
    return sqlite::pause_queue(p, queue, ns);
  });
}

Result<bool> extend_or_acquire_lock(const Storage& storage, const std::string& name, const std::string& owner,
                                    int64_t ttl_ms) {
  return dispatch(storage, [&](sql::SqlitePool& p) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(const bool extended, sqlite::extend_lock(p, name, owner, ttl_ms));
    if (extended) return true;
    return sqlite::acquire_lock(p, name, owner, ttl_ms);
  });
}

}  // namespace korvel::storage
