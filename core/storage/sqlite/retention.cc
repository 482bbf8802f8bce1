/*
 * Decides which old rows are due and counts, archives or deletes them. retention_cutoffs turns
 * window lengths into absolute times, which dry_run_retention uses to count without writing. The
 * purge functions delete through purge::purge_in_batches and hand each batch the pool, not a
 * connection, so a failure leaves earlier batches deleted. archive_old_jobs works differently: the
 * move and its follow-up on dependents are a single transaction.
 */
#include "core/storage/sqlite/retention.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/migrations/archive.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sqlite/cancel.h"
#include "core/storage/sqlite/frame.h"
#include "core/storage/sqlite/purge_batch.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kD = sql::Dialect::Sqlite;

// The oldest time to keep under a window, or nothing when no window is set: now 1000 with a window
// of 400 gives 600, and rows before 600 are due.
std::optional<int64_t> cutoff_of(std::optional<int64_t> window, int64_t now) {
  if (!window) return std::nullopt;
  int64_t cutoff = 0;
  if (!__builtin_sub_overflow(now, *window, &cutoff)) return cutoff;
  // The subtraction left the 64-bit range, so the cutoff is pinned to the end it crossed. A
  // positive window can only run below the minimum, and no row is older than that; a negative one
  // can only run above the maximum, as with now 1000 and a window of -2^63.
  return *window > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

using CutoffBatch = Result<int64_t> (*)(sql::SqlitePool&, int64_t, int64_t);

// No row total is given, unlike in trim_archived_over, since the cutoff alone decides what is due.
Result<int64_t> sweep(sql::SqlitePool& pool, int64_t cutoff, CutoffBatch batch) {
  return purge::purge_in_batches(std::nullopt, [&](int64_t limit) { return batch(pool, cutoff, limit); });
}

}  // namespace

int64_t RetentionCounts::total() const {
  return archived_jobs + dead_letter + task_logs + task_metrics + job_errors;
}

RetentionCutoffs retention_cutoffs(const RetentionConfig& windows, int64_t now) {
  return RetentionCutoffs{cutoff_of(windows.archived_jobs_ttl_ms, now), cutoff_of(windows.dead_letter_ttl_ms, now),
                          cutoff_of(windows.task_logs_ttl_ms, now), cutoff_of(windows.task_metrics_ttl_ms, now),
                          cutoff_of(windows.job_errors_ttl_ms, now)};
}

Result<RetentionCounts> dry_run_retention(sql::SqlitePool& pool, const RetentionCutoffs& cutoffs, int64_t now) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  RetentionCounts counts;
  if (cutoffs.archived_jobs) {
    KORVEL_ASSIGN_OR_RETURN(counts.archived_jobs,
                            query_count(*conn, sql::select_archived_jobs_count_by_result_ttl_ms_null_completed_at(
                                                   kD, *cutoffs.archived_jobs)));
  }
  // Counted with or without a cutoff, since a row with its own TTL is due by `now` alone. The two
  // selects split on whether result_ttl_ms is null, so the sum counts no row twice.
  auto archived_ttl_count =
      sql::select_archived_jobs_count_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(kD, now);
  KORVEL_ASSIGN_OR_RETURN(const int64_t archived_by_ttl, query_count(*conn, archived_ttl_count));
  counts.archived_jobs += archived_by_ttl;

  if (cutoffs.dead_letter) {
    KORVEL_ASSIGN_OR_RETURN(
        counts.dead_letter,
        query_count(*conn, sql::select_dead_letter_count_by_result_ttl_ms_null_failed_at(kD, *cutoffs.dead_letter)));
  }
  KORVEL_ASSIGN_OR_RETURN(
      const int64_t dead_by_ttl,
      query_count(*conn, sql::select_dead_letter_count_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(kD, now)));
  counts.dead_letter += dead_by_ttl;

  if (cutoffs.task_logs) {
    KORVEL_ASSIGN_OR_RETURN(counts.task_logs,
                            query_count(*conn, sql::select_task_logs_count_by_logged_at(kD, *cutoffs.task_logs)));
  }
  if (cutoffs.task_metrics) {
    KORVEL_ASSIGN_OR_RETURN(
        counts.task_metrics,
        query_count(*conn, sql::select_task_metrics_count_by_recorded_at(kD, *cutoffs.task_metrics)));
  }
  if (cutoffs.job_errors) {
    KORVEL_ASSIGN_OR_RETURN(counts.job_errors,
                            query_count(*conn, sql::select_job_errors_count_by_failed_at(kD, *cutoffs.job_errors)));
  }
  return counts;
}

Result<int64_t> archive_old_jobs(sql::SqlitePool& pool, int64_t cutoff) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  // Immediate: the Dead and Cancelled jobs are read before the move writes, and their dependents
  // are ended in the same transaction.
  return in_transaction(*conn, sql::SqliteTxnKind::Immediate, [&]() -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(
        std::vector<Job> ended,
        query_jobs(*conn,
                   sql::select_jobs_summary_by_statuses_completed_before(kD, {JobStatus::Dead, JobStatus::Cancelled},
                                                                         cutoff),
                   sql::JobRowList::Summary));
    KORVEL_ASSIGN_OR_RETURN(const uint64_t moved, migrations::archive_finished_jobs_sqlite(*conn, cutoff));
    // Runs on the same connection and transaction as the move, so a failure here also undoes the
    // archiving. Dependents of jobs in other states are not touched, as `ended` holds only Dead
    // and Cancelled ones.
    for (const Job& job : ended) KORVEL_TRY(end_dependents_in(*conn, job, now));
    return static_cast<int64_t>(moved);
  });
}

Result<int64_t> trim_archived_over(sql::SqlitePool& pool, const std::optional<std::string>& ns, int64_t max_rows) {
  int64_t total = 0;
  {
    // The block gives this connection back before the batches check out their own.
    KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
    KORVEL_ASSIGN_OR_RETURN(total, query_count(*conn, sql::select_archived_jobs_count_in_namespace(kD, ns)));
  }
  // A negative max_rows counts as 0, which makes every counted row excess. With 120 rows and a
  // max_rows of 100, the excess is 20, and that is the total handed to purge_in_batches; at or
  // below the limit nothing is deleted.
  const int64_t excess = total - std::max<int64_t>(max_rows, 0);
  if (excess <= 0) return int64_t{0};
  return purge::purge_in_batches(excess, [&](int64_t size) { return purge_batch::archived_trim(pool, ns, size); });
}

Result<int64_t> purge_completed(sql::SqlitePool& pool, int64_t cutoff) {
  return sweep(pool, cutoff, purge_batch::completed);
}
Result<int64_t> purge_job_errors(sql::SqlitePool& pool, int64_t cutoff) {
  return sweep(pool, cutoff, purge_batch::job_errors);
}
Result<int64_t> purge_task_logs(sql::SqlitePool& pool, int64_t cutoff) {
  return sweep(pool, cutoff, purge_batch::task_logs);
}
Result<int64_t> purge_metrics(sql::SqlitePool& pool, int64_t cutoff) {
  return sweep(pool, cutoff, purge_batch::task_metrics);
}

}  // namespace korvel::sqlite
