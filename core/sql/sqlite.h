// The SQLite access layer: one connection, its prepared statements and transactions.
//
// Every failure is a `CoreError::storage` made by `sqlite_error` (database errors, classified by
// SQLite's extended result code) or `sqlite_layer_error` (failures of this layer). A connection is
// used by one thread at a time; statements and transactions borrow their connection and must not
// outlive it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/sql/builder/bind.h"

namespace korvel::sql {

// The storage error for result code `rc` of a call on `db` (message from `sqlite3_errmsg`).
CoreError sqlite_error(sqlite3* db, int rc);
// A storage error raised by the access layer itself rather than by SQLite.
CoreError sqlite_layer_error(std::string message);

struct SqliteStmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteStmtPtr = std::unique_ptr<sqlite3_stmt, SqliteStmtDeleter>;

class SqliteStatementCache;

// One prepared statement. A statement taken from the connection's cache goes back to it, reset
// and with its bindings cleared, when this object is destroyed; `key_hash` is the hash of `key`
// the cache files it under.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, SqliteStmtPtr stmt, SqliteStatementCache* cache, std::string key,
                  size_t key_hash = 0);
  SqliteStatement(SqliteStatement&&) noexcept = default;
  SqliteStatement& operator=(SqliteStatement&&) noexcept = default;
  ~SqliteStatement();

  // Binds one value at a 1-based position. Lists cannot be bound on SQLite.
  Status bind(int index, const BindValue& value);
  // Binds the values at positions 1..n.
  Status bind_all(std::span<const BindValue> values);
  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, discarding rows; returns the number of rows an INSERT, UPDATE or DELETE changed.
  Result<int64_t> run();
  // Resets the statement so that it can run again (bindings are kept).
  void reset();

  // Column reads of the current row, 0-based. SQLite converts between storage classes; a NULL reads
  // as 0, 0.0, false, an empty text or empty bytes.
  int column_count() const;
  bool is_null(int col) const;
  // Whether the column holds an integer (not a real, a text, a blob or NULL).
  bool is_integer(int col) const;
  int32_t read_i32(int col) const;
  int64_t read_i64(int col) const;
  double read_double(int col) const;
  bool read_bool(int col) const;  // any non-zero integer is true
  std::string read_text(int col) const;
  Bytes read_bytes(int col) const;
  std::optional<int32_t> read_opt_i32(int col) const;
  std::optional<int64_t> read_opt_i64(int col) const;
  std::optional<double> read_opt_double(int col) const;
  std::optional<bool> read_opt_bool(int col) const;
  std::optional<std::string> read_opt_text(int col) const;
  std::optional<Bytes> read_opt_bytes(int col) const;

  sqlite3_stmt* raw() const { return stmt_.get(); }

 private:
  sqlite3* db_;
  SqliteStmtPtr stmt_;
  SqliteStatementCache* cache_;  // null for a one-off statement
  std::string key_;
  size_t key_hash_;
};

struct SqliteDbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDbPtr = std::unique_ptr<sqlite3, SqliteDbDeleter>;

class SqliteConnection;

// One write transaction on a gate's writer that two holders of the turn share, one after the other
// (see `SqliteTransaction::begin`): the second runs its writes in a savepoint of it and commits both
// at once. Both holders' transactions end with that commit's outcome.
struct SharedCommit {
  std::mutex mu;
  std::condition_variable settled;
  std::optional<Status> outcome;  // guarded by mu: set once, when the transaction ended
};

// The turn at writing that the connections of one pool share (see share_writer_gate): a lock with a
// bounded wait, built on a mutex and a condition variable so that thread checkers see every turn.
//
// The gate may also keep a writer: one connection of its own on which every write transaction of
// the turn's holder runs (see `seat_writer`). Its page cache then stays valid from one write
// transaction to the next, where a pooled connection finds the database changed by another and
// reads every page it touches again.
class WriterGate {
 public:
  WriterGate();
  ~WriterGate();
  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  // Keeps `writer` for the write transactions of the turn's holders. Call before the gate is shared.
  void seat_writer(SqliteConnection writer);
  // For the holder of the turn: swaps `conn`'s database handle and statements with the writer's;
  // whether a writer was there to swap with. `release_writer` swaps them back; a writer left inside
  // a transaction it cannot roll back is closed instead of kept.
  bool take_writer(SqliteConnection& conn);
  void release_writer(SqliteConnection& conn);

