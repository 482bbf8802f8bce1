// Writing dead letters, taking them back out, deleting single ones and the listings.
#include "core/storage/sql_common/dead_letters.h"

#include <fmt/format.h>

#include <utility>

#include "core/clock/clock.h"
#include "core/records/dead_letter_rules.h"
#include "core/records/new_job.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/archive_job.h"
#include "core/storage/sql_common/cancel.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// Shared tail of the listings: they build their statement from the pool's dialect before a
// connection exists, and it arrives here as a Result, so a failed build needs no handling of its
// own in each listing.
Result<std::vector<DeadJobSummary>> summaries(const sql::SqlPool& pool, const Result<sql::Statement>& stmt) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_all<DeadJobSummary>(*conn, stmt, [](const sql::Row& r) { return sql::read_dead_job_summary(r); });
}

// The new pending job that takes a dead letter's place, due at `now`.
Job job_from_entry(const DeadJobEntry& e, int64_t now) { return records::new_job(records::retry_request_for(e, now)); }

}  // namespace

// Runs inside the caller's open transaction, so that the dead letter and the archived record
// appear together. Returns false, with nothing written, when the job has no row in the jobs table
// any more or the given attempt is no longer the running one.
Result<bool> dead_letter_job(sql::Connection& conn, const Job& job, const std::string& error,
                             const std::optional<std::string>& marker, bool shed, int64_t failed_at,
                             std::optional<int32_t> running_attempt) {
  // The lock comes before the read: the checks below decide on this row, and it must not change
  // between them and the writes.
  KORVEL_TRY(lock_job_row(conn, job.id));
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> live,
                          query_job(conn, sql::select_jobs_rows_by_id(conn.dialect(), job.id), sql::JobRowList::Full));
  if (!live) return false;
  // The settlement of an attempt that is settled already (retried, or given back) changes nothing.
  if (running_attempt && (live->status != JobStatus::Running || live->retry_count != *running_attempt)) return false;
  // The entry is built from the caller's `job`, while the archived record further down is the row
  // just read under the lock, with only status, error and completion time replaced.
  const DeadJobEntry entry = records::dead_letter_entry_for(job, error, marker, shed, failed_at);
  KORVEL_TRY(execute(conn, sql::insert_into_dead_letter(conn.dialect(), {&entry, sql::job_insert_row(job).routing})));
  live->status = JobStatus::Dead;
  live->error = error;
  live->completed_at = failed_at;
  KORVEL_TRY(archive_job(conn, *live));
  return true;
}

Result<DeadLetterMove> move_to_dlq(const sql::SqlPool& pool, const Job& job, const std::string& error,
                                   const std::optional<std::string>& marker, bool shed,
                                   std::optional<int32_t> running_attempt) {
  // One timestamp serves as the failure time of the job and as the time handed to the cascade over
  // its dependents.
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<DeadLetterMove> {
    KORVEL_ASSIGN_OR_RETURN(bool moved, dead_letter_job(*conn, job, error, marker, shed, now, running_attempt));
    // A job that was not moved must not end its dependents, so the cascade is skipped and the
    // default result goes back.
    if (!moved) return DeadLetterMove{};
    // Same transaction as the move: the job's death and the end of the jobs that depend on it
    // commit together. The ended dependents are returned to the caller.
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> dependents,
                            cascade_dependents_in(*conn, job.id, kDependencyFailed, job.ns, now));
    return DeadLetterMove{true, std::move(dependents)};
  });
}

// Records jobs as dead letters that have no row in the jobs table yet: each is inserted first and
// then dead-lettered at once, all of them in a single transaction.
Status shed_to_dlq(const sql::SqlPool& pool, const std::vector<Job>& jobs, const std::optional<std::string>& marker) {
  // Checked for the whole list before a connection is taken, so one job without a reason stops the
  // call before anything is written. It also makes the `*job.error` below valid.
  for (const Job& job : jobs) {
    if (!job.error) return CoreError::other(fmt::format("shed job {} carries no dead-letter reason", job.id));
  }
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Status {
    for (const Job& refused : jobs) {
      // Works on a copy because the caller's list is const. The keys are cleared before the
      // insert, so neither the jobs row nor the entry built from this copy carries them.
      Job job = refused;
      job.unique_key.reset();
      job.debounce_key.reset();
      // dead_letter_job returns false for a job without a live row, so the row has to exist first.
      // No running attempt is passed, as the job never ran and the check for status Running would
      // turn it down.
      KORVEL_TRY(execute(*conn, sql::insert_into_jobs(conn.dialect(), sql::job_insert_row(job))));
      KORVEL_ASSIGN_OR_RETURN(bool written, dead_letter_job(*conn, job, *job.error, marker, true, now));
      if (!written) return sql::sqlite_layer_error(fmt::format("shed job {} vanished before its dead letter", job.id));
    }
    return {};
  });
}

