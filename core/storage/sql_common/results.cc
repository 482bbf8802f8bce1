#include "core/storage/sql_common/results.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/clock/clock.h"
#include "core/records/metric.h"
#include "core/records/uuid.h"
#include "core/sql/builder/chunk.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/archive_job.h"
#include "core/storage/sql_common/dependency_waits.h"
#include "core/storage/sql_common/execution_claims.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/job_reads.h"

namespace korvel::sql_common {
namespace {


bool visible(const std::optional<std::string>& job_ns, const std::optional<std::string>& ns) {
  return !ns.has_value() || job_ns == ns;
}


// Inside the caller's transaction: the running, visible job (at `attempt`, when given) stored
// Complete and archived; returns the archived record. JobNotFound when no such job is live.
Result<Job> complete_one(sql::Connection& conn, const std::string& job_id, std::optional<Bytes> result,
                         const std::optional<std::string>& ns, int64_t now, std::optional<int32_t> attempt) {
  KORVEL_TRY(lock_job_row(conn, job_id));
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> found,
                          query_job(conn, sql::select_jobs_rows_by_id_status(conn.dialect(), job_id, JobStatus::Running, ns),
                                    sql::JobRowList::Full));
  if (!found.has_value() || (attempt && found->retry_count != *attempt)) return CoreError::job_not_found(job_id);
  Job job = std::move(*found);
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = std::move(result);
  KORVEL_TRY(archive_job(conn, job));
  return job;
}

// The DELETEs of completed jobs' live rows, steps and execution claims, appended to `writes`.
Status add_completed_deletes(sql::Dialect d, const std::vector<std::string>& ids, std::vector<sql::Statement>& writes) {
  auto add = [&writes](Result<sql::Statement> stmt) -> Status {
    if (!stmt.ok()) return std::move(stmt).error();
    writes.push_back(std::move(stmt).value());
    return {};
  };
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    KORVEL_TRY(add(sql::delete_from_jobs_by_ids(d, to_vector(chunk))));
    KORVEL_TRY(add(sql::delete_from_job_steps_by_job_ids(d, to_vector(chunk))));
    KORVEL_TRY(add(sql::delete_from_execution_claims_by_job_ids(d, to_vector(chunk))));
  }
  return {};
}

// The batch's job ids, sorted, each once: the order its rows are locked in (two batches over the
// same jobs take their locks in the same order).
std::vector<std::string> lock_order(const std::vector<CompletedJob>& completions) {
  std::vector<std::string> sorted;
  sorted.reserve(completions.size());
  for (const CompletedJob& entry : completions) sorted.push_back(entry.job_id);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// The reads that lock the batch's running, visible jobs, chunk by chunk in `sorted` order.
Result<std::vector<sql::Statement>> running_reads(sql::Dialect d, const std::vector<std::string>& sorted,
                                                  const std::optional<std::string>& ns) {
  std::vector<sql::Statement> reads;
  for (std::span<const std::string> chunk : sql::chunks(sorted, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(
        sql::Statement read,
        sql::select_jobs_rows_by_ids_status_for_update(d, to_vector(chunk), JobStatus::Running, ns));
    reads.push_back(std::move(read));
  }
  return reads;
}

// What the completion of a batch read: its running, visible jobs by id, and the jobs waiting on them
// (locked on PostgreSQL), to release.
struct BatchRead {
  std::unordered_map<std::string, Job> running;
  std::vector<std::string> waiting;
};

// Inside the caller's transaction, on SQLite: the batch's running, visible jobs.
Result<BatchRead> read_running(sql::Connection& conn, const std::vector<std::string>& sorted,
                               const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(const std::vector<sql::Statement> reads, running_reads(conn.dialect(), sorted, ns));
  BatchRead out;
  for (const sql::Statement& read : reads) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> rows, query_jobs(conn, read, sql::JobRowList::Full));
    for (Job& job : rows) out.running.emplace(job.id, std::move(job));
  }
  return out;
}

