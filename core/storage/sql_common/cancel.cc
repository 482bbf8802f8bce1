/*
 * Cancels pending jobs, flags running ones and ends the pending jobs that wait on a job which will
 * not complete. The cascade first collects the ids of all dependents by walking the dependency
 * rows, then loads the pending ones in chunks and archives each as Cancelled. Its core works on a
 * connection whose transaction the caller holds, so a job and its dependents end together or not
 * at all. The flag and progress updates are single statements that carry their own conditions.
 */
#include "core/storage/sql_common/cancel.h"

#include <fmt/format.h>

#include <span>
#include <unordered_set>
#include <utility>

#include "core/clock/clock.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/archive_job.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// No requested namespace sees every job. A requested one must match exactly, so a job without a
// namespace is hidden from it.
bool visible(const std::optional<std::string>& job_ns, const std::optional<std::string>& ns) {
  return !ns || job_ns == ns;
}

// Every job reachable from `root_id` along "waits for" edges, breadth first, each once, without
// the root itself.
Result<std::vector<std::string>> reachable_dependents(sql::Connection& conn, const std::string& root_id) {
  // This list is both the queue of the walk and its result. If B and C wait on A, and D on both,
  // it grows from A to A, B, C, D; D is met twice but added once.
  std::vector<std::string> order{root_id};
  // Holding the root from the start keeps a cycle that leads back to it from adding it again.
  std::unordered_set<std::string> seen{root_id};
  // Walked by index because the body appends to the list, which may reallocate and would
  // invalidate iterators.
  for (size_t i = 0; i < order.size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> next,
                            query_texts(conn, sql::select_job_dependencies_job_id_by_depends_on_job_id(conn.dialect(), order[i])));
    for (std::string& id : next) {
      if (seen.insert(id).second) order.push_back(std::move(id));
    }
  }
  // The root was put in first and nothing is inserted before it, so the first element is the one
  // to drop.
  order.erase(order.begin());
  return order;
}

}  // namespace

Result<std::vector<Job>> cascade_dependents_in(sql::Connection& conn, const std::string& root_id,
                                               std::string_view reason, const std::optional<std::string>& ns,
                                               int64_t now_ms) {
  // The walk ignores status and namespace, so a dependent that is not itself ended still leads to
  // those behind it.
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, reachable_dependents(conn, root_id));
  std::vector<Job> ended;
  if (ids.empty()) return ended;
  // Every ended job names the root, not its direct predecessor: if C waits on B and B on A,
  // cancelling A gives both the error "dependency cancelled: A".
  const std::string error = fmt::format("{}: {}", reason, root_id);
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    // Status and namespace are filtered here, so ids the walk reached that are not pending or
    // belong elsewhere drop out. Full rows are read because archive_job stores the record it is
    // handed, payload included.
    KORVEL_ASSIGN_OR_RETURN(
        std::vector<Job> pending,
        query_jobs(conn,
                   sql::select_jobs_rows_by_ids_status(conn.dialect(), std::vector<std::string>(chunk.begin(), chunk.end()),
                                                       JobStatus::Pending, ns),
                   sql::JobRowList::Full));
    for (Job& job : pending) {
      job.status = JobStatus::Cancelled;
      job.completed_at = now_ms;
      job.error = error;
      // An error here leaves earlier dependents already archived within the transaction, so the
      // caller must roll back rather than commit.
      KORVEL_TRY(archive_job(conn, job));
      ended.push_back(std::move(job));
    }
  }
  return ended;
}

Result<std::vector<Job>> end_dependents_in(sql::Connection& conn, const Job& ended, int64_t now_ms) {
  const std::string_view reason = ended.status == JobStatus::Dead ? kDependencyFailed : kDependencyCancelled;
  // The job's own namespace limits the cascade; a job without one sets no limit.
  return cascade_dependents_in(conn, ended.id, reason, ended.ns, now_ms);
}

Result<std::vector<Job>> cascade_dependents(const sql::SqlPool& pool, const std::string& root_id,
                                            std::string_view reason, const std::optional<std::string>& ns) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The root itself is not touched here: only its dependents are ended, under one completion time.
  return in_transaction(*conn, sql::TxnKind::Write,
                        [&] { return cascade_dependents_in(*conn, root_id, reason, ns, now); });
}

Result<CancelOutcome> cancel_job(const sql::SqlPool& pool, const std::string& job_id,
                                 const std::optional<std::string>& ns) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<CancelOutcome> {
    // Locked before the read, so that the Pending status found below still holds when the job is
    // archived.
    KORVEL_TRY(lock_job_row(*conn, job_id));
    // Read without its payload and result, which the archived row takes from the live one.
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job,
                            query_job(*conn,
                                      sql::select_jobs_summary_by_ids_status(conn.dialect(), {job_id},
                                                                             JobStatus::Pending, std::nullopt),
                                      sql::JobRowList::Summary));
    // The read takes no namespace, so visibility is decided here. An unknown, non-pending or
    // hidden job gives the same empty outcome, and nothing has been written by then.
    if (!job || !visible(job->ns, ns)) return CancelOutcome{};
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    KORVEL_TRY(archive_job_keeping_bytes(*conn, *job));
    // The walk needs only the job's id and the dependency rows, so it can run after the live row
    // is gone. An error here also undoes the cancellation above.
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> dependents,
                            cascade_dependents_in(*conn, job_id, kDependencyCancelled, ns, now));
    return CancelOutcome{true, std::move(dependents)};
  });
}

Result<bool> request_cancel(const sql::SqlPool& pool, const std::string& job_id, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Status and namespace are conditions of the update itself, so no separate read can go stale
  // between the check and the write.
  KORVEL_ASSIGN_OR_RETURN(int64_t changed,
                          execute(*conn, sql::update_jobs_set_cancel_requested(conn.dialect(), true, job_id,
                                                                               JobStatus::Running, ns)));
  return changed > 0;
}

Result<bool> is_cancel_requested(const sql::SqlPool& pool, const std::string& job_id,
                                 const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(std::optional<bool> requested,
                          query_one<bool>(*conn, sql::select_jobs_cancel_requested_namespace_by_id(conn.dialect(), job_id),
                                          [&](const sql::Row& row) -> Result<bool> {
                                            KORVEL_ASSIGN_OR_RETURN(bool flag, row.boolean(0));
                                            KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> job_ns, row.opt_text(1));
                                            // The row comes back whatever its namespace, and a
                                            // flag set on a job the caller may not see reads as
                                            // false.
                                            return flag && visible(job_ns, ns);
                                          }));
  return requested.value_or(false);
}

Status update_progress(const sql::SqlPool& pool, const std::string& job_id, int64_t progress,
                       const std::optional<std::string>& ns) {
  // Checked on the 64-bit value, before the narrowing cast below: 4294967346 would otherwise wrap
  // to 50 and be stored as valid progress.
  if (progress < 0 || progress > 100) return CoreError::other("progress must be between 0 and 100");
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(
      int64_t changed,
      execute(*conn, sql::update_jobs_set_progress(conn.dialect(), static_cast<int32_t>(progress), job_id, ns)));
  // No changed row means the job is not live or is outside the namespace; the caller gets the same
  // error for both.
  if (changed == 0) return CoreError::job_not_found(job_id);
  return {};
}

}  // namespace korvel::sql_common
