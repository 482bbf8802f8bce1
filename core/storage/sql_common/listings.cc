/*
 * Builds pages of summary jobs from the live table, the archive, or both. With a status filter one
 * table is read and its statement does the paging. Without one, both tables are read in one
 * snapshot, joined, sorted and cut in memory. Each table must then supply enough rows to fill the
 * page alone, because how the two interleave is known only after the sort.
 */
#include "core/clock/saturating.h"
#include "core/storage/sql_common/listings.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/records/listing_order.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


Result<std::vector<Job>> live_rows(sql::Connection& conn, const Result<sql::Statement>& stmt) {
  return query_jobs(conn, stmt, sql::JobRowList::Summary);
}
// Archived rows have their own reader, but going through query_readable_jobs gives them the same
// skipping of unreadable jobs as live rows.
Result<std::vector<Job>> archived_rows(sql::Connection& conn, const Result<sql::Statement>& stmt) {
  return query_readable_jobs(conn, stmt, [](const sql::Row& r) { return sql::read_archived_job_summary(r); });
}

// Every other status is sought in the archive, so a new status whose jobs stay in `jobs` must be
// added here.
bool reads_live_table(JobStatus s) { return s == JobStatus::Pending || s == JobStatus::Running; }

// Both tables inside one read transaction, so the two statements see the same database state: a
// job archived between them would otherwise be listed twice.
template <class LiveStmt, class ArchivedStmt>
Result<std::vector<Job>> read_both(const sql::SqlPool& pool, LiveStmt live_stmt, ArchivedStmt archived_stmt) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Snapshot, [&]() -> Result<std::vector<Job>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs, live_rows(*conn, live_stmt()));
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> archived, archived_rows(*conn, archived_stmt()));
    // Live rows stay in front of archived ones; the stable sort of an offset page relies on this
    // to put live jobs first on equal times.
    jobs.insert(jobs.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
    return jobs;
  });
}

sql::JobCursor job_cursor(const records::KeysetCursor& c) { return sql::JobCursor{c.value, c.id}; }

}  // namespace

Result<std::vector<Job>> list_jobs(const sql::SqlPool& pool, const JobListFilter& filter, int64_t limit,
                                   int64_t offset) {
  if (filter.status) {
    KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
    if (reads_live_table(*filter.status)) return live_rows(*conn, sql::select_jobs_page(conn.dialect(), filter, limit, offset));
    return archived_rows(*conn, sql::select_archived_jobs_listing_page(conn.dialect(), filter, limit, offset));
  }

  // Offset 20 and limit 10 read up to 30 rows from each table, since all 30 leading jobs may sit
  // in one of them. The offset cannot be given to the statements, because each would skip its own
  // rows instead of merged ones.
  int64_t window = saturating_add(offset, limit);
  // A negative LIMIT means no limit on SQLite and is an error on PostgreSQL, so such a window
  // becomes zero.
  if (window < 1) window = 0;
  KORVEL_ASSIGN_OR_RETURN(
      std::vector<Job> merged,
      read_both(
          pool, [&] { return sql::select_jobs_page(pool.dialect(), filter, window, 0); },
          [&] { return sql::select_archived_jobs_listing_page(pool.dialect(), filter, window, 0); }));
  // The joined list is two separately ordered runs, so it has to be sorted before the slice is
  // taken.
  records::sort_jobs_created_desc_step(merged);

  // Must precede the cast to size_t below, which would turn a limit of -1 into a huge count.
  if (limit < 1) return std::vector<Job>();
  // With 25 merged jobs, offset 20 and limit 10 give start 20 and count 5; offset 40 is clamped to
  // 25 and gives an empty page. As start never exceeds the size, the subtraction below cannot
  // wrap.
  const auto start = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(merged.size())));
  const size_t count = std::min(merged.size() - start, static_cast<size_t>(limit));
  std::vector<Job> page(std::make_move_iterator(merged.begin() + static_cast<std::ptrdiff_t>(start)),
                        std::make_move_iterator(merged.begin() + static_cast<std::ptrdiff_t>(start + count)));
  return page;
}

Result<std::vector<Job>> list_jobs_after(const sql::SqlPool& pool, const JobListFilter& filter, int64_t limit,
                                         const std::optional<records::KeysetCursor>& cursor) {
  if (limit < 1) return std::vector<Job>();
  std::optional<sql::JobCursor> after;
  // Without a cursor `after` stays empty, which asks for the first page.
  if (cursor) after = job_cursor(*cursor);

  if (filter.status) {
    KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
    if (reads_live_table(*filter.status)) return live_rows(*conn, sql::select_jobs_page_after(conn.dialect(), filter, after, limit));
    return archived_rows(*conn, sql::select_archived_jobs_listing_page_after(conn.dialect(), filter, after, limit));
  }

  // At most `limit` rows per table are enough: a page of 10 can never need more than 10 from
  // either one.
  KORVEL_ASSIGN_OR_RETURN(
      std::vector<Job> merged,
      read_both(
          pool, [&] { return sql::select_jobs_page_after(pool.dialect(), filter, after, limit); },
          [&] { return sql::select_archived_jobs_listing_page_after(pool.dialect(), filter, after, limit); }));
  // This order must match the statements' own, id tie-break included, or a cursor formed from the
  // last entry would skip or repeat jobs.
  records::sort_jobs_created_desc_id_desc_step(merged);
  // The size is tested first because resize would pad a short page: 7 jobs under a limit of 10
  // would gain 3 default-made ones.
  if (merged.size() > static_cast<size_t>(limit)) merged.resize(static_cast<size_t>(limit));
  return merged;
}

Result<std::vector<Job>> list_archived(const sql::SqlPool& pool, int64_t limit, int64_t offset,
                                       const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Only one table is involved, so the rows are returned in the statement's order with no sort
  // here.
  return archived_rows(*conn, sql::select_archived_jobs_page(conn.dialect(), ns, limit, offset));
}

Result<std::vector<Job>> list_archived_after(const sql::SqlPool& pool, int64_t limit,
                                             const std::optional<records::KeysetCursor>& cursor,
                                             const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<Job>();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return archived_rows(*conn, sql::select_archived_jobs_page_after(conn.dialect(), ns, cursor, limit));
}

}  // namespace korvel::sql_common