  // Takes the turn as try_lock_for does, counted while it waits as a holder that would join the
  // transaction of the holder before it.
  bool try_lock_joining_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    ++joiners_waiting_;
    const bool taken = free_.wait_for(lock, wait, [this] { return !held_; });
    --joiners_waiting_;
    if (taken) held_ = true;
    return taken;
  }
  // For the holder of the turn: the open transaction the holder before it left on the writer, taken
  // off the gate (null when there is none).
  std::shared_ptr<SharedCommit> take_lent() {
    std::lock_guard lock(mu_);
    return std::move(lent_);
  }
  // For the holder of the turn whose transaction runs on the writer swapped into `conn`: when a
  // holder that would join it waits for the turn, swaps the writer back out of `conn` with the
  // transaction still open and leaves that to the next holder; whether it did.
  bool lend(SqliteConnection& conn, const std::shared_ptr<SharedCommit>& txn);
  // For the holder of the turn: commits a transaction lent to it that it does not join.
  void commit_lent(const std::shared_ptr<SharedCommit>& txn);
  // Whether a write that would join waits for the turn.
  bool joiner_waiting() {
    std::lock_guard lock(mu_);
    return joiners_waiting_ > 0;
  }

  // Takes the turn, waiting at most `wait`; whether it was taken.
  bool try_lock_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!free_.wait_for(lock, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  bool try_lock() { return try_lock_for(std::chrono::milliseconds(0)); }
  void lock() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;  // guards held_, joiners_waiting_ and lent_
  std::condition_variable free_;
  bool held_ = false;
  int joiners_waiting_ = 0;
  std::shared_ptr<SharedCommit> lent_;  // left open on the writer for the next holder
  // Used only by the holder of the turn; null when the gate keeps no writer.
  std::unique_ptr<SqliteConnection> writer_;
};

class SqliteConnection {
 public:
  // Opens the database read-write, creating the file when it is missing (no directory is made),
  // in serialized threading mode, with URI file names; a leading "sqlite://" becomes "file:".
  static Result<SqliteConnection> open(std::string_view path);

  SqliteConnection(SqliteConnection&&) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) noexcept;
  ~SqliteConnection();

  // Runs SQL text without parameters, statement after statement, discarding any rows.
  Status execute(std::string_view sql);
  // Runs one statement without parameters through the statement cache.
  Status execute_cached(std::string_view sql);
  // Prepares a statement used once.
  Result<SqliteStatement> prepare(std::string_view sql);
  // Takes the statement for this text from the connection's cache, preparing it on first use.
  Result<SqliteStatement> prepare_cached(std::string_view sql);
  // Runs a query and returns its first column, one text per row, in row order.
  Result<std::vector<std::string>> query_texts(std::string_view sql);

  // Makes this connection's write transactions ("BEGIN IMMEDIATE" / "BEGIN EXCLUSIVE") take
  // `gate` first, for at most `wait`; connections of one process that share a gate hand the
  // database's write lock to each other as soon as it is free, instead of polling for it in
  // SQLite's busy handler, whose sleeps last milliseconds. A gate not taken in time is passed by
  // (the busy handler then decides). Writes outside such transactions do not take the gate.
  //
  // The wait for the turn counts against the connection's busy timeout (as set when the gate is
  // shared): a write that waited for its turn leaves SQLite's busy handler only what is left of it,
  // so it waits one busy timeout in all, at the gate and for the lock, as a connection without a
  // gate does. Without that, a write queued behind a turn spent waiting for a lock another process
  // holds would wait that long at the gate and then a whole busy timeout of its own again.
  void share_writer_gate(std::shared_ptr<WriterGate> gate, std::chrono::milliseconds wait);

  // Whether a transaction is open on the connection.
  bool in_transaction() const;
  // Exchanges database handles and statement caches with `other` (the gate's writer seat).
  void swap_handle(SqliteConnection& other) noexcept;
  sqlite3* raw() const { return db_.get(); }
  // A fresh savepoint name, unique on this connection.
  std::string next_savepoint_name();

 private:
  explicit SqliteConnection(SqliteDbPtr db);
  // Shortens the busy timeout of the handle in use by `waited` (the wait for the write's turn);
  // whether it changed it. `restore_busy_timeout` sets it back.
  bool shorten_busy_timeout(std::chrono::milliseconds waited);
  void restore_busy_timeout();

  SqliteDbPtr db_;
  // Destroyed before `db_`, which they hold statements of.
  std::unique_ptr<SqliteStatementCache> cache_;
  // Shared with the other connections of its pool; guards nothing but the turn to write.
  std::shared_ptr<WriterGate> writer_gate_;
  std::chrono::milliseconds gate_wait_{0};
  std::chrono::milliseconds busy_timeout_{0};  // the busy timeout when the gate was shared
  uint64_t savepoints_ = 0;

  friend class SqliteTransaction;
  friend class SqliteWriteTurn;
};