// Inside the caller's transaction, on PostgreSQL, in one round trip: locks the batch's running,
// visible jobs, then their waiting dependents (see `waiting_dependents`), and reads both.
Result<BatchRead> lock_running_and_waiting(sql::PgConnection& pg, const std::vector<std::string>& sorted,
                                           const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<sql::Statement> reads, running_reads(sql::Dialect::Postgres, sorted, ns));
  const size_t running_reads_count = reads.size();
  KORVEL_TRY(add_waiting_dependents_reads(sql::Dialect::Postgres, sorted, reads));
  std::vector<sql::PgConnection::Pipelined> steps;
  steps.reserve(reads.size());
  for (const sql::Statement& read : reads) steps.push_back({read.text(), read.binds()});
  KORVEL_ASSIGN_OR_RETURN(const std::vector<sql::PgResult> results, pg.query_pipelined(steps));
  BatchRead out;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i < running_reads_count) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<Job> rows, read_jobs(results[i], sql::JobRowList::Full));
      for (Job& job : rows) out.running.emplace(job.id, std::move(job));
      continue;
    }
    for (int r = 0; r < results[i].rows(); ++r) out.waiting.push_back(results[i].read_text(r, 0));
  }
  // A job waiting on two jobs of the batch is read twice.
  std::sort(out.waiting.begin(), out.waiting.end());
  out.waiting.erase(std::unique(out.waiting.begin(), out.waiting.end()), out.waiting.end());
  return out;
}

// The statements, to run in order after `read`, that store the batch's jobs Complete and archived,
// with one metric row each, and release the waiting jobs `read` found. JobNotFound names the first
// entry that is not running and visible (at its attempt, when given).
Result<std::vector<sql::Statement>> complete_together(sql::Dialect d, const std::vector<CompletedJob>& completions,
                                                      BatchRead read, int64_t now) {
  std::vector<std::string> ids;
  ids.reserve(completions.size());
  for (const CompletedJob& entry : completions) ids.push_back(entry.job_id);

  std::vector<Job> done;
  std::vector<MetricEntry> metrics;
  done.reserve(completions.size());
  metrics.reserve(completions.size());
  for (const CompletedJob& entry : completions) {
    // A job listed twice is no longer running the second time.
    auto it = read.running.find(entry.job_id);
    if (it == read.running.end() || (entry.attempt && it->second.retry_count != *entry.attempt)) {
      return CoreError::job_not_found(entry.job_id);
    }
    Job job = std::move(it->second);
    read.running.erase(it);
    job.status = JobStatus::Complete;
    job.completed_at = now;
    job.result = entry.result;
    metrics.push_back(
        MetricEntry{records::new_uuid_v7(), entry.task_name, entry.job_id, entry.wall_time_ns, 0, true, now, job.ns});
    done.push_back(std::move(job));
  }

  KORVEL_ASSIGN_OR_RETURN(std::vector<sql::Statement> writes, sql::upsert_archived_jobs_batch(d, done));
  KORVEL_TRY(add_completed_deletes(d, ids, writes));
  KORVEL_TRY(add_release_jobs(d, read.waiting, writes));
  KORVEL_ASSIGN_OR_RETURN(std::vector<sql::Statement> rows, sql::insert_into_task_metrics_batch(d, metrics));
  std::move(rows.begin(), rows.end(), std::back_inserter(writes));
  return writes;
}

// SQLite, inside the caller's transaction: the same writes as `complete_together`, with each job's
// archived copy and run metric made by the database from its live row, which never reaches this
// process. A batch whose rows do not all match a running, visible job at its attempt (or that lists
// a job twice) is read again and handed to `complete_together`, which names the first such entry in
// list order; the caller rolls back what was written.
Status complete_copying(sql::Connection& conn, const std::vector<CompletedJob>& completions,
                        const std::optional<std::string>& ns, int64_t now) {
  auto named_failure = [&]() -> Status {
    KORVEL_ASSIGN_OR_RETURN(BatchRead read, read_running(conn, lock_order(completions), ns));
    Result<std::vector<sql::Statement>> writes = complete_together(conn.dialect(), completions, std::move(read), now);
    if (!writes.ok()) return std::move(writes).error();
    SqlError e;
    e.message = "a batch completion archived fewer jobs than it lists";
    return CoreError::storage(std::move(e));
  };
  std::vector<std::string> ids;
  ids.reserve(completions.size());
  for (const CompletedJob& entry : completions) ids.push_back(entry.job_id);
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return named_failure();

  std::vector<sql::CompletedRow> rows;
  rows.reserve(completions.size());
  for (const CompletedJob& entry : completions) {
    rows.push_back(sql::CompletedRow{entry.job_id, entry.result, entry.attempt, records::new_uuid_v7(),
                                     entry.task_name, entry.wall_time_ns});
  }
  for (std::span<const sql::CompletedRow> chunk : sql::chunks(rows, sql::kCompletedRowsMax)) {
    KORVEL_ASSIGN_OR_RETURN(int64_t archived, execute(conn, sql::archive_completed_jobs(chunk, now, ns)));
    if (archived != static_cast<int64_t>(chunk.size())) return named_failure();
    KORVEL_TRY(execute(conn, sql::insert_task_metrics_of_completed_jobs(chunk, now, ns)));
  }
  std::vector<sql::Statement> deletes;
  KORVEL_TRY(add_completed_deletes(conn.dialect(), ids, deletes));
  for (const sql::Statement& stmt : deletes) KORVEL_TRY(conn.execute(stmt));
  return release_dependents(conn, ids);
}

}  // namespace

