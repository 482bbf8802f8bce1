// Running rendered statements on one SQLite connection, and the immediate-transaction frame that
// the job operations share.
//
// Every helper takes the statement as the `Result` its family function returned, so a failed
// build passes through as the operation's error. A statement with a fixed text is prepared from
// the connection's cache; one whose text depends on its values (id lists) is prepared once. The
// prepared statement never outlives the helper call, so no read is left open across a COMMIT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/builder/template.h"
#include "core/sql/sqlite.h"
#include "core/sql/sqlite_pool.h"
#include "core/sql/statements/job_row.h"

namespace korvel::sqlite::exec {

// Prepares `s` on `conn` and binds its values.
Result<sql::SqliteStatement> prepare(sql::SqliteConnection& conn, const sql::Statement& s);

// Runs a statement to its end, discarding rows; returns the number of rows it changed.
Result<int64_t> run(sql::SqliteConnection& conn, Result<sql::Statement> s);

// The rows of a jobs select read into `Job` records with the given select list.
Result<std::vector<Job>> jobs(sql::SqliteConnection& conn, Result<sql::Statement> s, sql::JobRowList list);
// The first row of a jobs select, or nothing when it returned none.
Result<std::optional<Job>> job(sql::SqliteConnection& conn, Result<sql::Statement> s, sql::JobRowList list);
// The first row of an archived-jobs select by id (full list), or nothing.
Result<std::optional<Job>> archived_job(sql::SqliteConnection& conn, Result<sql::Statement> s);
// The first column of the first row as a 64-bit integer (COUNT(*) reads); a select that returns no
// row is a storage error.
Result<int64_t> count(sql::SqliteConnection& conn, Result<sql::Statement> s);
// The first column of every row as text.
Result<std::vector<std::string>> texts(sql::SqliteConnection& conn, Result<sql::Statement> s);

// Runs `body(conn)` inside "BEGIN IMMEDIATE" ... "COMMIT". A failing body (or a domain error it
// returns) rolls the transaction back and is returned unchanged, unless the ROLLBACK itself fails
// on a transaction SQLite still holds open; a failing BEGIN or COMMIT is returned as it is.
template <class F>
auto immediate(sql::SqliteConnection& conn, F&& body) -> decltype(body(conn)) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteTransaction txn,
                          sql::SqliteTransaction::begin(conn, sql::SqliteTxnKind::Immediate));
  auto out = body(conn);
  if (!out.ok()) return txn.abort(std::move(out).error());
  KORVEL_TRY(txn.commit());
  return out;
}

// Checks one connection out of the pool (a failure is `CoreError::Pool`).
inline Result<sql::SqlitePooled> checkout(sql::SqlitePool& pool) { return pool.get(); }

// 64 random bits of the calling thread's generator shifted right by one: 0 to 2^63 - 1.
int64_t new_epoch();

}  // namespace korvel::sqlite::exec