// The writer gate (see `share_writer_gate`), held while one write statement runs outside a
// transaction, such as a heartbeat's UPDATE. Without it such a statement would wait for the write
// lock in SQLite's busy handler alone, polling at growing intervals while the pool's write
// transactions hand the lock to each other through the gate as soon as it is free: under a steady
// stream of claims and completions its busy timeout could run out with no transaction holding the
// lock for long. Holds nothing for a read-only statement, inside a transaction, on a connection
// without a gate, or on a thread that already holds the gate; a gate not taken in time is passed
// by, as for a write transaction. The wait for the turn counts against the statement's busy
// timeout, as for a write transaction.
class SqliteWriteTurn {
 public:
  SqliteWriteTurn(SqliteConnection& conn, const SqliteStatement& stmt);
  ~SqliteWriteTurn();
  SqliteWriteTurn(const SqliteWriteTurn&) = delete;
  SqliteWriteTurn& operator=(const SqliteWriteTurn&) = delete;

 private:
  std::unique_lock<WriterGate> turn_;
  SqliteConnection* shortened_ = nullptr;  // the connection whose busy timeout the turn shortened
};

enum class SqliteTxnKind : uint8_t { Deferred, Immediate, Exclusive };

// A transaction on one connection: "BEGIN" (or "BEGIN IMMEDIATE" / "BEGIN EXCLUSIVE"), or a
// savepoint when the connection is already inside a transaction. Destroyed while still open it
// rolls back and ignores the outcome.
class SqliteTransaction {
 public:
  // Two writes that follow each other closely may share one commit (write transactions outside any
  // other, on a connection seated at its gate's writer): one that can wait for its commit (`Lend`)
  // leaves its transaction open at its commit when a write that would join it (`Join`) waits for
  // the turn; that one runs its writes in a savepoint of it and commits both. The lender's commit
  // returns once that commit is done, with its outcome; a rollback of the joiner undoes its own
  // writes alone, and commits the lender's.
  enum class Sharing : uint8_t { None, Lend, Join };
  static Result<SqliteTransaction> begin(SqliteConnection& conn, SqliteTxnKind kind = SqliteTxnKind::Deferred,
                                         Sharing sharing = Sharing::None);

  SqliteTransaction(SqliteTransaction&& o) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  ~SqliteTransaction();

  Status commit();
  Status rollback();
  // Rolls back after `cause` and returns the error to report: `cause` when the rollback succeeded
  // or SQLite had already ended the transaction itself, the rollback's own failure otherwise.
  CoreError abort(CoreError cause);

 private:
  SqliteTransaction(SqliteConnection& conn, std::string savepoint, std::unique_lock<WriterGate> turn);
  // Marks the transaction finished and gives up the writer gate.
  void finish();
  // A lender's end once its writes are in: left to a joiner when one waits (then waits for the
  // commit that ends it), else committed here.
  Status lend_or_commit();
  // Commits the shared transaction (rolled back when the commit fails) and tells its lender.
  Status commit_shared();

  SqliteConnection* conn_;
  std::string savepoint_;  // empty for a top-level transaction
  std::unique_lock<WriterGate> turn_;  // the writer gate, held by a write transaction
  bool seated_ = false;  // runs on the gate's writer, swapped into `conn_` until it finishes
  bool open_ = true;
  std::shared_ptr<SharedCommit> shared_;  // the transaction this one may lend, or joined
  bool joined_ = false;  // a savepoint of a transaction another holder lent
};

}  // namespace korvel::sql
