// What every SQLite storage operation shares: opening the handle, one pooled connection per
// operation, running rendered statements, and immediate transactions.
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
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/sql/builder/template.h"
#include "core/sql/sqlite.h"
#include "core/sql/sqlite_pool.h"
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

// Prepares a rendered statement on the connection (through its statement cache) and binds its
// values.
Result<sql::SqliteStatement> prepare(sql::SqliteConnection& conn, const sql::Statement& stmt);

// Runs a statement to its end; the number of rows it changed.
Result<int64_t> execute(sql::SqliteConnection& conn, const sql::Statement& stmt);
Result<int64_t> execute(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt);

// The rows of a query, each turned into a T by `read(const sql::SqliteRow&) -> Result<T>`.
template <class T, class Read>
Result<std::vector<T>> query_all(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt, Read read) {
  if (!stmt.ok()) return stmt.error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *stmt));
  std::vector<T> out;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    KORVEL_ASSIGN_OR_RETURN(T value, read(sql::SqliteRow(st)));
    out.push_back(std::move(value));
  }
}

// The first row of a query, or nothing when it returns none.
template <class T, class Read>
Result<std::optional<T>> query_one(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt, Read read) {
  if (!stmt.ok()) return stmt.error();
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, *stmt));
  KORVEL_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<T>();
  KORVEL_ASSIGN_OR_RETURN(T value, read(sql::SqliteRow(st)));
  return std::optional<T>(std::move(value));
}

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

}  // namespace korvel::sqlite