Result<std::string> retry_dead(const sql::SqlPool& pool, const std::string& dead_id,
                               const std::optional<std::string>& ns) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> row,
                          query_one<DeadJobEntry>(*conn, sql::select_dead_letter_rows_by_id(conn.dialect(), dead_id),
                                                             [](const sql::Row& r) {
                                                               return sql::read_dead_letter_retry_row(r);
                                                             }));
  // An entry of another namespace gives the same error as an unknown id. Without `ns` the
  // namespace is not compared; with one, an entry that has no namespace does not match.
  if (!row || (ns && row->ns != ns)) return CoreError::job_not_found(dead_id);
  // The shed flag is read by its own statement and set on the entry before the new job is built
  // from it. The entry can disappear between the two reads, hence the second not-found check.
  KORVEL_ASSIGN_OR_RETURN(std::optional<bool> shed,
                          query_one<bool>(*conn, sql::select_dead_letter_shed_by_id(conn.dialect(), dead_id),
                                          [](const sql::Row& r) { return r.boolean(0); }));
  if (!shed) return CoreError::job_not_found(dead_id);
  row->shed = *shed;
  const Job job = job_from_entry(*row, now);
  return in_transaction(*conn, sql::TxnKind::Read, [&]() -> Result<std::string> {
    KORVEL_TRY(execute(*conn, sql::insert_into_jobs(conn.dialect(), sql::job_insert_row(job))));
    KORVEL_ASSIGN_OR_RETURN(int64_t removed, execute(*conn, sql::delete_from_dead_letter_by_id(conn.dialect(), dead_id)));
    // The entry was read before this transaction began, so the delete count decides: if another
    // caller removed the entry in between, the result is job_not_found and not the id of a new
    // job.
    if (removed == 0) return CoreError::job_not_found(dead_id);
    return job.id;
  });
}

Result<bool> delete_dead(const sql::SqlPool& pool, const std::string& dead_id, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(
      int64_t removed,
      execute(*conn, sql::delete_from_dead_letter_by_filter(conn.dialect(), sql::DeadLetterKey::Id, dead_id, ns)));
  // False covers both an unknown id and an entry that the namespace filter excludes.
  return removed > 0;
}

// Removes the matching entries with one delete statement, not in batches as the sweeps by age and
// quota do, and returns how many went.
Result<uint64_t> purge_dead_by_task(const sql::SqlPool& pool, const std::string& task_name,
                                    const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(
      int64_t removed,
      execute(*conn, sql::delete_from_dead_letter_by_filter(conn.dialect(), sql::DeadLetterKey::TaskName, task_name, ns)));
  return static_cast<uint64_t>(removed);
}

Result<std::vector<DeadJobSummary>> dead_letters(const sql::SqlPool& pool, int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns) {
  return summaries(pool, sql::select_dead_letter_page(pool.dialect(), ns, limit, offset));
}

Result<std::vector<DeadJobSummary>> dead_letters_by_task(const sql::SqlPool& pool, const std::string& task_name,
                                                         int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns) {
  // A limit of 0 or less gives an empty page without taking a connection; a negative offset is
  // read as 0, the first page.
  if (limit <= 0) return std::vector<DeadJobSummary>{};
  return summaries(pool, sql::select_dead_letter_page_by_task(pool.dialect(), task_name, ns, limit, offset < 0 ? 0 : offset));
}

// Pages by cursor instead of offset: the statement takes the position to continue from, and
// namespace, queue and task name are each optional filters. A limit below 1 returns an empty page
// before the pool is touched.
Result<std::vector<DeadJobSummary>> dead_letters_after(const sql::SqlPool& pool, const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, int64_t limit,
                                                       const std::optional<records::KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<DeadJobSummary>{};
  return summaries(pool, sql::select_dead_letter_page_after(pool.dialect(), cursor,
                                                            sql::DeadLetterPageFilter{ns, queue, task_name}, limit));
}

Result<std::vector<DeadJobSummary>> dead_letters_due_for_retry(const sql::SqlPool& pool, int64_t cutoff,
                                                               int32_t max_retry_count,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues, int64_t limit) {
  return summaries(pool, sql::select_dead_letter_due_for_retry(pool.dialect(), cutoff, max_retry_count, queues, ns, limit));
}

}  // namespace korvel::sql_common