Status complete_job(const sql::SqlPool& pool, const std::vector<CompletedJob>& completions,
                    const std::optional<std::string>& ns) {
  if (completions.empty()) return {};
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  sql::PgConnection* pg = conn->postgres();
  if (pg == nullptr) {
    return in_transaction(*conn, sql::TxnKind::LendingWrite, [&] { return complete_copying(*conn, completions, ns, now); });
  }
  // PostgreSQL: two round trips. The BEGIN travels with the reads that lock the rows and their
  // waiting dependents, and the writes with the COMMIT (the server skips what follows a failure);
  // with no dependent waiting, the writes release nothing and send nothing for it. Every statement
  // runs its generic plan: the id lists change with every batch, and a custom plan per batch would
  // cost more than running these index lookups.
  KORVEL_ASSIGN_OR_RETURN(sql::PgTransaction txn, sql::PgTransaction::begin(*pg, "BEGIN", true));
  Result<BatchRead> read = lock_running_and_waiting(*pg, lock_order(completions), ns);
  if (!read.ok()) return txn.abort(std::move(read).error());
  Result<std::vector<sql::Statement>> writes =
      complete_together(sql::Dialect::Postgres, completions, std::move(*read), now);
  if (!writes.ok()) return txn.abort(std::move(writes).error());
  std::vector<sql::PgConnection::Pipelined> steps;
  steps.reserve(writes->size());
  for (const sql::Statement& stmt : *writes) steps.push_back({stmt.text(), stmt.binds()});
  Status committed = txn.commit_after(steps);
  if (!committed.ok()) return txn.abort(std::move(committed).error());
  return {};
}

Status wake_dependents(const sql::SqlPool& pool, const std::string& job_id, std::optional<Bytes> result,
                       const std::optional<std::string>& ns, std::optional<int32_t> attempt) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Status {
    KORVEL_TRY(complete_one(*conn, job_id, std::move(result), ns, now, attempt));
    return release_dependents(*conn, {job_id});
  });
}

namespace {

// Inside the caller's transaction: the job back to Pending at `scheduled_at` (retry_count +
// `increment`; started_at, completed_at and error cleared) only while it is Running at `attempt`
// in the namespace when given, its execution claim deleted; whether it was.
Result<bool> put_back_running(sql::Connection& conn, const std::string& job_id, int32_t attempt, int32_t increment,
                              int64_t scheduled_at, const std::optional<std::string>& ns) {
  sql::JobRetryUpdate set;
  set.status = JobStatus::Pending;
  set.scheduled_at = scheduled_at;
  set.increment = increment;
  KORVEL_ASSIGN_OR_RETURN(
      int64_t changed,
      execute(conn, sql::update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(
                        conn.dialect(), set, job_id, attempt, ns)));
  if (changed == 0) return false;
  KORVEL_TRY(execute(conn, sql::delete_from_execution_claims_by_job_id(conn.dialect(), job_id)));
  return true;
}

}  // namespace

