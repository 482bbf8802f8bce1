/*
 * Counts jobs by status over the live and archived tables, and gives single counts of live jobs.
 * The statistics functions pick a pair of grouped statements, grouped_rows runs both in one
 * snapshot and returns their rows in one list, and add_row adds each row to the QueueStats it
 * belongs to. The single counts skip all this and go through `count`, one statement on one
 * connection.
 */
#include "core/storage/sql_common/stats.h"

#include <utility>
#include <vector>

#include "core/sql/statements/archive.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/frame.h"

namespace korvel {

// Returns a reference so that add_row can add to the counter in place. The return after the switch
// serves values outside the enum and would count them as pending, which is why add_row checks the
// stored code before casting it.
int64_t& QueueStats::of(JobStatus status) {
  switch (status) {
    case JobStatus::Pending: return pending;
    case JobStatus::Running: return running;
    case JobStatus::Complete: return completed;
    case JobStatus::Failed: return failed;
    case JobStatus::Dead: return dead;
    case JobStatus::Cancelled: return cancelled;
  }
  return pending;
}

}  // namespace korvel

namespace korvel::sql_common {
namespace {


// A grouped statistics row: the queue (empty for the per-status statements), the stored status
// code and its count.
struct CountRow {
  std::string queue;
  int32_t status = 0;
  int64_t count = 0;
};

// The column count is checked first because the fields are read by position. `queue` stays empty,
// as the per-status statements do not select it.
Result<CountRow> read_status_row(const sql::Row& row) {
  KORVEL_TRY(row.expect_columns(2));
  CountRow out;
  KORVEL_ASSIGN_OR_RETURN(out.status, row.i32(0));
  KORVEL_ASSIGN_OR_RETURN(out.count, row.i64(1));
  return out;
}

Result<CountRow> read_queue_status_row(const sql::Row& row) {
  KORVEL_TRY(row.expect_columns(3));
  CountRow out;
  KORVEL_ASSIGN_OR_RETURN(out.queue, row.text(0));
  KORVEL_ASSIGN_OR_RETURN(out.status, row.i32(1));
  KORVEL_ASSIGN_OR_RETURN(out.count, row.i64(2));
  return out;
}

// The rows of the `jobs` statement, then those of the `archived_jobs` statement, read in one read
// transaction so both see the same database state.
template <class Read>
Result<std::vector<CountRow>> grouped_rows(const sql::SqlPool& pool, const Result<sql::Statement>& live,
                                           const Result<sql::Statement>& archived, Read read) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Snapshot, [&]() -> Result<std::vector<CountRow>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<CountRow> rows, query_all<CountRow>(*conn, live, read));
    KORVEL_ASSIGN_OR_RETURN(std::vector<CountRow> more, query_all<CountRow>(*conn, archived, read));
    // The rows are appended, not merged, so the same status can appear twice, once from each
    // table. Whoever consumes the list has to add the counts up instead of assigning them.
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  });
}

// Adds rather than assigns: 2 Complete rows in `jobs` and 40 in `archived_jobs` arrive as two rows
// and give 42. A code such as 6 is dropped before the cast, so it changes no counter.
void add_row(QueueStats& stats, const CountRow& row) {
  if (row.status < 0 || row.status > 5) return;
  stats.of(static_cast<JobStatus>(row.status)) += row.count;
}

// Takes the whole Result, so callers can pass grouped_rows straight in; a failed read is handed on
// as its error instead of turning into zero counts.
Result<QueueStats> summed(Result<std::vector<CountRow>> rows) {
  if (!rows.ok()) return std::move(rows).error();
  QueueStats stats;
  for (const CountRow& row : *rows) add_row(stats, row);
  return stats;
}

// No transaction is opened, since a single SELECT already sees one consistent state.
Result<int64_t> count(const sql::SqlPool& pool, const Result<sql::Statement>& stmt) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_count(*conn, stmt);
}

}  // namespace

Result<QueueStats> stats(const sql::SqlPool& pool, const std::optional<std::string>& ns) {
  // The namespace filter is a matter of choosing another pair of statements, not of binding an
  // empty value. Both statements of a pair must have the same filter and columns, because one
  // reader handles the rows of both.
  if (ns) {
    return summed(grouped_rows(pool, sql::select_jobs_status_count_id_by_namespace_grouped(pool.dialect(), *ns),
                               sql::select_archived_jobs_status_id_by_namespace_grouped(pool.dialect(), *ns), read_status_row));
  }
  return summed(grouped_rows(pool, sql::select_jobs_status_count_id_all_grouped(pool.dialect()),
                             sql::select_archived_jobs_status_id_all_grouped(pool.dialect()), read_status_row));
}

Result<QueueStats> stats_by_queue(const sql::SqlPool& pool, const std::string& queue,
                                  const std::optional<std::string>& ns) {
  if (ns) {
    return summed(grouped_rows(pool, sql::select_jobs_status_count_id_by_queue_namespace_grouped(pool.dialect(), queue, *ns),
                               sql::select_archived_jobs_status_id_by_queue_namespace_grouped(pool.dialect(), queue, *ns),
                               read_status_row));
  }
  return summed(grouped_rows(pool, sql::select_jobs_status_count_id_by_queue_grouped(pool.dialect(), queue),
                             sql::select_archived_jobs_status_id_by_queue_grouped(pool.dialect(), queue), read_status_row));
}

Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const sql::SqlPool& pool,
                                                                     const std::optional<std::string>& ns) {
  Result<std::vector<CountRow>> rows =
      ns ? grouped_rows(pool, sql::select_jobs_queue_status_count_id_by_namespace_grouped(pool.dialect(), *ns),
                        sql::select_archived_jobs_queue_status_id_by_namespace_grouped(pool.dialect(), *ns), read_queue_status_row)
         : grouped_rows(pool, sql::select_jobs_queue_status_count_id_all_grouped(pool.dialect()),
                        sql::select_archived_jobs_queue_status_id_all_grouped(pool.dialect()), read_queue_status_row);
  if (!rows.ok()) return std::move(rows).error();
  std::unordered_map<std::string, QueueStats> by_queue;
  // The map entry is created before add_row looks at the status code, so a queue whose rows all
  // have unknown codes still appears, with nothing added to its counters.
  for (const CountRow& row : *rows) add_row(by_queue[row.queue], row);
  return by_queue;
}

Result<int64_t> count_pending_in_namespace(const sql::SqlPool& pool, const std::optional<std::string>& ns,
                                           JobStatus status) {
  // `status` decides what is counted, whatever the name suggests. `ns` is passed on even when
  // absent, because here its absence selects the jobs without a namespace; in `stats` it means no
  // filter.
  return count(pool, sql::select_jobs_count_by_status_namespace(pool.dialect(), status, ns));
}

Result<int64_t> count_pending_by_queue(const sql::SqlPool& pool, const std::string& queue) {
  return count(pool, sql::select_jobs_count_by_queue_status(pool.dialect(), queue, JobStatus::Pending));
}

Result<int64_t> count_running_by_task(const sql::SqlPool& pool, const std::string& task_name,
                                      const std::optional<std::string>& ns) {
  return count(pool, sql::select_jobs_count_by_task_name_status(pool.dialect(), task_name, JobStatus::Running, ns));
}

}  // namespace korvel::sql_common
