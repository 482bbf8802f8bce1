/*
 * Ends groups of pending jobs in batches until none are left to pick. revoke_task, purge_queue and
 * the expiry functions differ in the SELECT, the error text and the row form they read; they share
 * the loop in end_in_batches, which passes each batch to end_pending_jobs inside one write
 * transaction. The loop advances because an ended job is no longer pending, so the same SELECT
 * finds the next ones.
 */
#include "core/storage/sql_common/revoke_purge_expiry.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/sql/statements/job_row.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/archive_job.h"
#include "core/storage/sql_common/cancel.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


using SelectBatch = std::function<Result<sql::Statement>()>;

// Runs batches until one ends fewer than `kJobBatchRows` jobs; `select` returns rows of `list`.
Result<uint64_t> end_in_batches(const sql::SqlPool& pool, const SelectBatch& select, sql::JobRowList list,
                                int64_t now_ms, std::string_view error_text, const EndedBatchFn& on_batch) {
  uint64_t total = 0;
  for (;;) {
    // The connection lives for one pass of the loop, so it is still checked out while `on_batch`
    // runs; a callback that uses the pool takes a second one.
    KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> ended,
                            in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<std::vector<Job>> {
                              // The statement is built anew for each batch and run inside the
                              // write transaction, so no other writer can change the picked jobs
                              // before they are ended.
                              KORVEL_ASSIGN_OR_RETURN(std::vector<Job> batch, query_jobs(*conn, select(), list));
                              return end_pending_jobs(*conn, std::move(batch), now_ms, error_text, list);
                            }));
    total += ended.size();
    if (on_batch && !ended.empty()) on_batch(ended);
    // Dependents ended by the cascade are not in `ended`, so they count neither here nor in the
    // total. With 1200 matching jobs the batches are 500, 500 and 200; with exactly 1000, a third,
    // empty batch ends the loop.
    if (static_cast<int64_t>(ended.size()) < sql::kJobBatchRows) return total;
  }
}

}  // namespace

Result<std::vector<Job>> end_pending_jobs(sql::Connection& conn, std::vector<Job> jobs, int64_t now_ms,
                                          std::string_view error_text, sql::JobRowList read_as) {
  // Every job of the batch is archived before any cascade runs, so a dependent that is itself in
  // the batch ends with the batch's own error text.
  for (Job& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now_ms;
    job.error = std::string(error_text);
    KORVEL_TRY(read_as == sql::JobRowList::Summary ? archive_job_keeping_bytes(conn, job) : archive_job(conn, job));
  }
  for (const Job& job : jobs) {
    KORVEL_TRY(cascade_dependents_in(conn, job.id, kDependencyCancelled, job.ns, now_ms));
  }
  return jobs;
}

Result<uint64_t> revoke_task(const sql::SqlPool& pool, const std::string& task_name) {
  // Read once, so jobs ended in different batches of one call share the same completed_at.
  const int64_t now = clock::now_ms();
  return end_in_batches(
      pool, [&] { return sql::select_jobs_summary_by_status_task_name(pool.dialect(), JobStatus::Pending, task_name); },
      sql::JobRowList::Summary, now, kRevokedError, nullptr);
}

Result<uint64_t> purge_queue(const sql::SqlPool& pool, const std::string& queue) {
  const int64_t now = clock::now_ms();
  return end_in_batches(
      pool, [&] { return sql::select_jobs_summary_by_status_queue(pool.dialect(), JobStatus::Pending, queue); },
      sql::JobRowList::Summary, now, kPurgedError, nullptr);
}

Result<uint64_t> expire_pending_jobs(const sql::SqlPool& pool, int64_t now_ms) {
  return expire_pending_jobs_listed(pool, now_ms, nullptr);
}

Result<uint64_t> expire_pending_jobs_listed(const sql::SqlPool& pool, int64_t now_ms, const EndedBatchFn& on_batch) {
  // `now_ms` is both the cutoff and the completed_at, so a job that expires while the batches run
  // waits for a later call. Full rows are read here because `on_batch` receives the jobs.
  return end_in_batches(
      pool,
      [&] { return sql::select_jobs_rows_by_status_expires_at_notnull_expires_at(pool.dialect(), JobStatus::Pending, now_ms); },
      sql::JobRowList::Full, now_ms, kExpiredError, on_batch);
}

}  // namespace korvel::sql_common