Result<bool> schedule_retry(const sql::SqlPool& pool, const std::string& job_id, int32_t attempt,
                            int64_t next_attempt_at_ms, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(bool retried, put_back_running(*conn, job_id, attempt, 1, next_attempt_at_ms, ns));
    if (retried) return true;
    // Outer optional: the job is live; inner: its namespace.
    KORVEL_ASSIGN_OR_RETURN(
        std::optional<std::optional<std::string>> job_ns,
        query_one<std::optional<std::string>>(*conn, sql::select_jobs_namespace_by_id(conn.dialect(), job_id),
                                              [](const sql::Row& r) { return r.opt_text(0); }));
    if (!job_ns || (ns && *job_ns != ns)) return CoreError::job_not_found(job_id);
    return false;
  });
}

Result<bool> give_back_job(const sql::SqlPool& pool, const FenceQuery& claim, int64_t scheduled_at_ms,
                           const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<bool> {
    // The job is held from the claim check to the write, so no other process settles, retries or
    // claims it in between.
    KORVEL_TRY(lock_job_row(*conn, claim.job_id));
    Result<std::optional<std::string>> fence = fence_claim(*conn, claim.job_id, claim.owner, claim.expected_retry_count,
                                                           claim.expected_epoch, ns, false);
    if (!fence.ok()) {
      if (fence.error().kind() == ErrorKind::ClaimLost) return false;
      return std::move(fence).error();
    }
    return put_back_running(*conn, claim.job_id, claim.expected_retry_count, 0, scheduled_at_ms, ns);
  });
}

Status record_job_error(const sql::SqlPool& pool, const std::string& job_id, int32_t attempt, const std::string& error,
                        const std::optional<std::string>& ns, int64_t failed_at) {
  if (ns.has_value()) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(pool, job_id, ns));
    if (!job.has_value()) return {};
  }
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  const JobError row{records::new_uuid_v7(), job_id, attempt, error, failed_at};
  KORVEL_TRY(execute(*conn, sql::insert_into_job_errors(conn.dialect(), row)));
  return {};
}

Result<std::vector<JobError>> get_job_errors(const sql::SqlPool& pool, const std::string& job_id,
                                             const std::optional<std::string>& ns) {
  if (ns.has_value()) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(pool, job_id, ns));
    if (!job.has_value()) return std::vector<JobError>();
  }
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_all<JobError>(*conn, sql::select_job_errors_rows_by_job_id_order_attempt_asc(conn.dialect(), job_id),
                             [](const sql::Row& r) { return sql::read_job_error(r); });
}

Status reschedule_job(const sql::SqlPool& pool, const std::string& job_id, int64_t scheduled_at_ms,
                      const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  sql::JobStateUpdate set;
  set.status = JobStatus::Pending;
  set.scheduled_at = scheduled_at_ms;
  KORVEL_ASSIGN_OR_RETURN(
      int64_t changed,
      execute(*conn, sql::update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered(conn.dialect(), set,
                                                                                                   job_id, ns)));
  if (changed == 0) return CoreError::job_not_found(job_id);
  return {};
}

Result<bool> requeue_job(const sql::SqlPool& pool, const std::string& job_id, int64_t scheduled_at_ms) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<bool> {
    sql::JobStateUpdate set;
    set.status = JobStatus::Pending;
    set.scheduled_at = scheduled_at_ms;
    KORVEL_ASSIGN_OR_RETURN(
        int64_t changed,
        execute(*conn, sql::update_jobs_set_status_scheduled_at_started_at_completed_at_error_cancel_requested(
                           conn.dialect(), set, false, job_id, JobStatus::Running)));
    if (changed == 0) return false;
    KORVEL_TRY(execute(*conn, sql::delete_from_execution_claims_by_job_id(conn.dialect(), job_id)));
    return true;
  });
}

Result<CancelOutcome> mark_cancelled(const sql::SqlPool& pool, const std::string& job_id,
                                     const std::optional<std::string>& ns) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<CancelOutcome> {
    KORVEL_TRY(lock_job_row(*conn, job_id));
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> found,
                            query_job(*conn, sql::select_jobs_rows_by_id(conn.dialect(), job_id), sql::JobRowList::Full));
    if (!found.has_value() || !visible(found->ns, ns)) return CancelOutcome{};
    Job job = std::move(*found);
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = "cancelled by request";
    KORVEL_TRY(archive_job(*conn, job));
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> dependents, end_dependents_in(*conn, job, now));
    return CancelOutcome{true, std::move(dependents)};
  });
}

}  // namespace korvel::sql_common
