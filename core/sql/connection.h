// One interface over the two SQL libraries, so that a storage operation whose statements render in
// both dialects is written once.
//
// `Connection` borrows one connection of either library; `Row` is the current row of a query on
// it, with the typed reads of row_read.h; `Transaction` is a transaction (or savepoint) on it;
// `SqlPool` is either library's pool and `PooledConnection` one connection checked out of it.
// Native error codes never leave the library layers (sqlite.cc, postgres.cc); every failure here
// is the `CoreError` those layers made.
//
// Thread-safety: as the borrowed connection: one thread at a time. Pools may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/sql/builder/bind.h"
#include "core/sql/builder/template.h"
#include "core/sql/pg_pool.h"
#include "core/sql/postgres.h"
#include "core/sql/sqlite.h"
#include "core/sql/sqlite_pool.h"
#include "core/sql/statements/row_read.h"

namespace korvel::sql {

// How a transaction opens. `Read` is a plain BEGIN on both libraries. `Write` is for a body that
// reads before it writes, or writes several statements that stand or fall together: SQLite takes
// the write lock at once ("BEGIN IMMEDIATE", so a competing writer waits out the busy timeout
// instead of failing its upgrade); PostgreSQL opens a plain BEGIN and relies on row locks.
// `Snapshot` is for a read-only body whose statements must all see one state of the database (a
// listing or count over two tables while jobs move between them): a deferred transaction on SQLite,
// "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" on PostgreSQL, whose default isolation gives
// each statement its own snapshot.
// LendingWrite and JoiningWrite are writes that may share one commit on SQLite, when a joining
// write waits for its turn while a lending one runs (see SqliteTransaction::begin); plain writes
// elsewhere. A lending write's commit may wait for the joiner's writes.
enum class TxnKind : uint8_t { Read, Write, Snapshot, LendingWrite, JoiningWrite };

class Connection {
 public:
  explicit Connection(SqliteConnection& conn) : conn_(&conn) {}
  explicit Connection(PgConnection& conn) : conn_(&conn) {}

  Dialect dialect() const;

  // Runs a statement to its end; the number of rows it changed.
  Result<int64_t> execute(const Statement& stmt);
  Result<int64_t> execute(const Result<Statement>& stmt);
  // Runs SQL text without parameters, statement after statement, discarding any rows.
  Status execute_text(std::string_view sql);
  // Calls `on_row` for each row of the query, in order, stopping at the first error it returns.
  // With `first_only` only the first row is read.
  Status each_row(const Statement& stmt, const std::function<Status(const Row&)>& on_row, bool first_only = false);
  // Calls `on_row` for each row of the query, in order, while it returns true; on SQLite the rows
  // after the one it stops at are not read.
  Status each_row_while(const Statement& stmt, const std::function<Result<bool>(const Row&)>& on_row);

  bool in_transaction() const;
  // The native connection, for the few places that are one library's by nature (PRAGMAs, migrations).
  SqliteConnection* sqlite() const;
  PgConnection* postgres() const;

 private:
  std::variant<SqliteConnection*, PgConnection*> conn_;
};

// A transaction on one connection, or a savepoint when the connection is already inside one.
// Destroyed while still open it rolls back and ignores the outcome.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, TxnKind kind);

  Status commit();
  // Rolls back after `cause` and returns the error to report: `cause` when the rollback succeeded
  // or the library had already ended the transaction itself, the rollback's own failure otherwise.
  CoreError abort(CoreError cause);

 private:
  explicit Transaction(std::variant<SqliteTransaction, PgTransaction> txn) : txn_(std::move(txn)) {}
  std::variant<SqliteTransaction, PgTransaction> txn_;
};

// Runs `body()` (returning a Result) inside a transaction of `kind` on `conn` (a savepoint when one
// is already open). A successful body is committed and its value returned; a failed COMMIT is
// returned as its error. A body that returns an error (a failed statement, or a domain error it
// chose to abort with) is rolled back and that error returned, unless the ROLLBACK itself fails,
// whose error is returned instead.
template <class F>
auto in_transaction(Connection& conn, TxnKind kind, F&& body) -> decltype(body()) {
  auto txn = Transaction::begin(conn, kind);
  if (!txn.ok()) return std::move(txn).error();
  auto result = body();
  if (!result.ok()) return txn->abort(std::move(result).error());
  Status committed = txn->commit();
  if (!committed.ok()) return txn->abort(std::move(committed).error());
  return result;
}

// The rows of a query, each turned into a T by `read(const Row&)` returning Result<T>. The first
// failing read is returned.
template <class T, class Read>
Result<std::vector<T>> query_all(Connection& conn, const Result<Statement>& stmt, Read read) {
  if (!stmt.ok()) return stmt.error();
  std::vector<T> out;
  KORVEL_TRY(conn.each_row(*stmt, [&](const Row& row) -> Status {
    KORVEL_ASSIGN_OR_RETURN(T value, read(row));
    out.push_back(std::move(value));
    return {};
  }));
  return out;
}

// The first row of a query read as in query_all, or nothing when it returns none.
template <class T, class Read>
Result<std::optional<T>> query_one(Connection& conn, const Result<Statement>& stmt, Read read) {
  if (!stmt.ok()) return stmt.error();
  std::optional<T> out;
  KORVEL_TRY(conn.each_row(
      *stmt,
      [&](const Row& row) -> Status {
        KORVEL_ASSIGN_OR_RETURN(T value, read(row));
        out.emplace(std::move(value));
        return {};
      },
      true));
  return out;
}

// The first column of the first row as a 64-bit integer (COUNT(*) reads); a select that returns no
// row is a storage error ("query returned no rows").
Result<int64_t> query_count(Connection& conn, const Result<Statement>& stmt);
// The first column of every row as text (id and name lists).
Result<std::vector<std::string>> query_texts(Connection& conn, const Result<Statement>& stmt);

// One connection checked out of an SqlPool; gives it back when destroyed.
class PooledConnection {
 public:
  explicit PooledConnection(SqlitePooled c);
  explicit PooledConnection(PgPooled c);
  PooledConnection(PooledConnection&& o) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }
  Dialect dialect() const { return conn_.dialect(); }

 private:
  std::variant<SqlitePooled, PgPooled> pooled_;
  Connection conn_;
};

// Either library's pool, shared: copies refer to the same pool.
class SqlPool {
 public:
  explicit SqlPool(std::shared_ptr<SqlitePool> pool) : pool_(std::move(pool)) {}
  explicit SqlPool(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}
  // A PostgreSQL pool whose checkouts put `schema` alone on the search path (PgConnection::use_schema).
  SqlPool(std::shared_ptr<PgPool> pool, std::string schema) : pool_(std::move(pool)), schema_(std::move(schema)) {}

  Dialect dialect() const;
  // One connection; CoreError::pool when none comes within the pool's timeout, CoreError::storage
  // when setting the schema's search path fails (the connection goes back).
  Result<PooledConnection> checkout() const;
  // Stops the pool's upkeep and closes its idle connections (see Pool::stop).
  void stop() const;

  // The native pool, or null when the pool is the other library's.
  const std::shared_ptr<SqlitePool>* sqlite() const { return std::get_if<std::shared_ptr<SqlitePool>>(&pool_); }
  const std::shared_ptr<PgPool>* postgres() const { return std::get_if<std::shared_ptr<PgPool>>(&pool_); }

 private:
  std::variant<std::shared_ptr<SqlitePool>, std::shared_ptr<PgPool>> pool_;
  std::optional<std::string> schema_;  // PostgreSQL only
};

}  // namespace korvel::sql
