/*
 * Counts, archives and deletes rows that have outlived their retention. The purges by age go
 * through `sweep`, which ties a cutoff to one batch function and lets `purge_in_batches` repeat
 * it; the trim by row count uses the same loop with a fixed total. The archive move differs: it
 * runs as one transaction, because ending dependents must succeed or fail with it. The dry run
 * only counts, and shares no code with the deletes, so a changed expiry rule has to be changed in
 * both places.
 */
#include "core/storage/sql_common/retention.h"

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
#include "core/storage/sql_common/cancel.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/purge_batch.h"

namespace korvel::sql_common {
namespace {

using CutoffBatch = Result<int64_t> (*)(const sql::SqlPool&, int64_t, int64_t);

Result<int64_t> sweep(const sql::SqlPool& pool, int64_t cutoff, CutoffBatch batch) {
  // nullopt sets no overall total, unlike the trim below. Each batch is handed the pool, so no
  // connection is held here between batches.
  return sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) { return batch(pool, cutoff, limit); });
}

}  // namespace

Result<RetentionCounts> dry_run_retention(const sql::SqlPool& pool, const RetentionCutoffs& cutoffs, int64_t now) {
  // One connection serves all the counts, but no transaction spans them, so rows written meanwhile
  // may show in one count and not in another.
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  RetentionCounts counts;
  // An unset cutoff skips only the rows without a TTL of their own; the TTL count below runs
  // regardless.
  if (cutoffs.archived_jobs) {
    KORVEL_ASSIGN_OR_RETURN(counts.archived_jobs,
                            query_count(*conn, sql::select_archived_jobs_count_by_result_ttl_ms_null_completed_at(
                                                   conn.dialect(), *cutoffs.archived_jobs)));
  }
  // Rows with their own TTL are judged by `now`, not by the cutoff: completed at 1000 with a TTL
  // of 500, a job has expired at now = 2000. The two counts split on whether the TTL is null, so
  // adding them counts no row twice.
  auto archived_ttl_count =
      sql::select_archived_jobs_count_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(conn.dialect(), now);
  KORVEL_ASSIGN_OR_RETURN(const int64_t archived_by_ttl, query_count(*conn, archived_ttl_count));
  counts.archived_jobs += archived_by_ttl;

  if (cutoffs.dead_letter) {
    KORVEL_ASSIGN_OR_RETURN(
        counts.dead_letter,
        query_count(*conn, sql::select_dead_letter_count_by_result_ttl_ms_null_failed_at(conn.dialect(), *cutoffs.dead_letter)));
  }
  // The same split for dead letters, with the TTL running from failed_at.
  KORVEL_ASSIGN_OR_RETURN(
      const int64_t dead_by_ttl,
      query_count(*conn, sql::select_dead_letter_count_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(conn.dialect(), now)));
  counts.dead_letter += dead_by_ttl;

  // From here on the cutoff alone decides; these three tables are counted without a TTL per row.
  if (cutoffs.task_logs) {
    KORVEL_ASSIGN_OR_RETURN(counts.task_logs,
                            query_count(*conn, sql::select_task_logs_count_by_logged_at(conn.dialect(), *cutoffs.task_logs)));
  }
  if (cutoffs.task_metrics) {
    KORVEL_ASSIGN_OR_RETURN(
        counts.task_metrics,
        query_count(*conn, sql::select_task_metrics_count_by_recorded_at(conn.dialect(), *cutoffs.task_metrics)));
  }
  if (cutoffs.job_errors) {
    KORVEL_ASSIGN_OR_RETURN(counts.job_errors,
                            query_count(*conn, sql::select_job_errors_count_by_failed_at(conn.dialect(), *cutoffs.job_errors)));
  }
  return counts;
}

// The migration-time archive move, on the connection's own library.
static Result<uint64_t> archive_finished(sql::Connection& conn, int64_t cutoff) {
  // A null sqlite() means a PostgreSQL connection, which is what the dereference of postgres()
  // below relies on.
  if (sql::SqliteConnection* c = conn.sqlite()) return migrations::archive_finished_jobs_sqlite(*c, cutoff);
  return migrations::archive_finished_jobs_postgres(*conn.postgres(), cutoff);
}

Result<int64_t> archive_old_jobs(const sql::SqlPool& pool, int64_t cutoff) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Immediate: the Dead and Cancelled jobs are read before the move writes, and their dependents
  // are ended in the same transaction.
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<int64_t> {
    // Must come before the move, which takes these jobs out of the live table; afterwards this
    // read would no longer find them.
    KORVEL_ASSIGN_OR_RETURN(
        std::vector<Job> ended,
        query_jobs(*conn,
                   sql::select_jobs_summary_by_statuses_completed_before(conn.dialect(), {JobStatus::Dead, JobStatus::Cancelled},
                                                                         cutoff),
                   sql::JobRowList::Summary));
    KORVEL_ASSIGN_OR_RETURN(const uint64_t moved, archive_finished(*conn, cutoff));
    // A failure here rolls back the move too, so no job is archived with its dependents left
    // waiting. The dependents ended are not part of the returned count.
    for (const Job& job : ended) KORVEL_TRY(end_dependents_in(*conn, job, now));
    return static_cast<int64_t>(moved);
  });
}

Result<int64_t> trim_archived_over(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t max_rows) {
  int64_t total = 0;
  {
    // The inner scope gives the connection back before the batches start, since they draw on the
    // pool themselves.
    KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
    KORVEL_ASSIGN_OR_RETURN(total, query_count(*conn, sql::select_archived_jobs_count_in_namespace(conn.dialect(), ns)));
  }
  // A negative max_rows counts as 0. With 120 rows, a max_rows of 100 leaves an excess of 20,
  // while -5 makes it 120.
  const int64_t excess = total - std::max<int64_t>(max_rows, 0);
  if (excess <= 0) return int64_t{0};
  // The excess is fixed by the count above, so rows archived during the trim do not raise it.
  return sql_common::purge_in_batches(excess, [&](int64_t size) { return purge_batch::archived_trim(pool, ns, size); });
}

// This and the three purges below differ only in their batch function, which must match
// `CutoffBatch`: pool, cutoff, limit.
Result<int64_t> purge_completed(const sql::SqlPool& pool, int64_t cutoff) {
  return sweep(pool, cutoff, purge_batch::completed);
}
Result<int64_t> purge_job_errors(const sql::SqlPool& pool, int64_t cutoff) {
  return sweep(pool, cutoff, purge_batch::job_errors);
}
Result<int64_t> purge_task_logs(const sql::SqlPool& pool, int64_t cutoff) {
  return sweep(pool, cutoff, purge_batch::task_logs);
}
Result<int64_t> purge_metrics(const sql::SqlPool& pool, int64_t cutoff) {
  return sweep(pool, cutoff, purge_batch::task_metrics);
}

}  // namespace korvel::sql_common
