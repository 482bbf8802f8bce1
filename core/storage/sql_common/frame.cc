/*
 * Runs rendered statements and turns their rows into jobs. The list readers, one over a connection
 * and one over an already fetched PostgreSQL result, hand each row to the same helper, so both
 * treat an unreadable job alike. The single-row readers do not go through that helper. The row
 * lock, the statistics refresh and the epoch generator stand apart and share no state with the
 * readers.
 */
#include "core/storage/sql_common/frame.h"

#include <random>

#include "core/log/log.h"
#include "core/sql/pg_statistics.h"
#include "core/sql/sqlite_statistics.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::sql_common {

Status lock_job_row(sql::Connection& conn, const std::string& id) {
  if (conn.dialect() == sql::Dialect::Sqlite) return {};
  // The select is run for its lock alone and its rows are discarded, so a caller must read the job
  // afterwards to learn whether it still exists.
  return conn.each_row(*sql::select_jobs_status_retry_count_namespace_by_id_for_update(id),
                       [](const sql::Row&) -> Status { return {}; });
}

namespace {

// `row` read by `read` into `out`; an unreadable job is passed over and logged.
Status add_readable_job(const sql::Row& row, const std::function<Result<Job>(const sql::Row&)>& read,
                        std::vector<Job>& out) {
  Result<Job> job = read(row);
  // This test must come before the general one below, or a single unreadable job would fail the
  // whole list.
  if (!job.ok() && is_unreadable_job_error(job.error())) {
    // Relies on the id being column 0 of the select list. If even that cannot be read, the row is
    // still passed over, logged as "?".
    Result<std::string> id = row.text(0);
    note_unreadable_job(id.ok() ? *id : std::string("?"), job.error());
    return {};
  }
  if (!job.ok()) return job.error();
  out.push_back(std::move(job).value());
  return {};
}

}  // namespace

Result<std::vector<Job>> query_readable_jobs(sql::Connection& conn, const Result<sql::Statement>& stmt,
                                             const std::function<Result<Job>(const sql::Row&)>& read) {
  if (!stmt.ok()) return stmt.error();
  std::vector<Job> out;
  KORVEL_TRY(conn.each_row(*stmt, [&](const sql::Row& row) { return add_readable_job(row, read, out); }));
  return out;
}

Result<std::vector<Job>> read_jobs(const sql::PgResult& rows, sql::JobRowList list) {
  std::vector<Job> out;
  auto read = [list](const sql::Row& r) { return sql::job_from_row(r, list); };
  // Rows good, unreadable, good give two jobs; any other read error ends the loop and drops the
  // jobs gathered so far.
  for (int i = 0; i < rows.rows(); ++i) KORVEL_TRY(add_readable_job(sql::Row(rows, i), read, out));
  return out;
}

Result<std::vector<Job>> query_jobs(sql::Connection& conn, const Result<sql::Statement>& stmt, sql::JobRowList list) {
  return query_readable_jobs(conn, stmt, [list](const sql::Row& r) { return sql::job_from_row(r, list); });
}

Result<std::optional<Job>> query_job(sql::Connection& conn, const Result<sql::Statement>& stmt, sql::JobRowList list) {
  return query_one<Job>(conn, stmt, [list](const sql::Row& r) { return sql::job_from_row(r, list); });
}

Result<std::optional<Job>> query_archived_job(sql::Connection& conn, const Result<sql::Statement>& stmt) {
  return query_one<Job>(conn, stmt, [](const sql::Row& r) { return sql::read_archived_job(r); });
}

void refresh_statistics(sql::Connection& conn) {
  const std::string_view table = sql::schema::jobs::table.name();
  sql::SqliteConnection* sqlite = conn.sqlite();
  // A null sqlite() is taken to mean a PostgreSQL connection, which is why postgres() is
  // dereferenced without a test.
  Result<bool> refreshed = sqlite != nullptr ? sql::refresh_planner_statistics(*sqlite, table)
                                             : sql::refresh_planner_statistics(*conn.postgres(), table);
  if (!refreshed.ok()) {
    KORVEL_LOG_WARN("korvel_core::storage::sql_common", "planner statistics not refreshed: {}",
                    refreshed.error().to_string());
  }
}

int64_t new_epoch() {
  // Each thread seeds its own generator on its first call, so drawing a number needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The shift clears the top bit before the cast, so the epoch is never negative.
  return static_cast<int64_t>(rng() >> 1);
}

}  // namespace korvel::sql_common
