// What every SQLite storage operation shares: opening the handle, one pooled connection per
// operation, running rendered statements and reading their rows, and immediate transactions.
//
// Conventions of the operations in core/storage/sqlite/:
// - An operation checks out exactly one connection (`checkout`, CoreError::pool after the pool's
//   30 s wait) and gives it back when it ends; it never holds two. One that builds on another
//   operation runs that one first, with its own checkout.
// - An operation that reads before it writes, or writes several statements that stand or fall
//   together, runs them in `in_transaction(conn, Immediate, body)`: "BEGIN IMMEDIATE" takes the
//   write lock at once (a competing writer waits up to the 5000 ms busy timeout, then fails with
//   "database is locked"). A body that fails, or returns a domain error to undo its work, is
//   rolled back and its error reported.
// - Every failure of the SQL layer is CoreError::storage with SQLite's own message.
// - Time is read once per operation (clock::now_ms) before its statements.
// - `execute` and the query helpers take a statement as the `Result` its family function
//   returned, so a failed build passes through as the operation's error; the statement they
//   prepare never outlives the call, so no read is left open across a COMMIT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/builder/template.h"
#include "core/sql/sqlite.h"
#include "core/sql/sqlite_pool.h"
#include "core/sql/statements/job_row.h"
#include "core/sql/statements/row_read.h"
#include "core/storage/handle.h"

namespace korvel::sqlite {

// Opens the pool over `db_path` (8 connections, each with the four PRAGMAs, all open before this
// returns, at most 30 s), makes the quota cache and the wake parts, and applies pending migrations
// when `auto_migrate` is set (the report is dropped). Fails with CoreError::pool ("timed out
// waiting for connection" and the last failure), or with the migration's error, in which case the
// pool is closed again.
Result<storage::SqliteBackend> open_pool(std::string db_path, bool auto_migrate);

// One connection of the pool; CoreError::pool when none comes within the pool's timeout.
Result<sql::SqlitePooled> checkout(sql::SqlitePool& pool);

// Prepares a rendered statement on the connection and binds its values. A statement whose text is
// its template's one fixed text, or a short text that depends on its values (optional columns),
// comes from the connection's statement cache; a long one (id lists, batch rows) is prepared for
// this use alone.
Result<sql::SqliteStatement> prepare(sql::SqliteConnection& conn, const sql::Statement& stmt);

// Runs a statement to its end; the number of rows it changed.
Result<int64_t> execute(sql::SqliteConnection& conn, const sql::Statement& stmt);
Result<int64_t> execute(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt);

namespace frame_detail {

// `read` applied to the current row of `st`: as an sql::SqliteRow, or as the statement itself for
// the statement-family readers that take one.
template <class Read>
decltype(auto) read_current(Read& read, const sql::SqliteStatement& st) {
  if constexpr (std::is_invocable_v<Read&, const sql::SqliteRow&>) {
    return read(sql::SqliteRow(st));
  } else {
    return read(st);
  }
}

}  // namespace frame_detail

// The rows of a query, each turned into a T by `read`: `read(const sql::SqliteRow&)` or
// `read(const sql::SqliteStatement&)`, returning Result<T>. The first failing read is returned.
template <class T, class Read>
Result<std::vector<T>> query_all(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt, Read read) {
  if (!stmt.ok()) return stmt.error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *stmt));
  std::vector<T> out;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    KORVEL_ASSIGN_OR_RETURN(T value, frame_detail::read_current(read, st));
    out.push_back(std::move(value));
  }
}

// The first row of a query read as in query_all, or nothing when it returns none.
template <class T, class Read>
Result<std::optional<T>> query_one(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt, Read read) {
  if (!stmt.ok()) return stmt.error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *stmt));
  KORVEL_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<T>();
  KORVEL_ASSIGN_OR_RETURN(T value, frame_detail::read_current(read, st));
  return std::optional<T>(std::move(value));
}

// The rows of a `jobs` select read with its select list.
Result<std::vector<Job>> query_jobs(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt,
                                    sql::JobRowList list);
// The first row of a `jobs` select, or nothing.
Result<std::optional<Job>> query_job(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt,
                                     sql::JobRowList list);
// The first row of an `archived_jobs` select with the full list, or nothing.
Result<std::optional<Job>> query_archived_job(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt);
// The first column of the first row as a 64-bit integer (COUNT(*) reads); a select that returns no
// row is a storage error ("query returned no rows").
Result<int64_t> query_count(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt);
// The first column of every row as text (id and name lists).
Result<std::vector<std::string>> query_texts(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt);

// Runs `body()` (returning a Result) inside a transaction of `kind` on `conn`, or inside a
// savepoint when `conn` is already in a transaction. A successful body is committed and its value
// returned; a failed COMMIT is returned as its storage error (the transaction is rolled back). A
// body that returns an error (a failed statement, or a domain error it chose to abort with) is
// rolled back and that error returned, unless the ROLLBACK itself fails, whose error is returned
// instead.
template <class F>
auto in_transaction(sql::SqliteConnection& conn, sql::SqliteTxnKind kind, F&& body) -> decltype(body()) {
  auto txn = sql::SqliteTransaction::begin(conn, kind);
  if (!txn.ok()) return std::move(txn).error();
  auto result = body();
  if (!result.ok()) return txn->abort(std::move(result).error());
  Status committed = txn->commit();
  if (!committed.ok()) return txn->abort(std::move(committed).error());
  return result;
}

// A fresh execution-claim epoch: 64 random bits of the calling thread's generator shifted right by
// one, so 0 to 2^63 - 1.
int64_t new_epoch();

}  // namespace korvel::sqlite
