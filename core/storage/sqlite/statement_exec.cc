/*
 * Each helper takes a rendered statement down one path: a failed build returns before the
 * connection is touched, `prepare` compiles and binds the text, and stepping yields rows that are
 * converted one at a time. The first error at any stage ends the call, so a caller gets a whole
 * result or an error, never part of a list.
 */
#include "core/storage/sqlite/statement_exec.h"

#include <random>

#include "core/sql/statements/archive.h"
#include "core/sql/statements/row_read.h"

namespace korvel::sqlite::exec {

Result<sql::SqliteStatement> prepare(sql::SqliteConnection& conn, const sql::Statement& s) {
  Result<sql::SqliteStatement> st = s.fixed_text() ? conn.prepare_cached(s.text()) : conn.prepare(s.text());
  if (!st.ok()) return st;
  // Binding follows the check above because `st->` needs a prepared statement to act on; a failed
  // bind returns its error, and no caller steps a half-bound statement.
  KORVEL_TRY(st->bind_all(s.binds()));
  return st;
}

Result<int64_t> run(sql::SqliteConnection& conn, Result<sql::Statement> s) {
  if (!s.ok()) return std::move(s).error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *s));
  return st.run();
}

Result<std::vector<Job>> jobs(sql::SqliteConnection& conn, Result<sql::Statement> s, sql::JobRowList list) {
  if (!s.ok()) return std::move(s).error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *s));
  std::vector<Job> out;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(bool has_row, st.step());
    if (!has_row) return out;
    // SQLite's column values last only until the next step, so the row is read into a `Job` before
    // the loop advances.
    KORVEL_ASSIGN_OR_RETURN(Job j, sql::job_from_row(sql::SqliteRow(st), list));
    out.push_back(std::move(j));
  }
}

Result<std::optional<Job>> job(sql::SqliteConnection& conn, Result<sql::Statement> s, sql::JobRowList list) {
  if (!s.ok()) return std::move(s).error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *s));
  // One step is enough: further rows are not read, so with several matches the select's own order
  // decides which job is returned.
  KORVEL_ASSIGN_OR_RETURN(bool has_row, st.step());
  if (!has_row) return std::optional<Job>();
  KORVEL_ASSIGN_OR_RETURN(Job j, sql::job_from_row(sql::SqliteRow(st), list));
  return std::optional<Job>(std::move(j));
}

Result<std::optional<Job>> archived_job(sql::SqliteConnection& conn, Result<sql::Statement> s) {
  if (!s.ok()) return std::move(s).error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *s));
  KORVEL_ASSIGN_OR_RETURN(bool has_row, st.step());
  if (!has_row) return std::optional<Job>();
  KORVEL_ASSIGN_OR_RETURN(Job j, sql::read_archived_job(sql::SqliteRow(st)));
  return std::optional<Job>(std::move(j));
}

Result<int64_t> count(sql::SqliteConnection& conn, Result<sql::Statement> s) {
  if (!s.ok()) return std::move(s).error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *s));
  KORVEL_ASSIGN_OR_RETURN(bool has_row, st.step());
  // COUNT(*) without grouping gives a row even over an empty table (holding 0), so no row means
  // that the select was of another kind.
  if (!has_row) return sql::sqlite_layer_error("query returned no rows");
  return sql::SqliteRow(st).i64(0);
}

Result<std::vector<std::string>> texts(sql::SqliteConnection& conn, Result<sql::Statement> s) {
  if (!s.ok()) return std::move(s).error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *s));
  std::vector<std::string> out;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(bool has_row, st.step());
    if (!has_row) return out;
    KORVEL_ASSIGN_OR_RETURN(std::string t, sql::SqliteRow(st).text(0));
    out.push_back(std::move(t));
  }
}

int64_t new_epoch() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The shift clears the top bit, so the cast cannot turn negative: a draw of 2^64 - 1 becomes
  // 2^63 - 1, where a plain cast would give -1.
  return static_cast<int64_t>(rng() >> 1);
}

}  // namespace korvel::sqlite::exec
