/*
 * Prepares, binds and steps SQLite statements, and coordinates write transactions between
 * connections that share a writer gate. A statement from `prepare_cached` returns to its
 * connection's cache when destroyed, so it must not outlive that connection. A write transaction
 * locks the gate, swaps the gate's seated writer handle into its connection and swaps it back
 * before unlocking; without a seated writer it runs on the connection's own handle. A lending
 * transaction may stay open on the writer at commit for a waiting joiner, whose COMMIT then ends
 * both, while the lender blocks until the outcome is set.
 */
#include "core/sql/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::sql {

// Prepared statements of one connection, keyed by their SQL text, the least recently returned
// dropped first beyond kMaxEntries. A statement in use is out of the cache; a second user of the
// same text meanwhile prepares its own copy. A text is hashed once per use, when it is taken: the
// statement carries the hash back.
class SqliteStatementCache {
 public:
  static constexpr size_t kMaxEntries = 256;

  static size_t hash(std::string_view sql) { return std::hash<std::string_view>{}(sql); }

  // The statement for `sql` (whose hash is `h`) and its key, taken out of the cache; a null
  // statement when absent.
  std::pair<std::string, SqliteStmtPtr> take(std::string_view sql, size_t h) {
    auto it = index_.find(Key{sql, h});
    if (it == index_.end()) return {};
    const auto entry = it->second;
    // The index key views `entry->key`, so it is erased before that string is moved from. The list
    // node goes last because `entry` is still read in between.
    index_.erase(it);
    std::pair<std::string, SqliteStmtPtr> out{std::move(entry->key), std::move(entry->stmt)};
    order_.erase(entry);
    return out;
  }

  void give_back(std::string key, size_t h, SqliteStmtPtr stmt) {
    // When two users of one text each had a copy, the first one returned stays and the second is
    // dropped with its owner here.
    if (index_.count(Key{key, h}) != 0) return;
    order_.push_front(Entry{std::move(key), h, std::move(stmt)});
    // The key must view the string inside the list node: a short string's characters live in the
    // string object itself, so a view taken before the move would dangle. List nodes keep their
    // address, so the view and the iterator stay valid while other entries come and go.
    index_.emplace(Key{order_.front().key, h}, order_.begin());
    if (order_.size() > kMaxEntries) {
      // A 257th statement evicts the one at the back; its index key views that node's string, so
      // it is erased first.
      index_.erase(Key{order_.back().key, order_.back().hash});
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string key;
    size_t hash;
    SqliteStmtPtr stmt;
  };
  struct Key {
    std::string_view text;  // a view into an Entry's key
    size_t hash;
    bool operator==(const Key& o) const { return text == o.text; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.hash; }
  };
  std::list<Entry> order_;  // most recently returned first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

namespace {

// The one place SQLite's result codes become kinds. Duplicate and missing columns share the plain
// SQLITE_ERROR code with every other statement error; only SQLite's message tells them apart.
DbErrorKind db_kind_of(int extended, std::string_view message) {
  // The full code is tested before the low byte, because masking loses detail:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, plain SQLITE_BUSY, which would be reported
  // as Busy.
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return DbErrorKind::UniqueViolation;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return DbErrorKind::ForeignKeyViolation;
    case SQLITE_CONSTRAINT_NOTNULL:
      return DbErrorKind::NotNullViolation;
    case SQLITE_CONSTRAINT_CHECK:
      return DbErrorKind::CheckViolation;
    case SQLITE_BUSY_SNAPSHOT:
      // A read transaction whose WAL snapshot went stale cannot become a write transaction:
      // waiting does not help, only running the transaction again.
      return DbErrorKind::SerializationFailure;
    default:
      break;
  }
  // The low byte is the primary code, so an extended code without a case above falls back to its
  // family; a constraint raised by a trigger, for example, ends as Other.
  switch (extended & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return DbErrorKind::Busy;
    case SQLITE_ERROR:
      if (message.find("duplicate column") != std::string_view::npos) return DbErrorKind::DuplicateColumn;
      if (message.find("no such column") != std::string_view::npos) return DbErrorKind::UndefinedColumn;
      return DbErrorKind::Other;
    default:
      return DbErrorKind::Other;
  }
}

// Fetches the text before its length, because sqlite3_column_text may convert the value and
// sqlite3_column_bytes then counts the converted form. The explicit length keeps embedded zero
// bytes. NULL gives an empty string.
std::string column_text(sqlite3_stmt* s, int col) {
  const unsigned char* p = sqlite3_column_text(s, col);
  int n = sqlite3_column_bytes(s, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// NULL and a zero-length blob both give empty bytes, as SQLite returns a null pointer for either;
// `read_opt_bytes` tells them apart.
Bytes column_bytes(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  if (p == nullptr || n <= 0) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

}  // namespace

CoreError sqlite_error(sqlite3* db, int rc) {
  SqlError e;
  e.database = true;
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The recorded code counts only when it shares its primary code with `rc`: for rc 5 a recorded
  // 517 is kept, while a recorded 2067 (low byte 19) gives way to rc itself.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  e.code = std::to_string(extended);
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.db_kind = db_kind_of(extended, e.message);
  return CoreError::storage(std::move(e));
}

CoreError sqlite_layer_error(std::string message) {
  SqlError e;
  e.message = std::move(message);
  return CoreError::storage(std::move(e));
}

// --- SqliteStatement ---------------------------------------------------------------------------

SqliteStatement::SqliteStatement(sqlite3* db, SqliteStmtPtr stmt, SqliteStatementCache* cache, std::string key,
                                 size_t key_hash)
    : db_(db), stmt_(std::move(stmt)), cache_(cache), key_(std::move(key)), key_hash_(key_hash) {}

// Leaves a cached statement ready for its next user: the reset ends a run left half way, which
// could otherwise keep a read transaction open, and clearing the bindings keeps old values out of
// the next run. Without a cache, or once the handle was moved out, there is nothing to return.
SqliteStatement::~SqliteStatement() {
  if (stmt_ == nullptr || cache_ == nullptr) return;
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  cache_->give_back(std::move(key_), key_hash_, std::move(stmt_));
}

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy text and blob content during the call, so
// `value` need not outlive it.
Status SqliteStatement::bind(int index, const BindValue& value) {
  sqlite3_stmt* s = stmt_.get();
  int rc = SQLITE_OK;
  if (value.is_null()) {
    rc = sqlite3_bind_null(s, index);
  } else {
    switch (value.type()) {
      case BindType::Text: {
        const std::string& v = value.as_text();
        rc = sqlite3_bind_text64(s, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case BindType::Int32:
        rc = sqlite3_bind_int(s, index, value.as_i32());
        break;
      case BindType::Int64:
        rc = sqlite3_bind_int64(s, index, value.as_i64());
        break;
      case BindType::Bool:
        rc = sqlite3_bind_int(s, index, value.as_bool() ? 1 : 0);
        break;
      case BindType::Double:
        rc = sqlite3_bind_double(s, index, value.as_f64());
        break;
      case BindType::Blob: {
        const Bytes& v = value.as_blob();
        // Binding a blob from a null pointer stores NULL, and empty `Bytes` may have a null
        // data(); the zero-length zeroblob keeps the value an empty blob.
        rc = v.empty() ? sqlite3_bind_zeroblob(s, index, 0)
                       : sqlite3_bind_blob64(s, index, v.data(), v.size(), SQLITE_TRANSIENT);
        break;
      }
      case BindType::TextList:
      case BindType::Int32List:
        return sqlite_layer_error("a list value cannot be bound on SQLite");
    }
  }
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return {};
}

Status SqliteStatement::bind_all(std::span<const BindValue> values) {
  for (size_t i = 0; i < values.size(); ++i) KORVEL_TRY(bind(static_cast<int>(i) + 1, values[i]));
  return {};
}

Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is read before the reset, which is another call on the same handle. The reset then
  // ends the failed run so that the statement can be used again.
  CoreError e = sqlite_error(db_, rc);
  sqlite3_reset(stmt_.get());
  return e;
}

// Steps past any rows, then returns the handle's change count. SQLite updates that count only for
// INSERT, UPDATE and DELETE, so after another kind of statement it still belongs to an earlier
// one.
Result<int64_t> SqliteStatement::run() {
  for (;;) {
    KORVEL_ASSIGN_OR_RETURN(bool row, step());
    if (!row) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

void SqliteStatement::reset() { sqlite3_reset(stmt_.get()); }

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_.get()); }
// Ask this before reading the column: once a read has converted the value, SQLite leaves the
// reported type undefined. The read_opt_ methods keep to this order.
bool SqliteStatement::is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
bool SqliteStatement::is_integer(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_INTEGER; }
// SQLite converts instead of failing: NULL reads as 0, and a larger integer keeps only its lower
// 32 bits, so 4294967297 reads as 1.
int32_t SqliteStatement::read_i32(int col) const { return sqlite3_column_int(stmt_.get(), col); }
int64_t SqliteStatement::read_i64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
double SqliteStatement::read_double(int col) const { return sqlite3_column_double(stmt_.get(), col); }
bool SqliteStatement::read_bool(int col) const { return sqlite3_column_int64(stmt_.get(), col) != 0; }
std::string SqliteStatement::read_text(int col) const { return column_text(stmt_.get(), col); }
Bytes SqliteStatement::read_bytes(int col) const { return column_bytes(stmt_.get(), col); }

std::optional<int32_t> SqliteStatement::read_opt_i32(int col) const {
  if (is_null(col)) return std::nullopt;
  return read_i32(col);
}
std::optional<int64_t> SqliteStatement::read_opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return read_i64(col);
}
std::optional<double> SqliteStatement::read_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return read_double(col);
}
std::optional<bool> SqliteStatement::read_opt_bool(int col) const {
  if (is_null(col)) return std::nullopt;
  return read_bool(col);
}
std::optional<std::string> SqliteStatement::read_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return read_text(col);
}
std::optional<Bytes> SqliteStatement::read_opt_bytes(int col) const {
  if (is_null(col)) return std::nullopt;
  return read_bytes(col);
}

// --- SqliteConnection --------------------------------------------------------------------------

SqliteConnection::SqliteConnection(SqliteDbPtr db)
    : db_(std::move(db)), cache_(std::make_unique<SqliteStatementCache>()) {}
SqliteConnection::SqliteConnection(SqliteConnection&&) noexcept = default;
SqliteConnection& SqliteConnection::operator=(SqliteConnection&&) noexcept = default;
SqliteConnection::~SqliteConnection() = default;

Result<SqliteConnection> SqliteConnection::open(std::string_view path) {
  std::string name(path);
  constexpr std::string_view kScheme = "sqlite://";
  if (name.rfind(kScheme, 0) == 0) name = "file:" + name.substr(kScheme.size());
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // SQLite usually returns a handle even when opening fails, so it is owned before `rc` is
  // checked; it also carries the error message. It is null only when SQLite could not allocate it.
  SqliteDbPtr db(raw);
  if (rc != SQLITE_OK) {
    if (db == nullptr) return sqlite_error(nullptr, rc);
    return sqlite_error(db.get(), rc);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  return SqliteConnection(std::move(db));
}

// Runs the statements of `sql` in turn, each prepare telling where the next one starts. A failure
// stops there without undoing the statements that ran before it.
Status SqliteConnection::execute(std::string_view sql) {
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) return sqlite_error(db_.get(), rc);
    SqliteStmtPtr stmt(raw);
    cursor = tail;
    if (stmt == nullptr) continue;  // blank text or a comment
    for (;;) {
      rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_ROW) continue;
      if (rc == SQLITE_DONE) break;
      return sqlite_error(db_.get(), rc);
    }
  }
  return {};
}

// Compiles only the first statement: no tail pointer is passed, so text after it goes unnoticed.
// The null cache means the statement is not kept after use.
Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_.get(), rc);
  if (raw == nullptr) return sqlite_layer_error("empty statement");
  return SqliteStatement(db_.get(), SqliteStmtPtr(raw), nullptr, {});
}

Result<SqliteStatement> SqliteConnection::prepare_cached(std::string_view sql) {
  const size_t h = SqliteStatementCache::hash(sql);
  // A hit needs no preparation: ~SqliteStatement reset it and cleared its bindings before giving
  // it back.
  if (auto [key, cached] = cache_->take(sql, h); cached != nullptr) {
    return SqliteStatement(db_.get(), std::move(cached), cache_.get(), std::move(key), h);
  }
  std::string key(sql);
  sqlite3_stmt* raw = nullptr;
  int rc =
      sqlite3_prepare_v3(db_.get(), key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_.get(), rc);
  if (raw == nullptr) return sqlite_layer_error("empty statement");
  return SqliteStatement(db_.get(), SqliteStmtPtr(raw), cache_.get(), std::move(key), h);
}

Status SqliteConnection::execute_cached(std::string_view sql) {
  KORVEL_ASSIGN_OR_RETURN(SqliteStatement stmt, prepare_cached(sql));
  KORVEL_TRY(stmt.run());
  return {};
}

Result<std::vector<std::string>> SqliteConnection::query_texts(std::string_view sql) {
  KORVEL_ASSIGN_OR_RETURN(SqliteStatement stmt, prepare(sql));
  std::vector<std::string> out;
  for (;;) {
    KORVEL_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    out.push_back(stmt.read_text(0));
  }
  return out;
}

void SqliteConnection::share_writer_gate(std::shared_ptr<WriterGate> gate, std::chrono::milliseconds wait) {
  writer_gate_ = std::move(gate);
  gate_wait_ = wait;
  // Reads the configured timeout once, as the base for `shorten_busy_timeout` and
  // `restore_busy_timeout`, so it has to be set before this call. If the read fails the base is 0
  // and shortening does nothing.
  Result<std::vector<std::string>> busy = query_texts("PRAGMA busy_timeout");
  busy_timeout_ = std::chrono::milliseconds(busy.ok() && busy->size() == 1 ? std::atoll(busy->front().c_str()) : 0);
}

// Charges time spent waiting at the gate against the busy timeout, so a write does not wait the
// full time twice: with 5000 ms configured and 1200 ms waited, SQLite gets 3800 ms. A longer wait
// than the timeout leaves 0, and SQLite then fails at once on a held lock. True means the caller
// has to restore the timeout.
bool SqliteConnection::shorten_busy_timeout(std::chrono::milliseconds waited) {
  if (waited.count() <= 0 || busy_timeout_.count() <= 0) return false;
  sqlite3_busy_timeout(db_.get(), static_cast<int>(std::max(busy_timeout_ - waited, std::chrono::milliseconds(0)).count()));
  return true;
}

void SqliteConnection::restore_busy_timeout() { sqlite3_busy_timeout(db_.get(), static_cast<int>(busy_timeout_.count())); }

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

// Handle and cache move together because cached statements belong to the handle that compiled
// them. The gate, the timeouts and the savepoint counter stay with each connection object.
void SqliteConnection::swap_handle(SqliteConnection& other) noexcept {
  std::swap(db_, other.db_);
  std::swap(cache_, other.cache_);
}

// --- WriterGate --------------------------------------------------------------------------------

WriterGate::WriterGate() = default;
WriterGate::~WriterGate() = default;

void WriterGate::seat_writer(SqliteConnection writer) { writer_ = std::make_unique<SqliteConnection>(std::move(writer)); }

// Call with the gate held. The swap is undone by a second one in `release_writer` or `lend`; on
// false the caller stays on its own handle.
bool WriterGate::take_writer(SqliteConnection& conn) {
  if (writer_ == nullptr) return false;
  conn.swap_handle(*writer_);
  return true;
}

void WriterGate::release_writer(SqliteConnection& conn) {
  conn.swap_handle(*writer_);
  // The next holder must find the writer outside a transaction. A writer that cannot be rolled
  // back is closed, and `take_writer` returns false until another is seated.
  if (writer_->in_transaction() && (!writer_->execute("ROLLBACK").ok() || writer_->in_transaction())) writer_.reset();
}

namespace {

void settle(SharedCommit& txn, Status outcome) {
  {
    // Storing the outcome under the mutex keeps a lender from missing it between checking and
    // going to sleep.
    std::lock_guard lock(txn.mu);
    txn.outcome = std::move(outcome);
  }
  txn.settled.notify_all();
}

// Ends a shared transaction on the handle it runs on: commits it, or rolls it back when the commit
// fails (or it is no longer open), and tells its lender the outcome.
Status end_shared(SqliteConnection& writer, SharedCommit& txn) {
  Status committed = writer.in_transaction()
                         ? writer.execute_cached("COMMIT")
                         : Status(sqlite_layer_error("the shared write transaction ended before its commit"));
  if (!committed.ok() && writer.in_transaction()) (void)writer.execute("ROLLBACK");
  settle(txn, committed);
  return committed;
}

}  // namespace

// With no joiner waiting, false makes the caller commit for itself. Otherwise `conn` gets its own
// handle back, and the writer stays with the gate, its transaction still open.
bool WriterGate::lend(SqliteConnection& conn, const std::shared_ptr<SharedCommit>& txn) {
  std::lock_guard lock(mu_);
  if (joiners_waiting_ == 0 || writer_ == nullptr) return false;
  conn.swap_handle(*writer_);
  lent_ = txn;
  return true;
}

void WriterGate::commit_lent(const std::shared_ptr<SharedCommit>& txn) {
  if (writer_ == nullptr) {
    settle(*txn, sqlite_layer_error("the shared write transaction was lost before its commit"));
    return;
  }
  (void)end_shared(*writer_, *txn);
  if (writer_->in_transaction()) writer_.reset();  // a writer it could not roll back is closed
}

std::string SqliteConnection::next_savepoint_name() { return fmt::format("korvel_sp_{}", ++savepoints_); }

// --- SqliteTransaction -------------------------------------------------------------------------

namespace {

// The writer gates this thread holds: a thread that already holds a gate (a write transaction on
// another connection of the same pool) passes it by instead of locking it a second time.
thread_local std::vector<const WriterGate*> gates_held_here;

// Call on the thread that took the gate, since the list is per thread; elsewhere the entry is not
// found, and the first thread would keep passing the gate by.
void note_gate_released(const WriterGate* gate) {
  auto it = std::find(gates_held_here.begin(), gates_held_here.end(), gate);
  if (it != gates_held_here.end()) gates_held_here.erase(it);
}

// A write's turn at its connection's writer gate (unheld when it has none or passed it by), how
// long the write waited for it, and the shared transaction it joins.
struct WriteTurn {
  std::unique_lock<WriterGate> lock;
  std::chrono::milliseconds waited{0};
  std::shared_ptr<SharedCommit> joined;
};

// Takes `conn`'s writer gate for a write of this thread, unless it holds it already: at most the
// connection's gate wait, and not at all without a gate (the lock is then left unheld).
WriteTurn take_write_turn(const std::shared_ptr<WriterGate>& gate, std::chrono::milliseconds wait,
                          bool join = false) {
  WriteTurn turn;
  if (gate == nullptr || std::find(gates_held_here.begin(), gates_held_here.end(), gate.get()) != gates_held_here.end()) {
    return turn;
  }
  turn.lock = std::unique_lock<WriterGate>(*gate, std::defer_lock);
  // A free gate is taken without timing, so `waited` stays 0 and the busy timeout is left alone.
  if (!turn.lock.try_lock()) {
    const auto began = std::chrono::steady_clock::now();
    if (join) {
      if (gate->try_lock_joining_for(wait)) turn.lock = std::unique_lock<WriterGate>(*gate, std::adopt_lock);
    } else {
      (void)turn.lock.try_lock_for(wait);
    }
    turn.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // When the wait runs out, the write goes ahead without the gate and depends on SQLite's own
    // lock for what remains of the busy timeout.
    if (!turn.lock.owns_lock()) return turn;
  }
  gates_held_here.push_back(gate.get());
  // A transaction the holder before left open is joined, or committed before this write begins.
  if (std::shared_ptr<SharedCommit> lent = gate->take_lent()) {
    if (join) {
      turn.joined = std::move(lent);
    } else {
      gate->commit_lent(lent);
    }
  }
  return turn;
}

// A holder that left its transaction open waits for the commit that ends it. Should the joiner it
// was left for not come (its wait for the turn ran out meanwhile), the transaction is committed here
// once the turn is free.
Status wait_for_commit(WriterGate& gate, SharedCommit& txn) {
  constexpr std::chrono::milliseconds kLook{20};
  std::unique_lock lock(txn.mu);
  while (!txn.settled.wait_for(lock, kLook, [&] { return txn.outcome.has_value(); })) {
    // `commit_lent` settles through this same mutex, so holding it here would block the thread on
    // itself. The transaction found may be another lender's; the loop runs until this one is
    // settled.
    lock.unlock();
    if (gate.try_lock()) {
      if (std::shared_ptr<SharedCommit> lent = gate.take_lent()) gate.commit_lent(lent);
      gate.unlock();
    }
    lock.lock();
  }
  return *txn.outcome;
}

}  // namespace

// Takes no turn inside a transaction, whose begin already dealt with the gate, nor for a statement
// that does not write to the database.
SqliteWriteTurn::SqliteWriteTurn(SqliteConnection& conn, const SqliteStatement& stmt) {
  if (conn.in_transaction() || sqlite3_stmt_readonly(stmt.raw()) != 0) return;
  WriteTurn turn = take_write_turn(conn.writer_gate_, conn.gate_wait_);
  turn_ = std::move(turn.lock);
  if (conn.shorten_busy_timeout(turn.waited)) shortened_ = &conn;
}

// Runs before the member `turn_` is destroyed, so the timeout is restored and the thread's record
// erased while the gate is still held.
SqliteWriteTurn::~SqliteWriteTurn() {
  if (shortened_ != nullptr) shortened_->restore_busy_timeout();
  if (turn_.owns_lock()) note_gate_released(turn_.mutex());
}

SqliteTransaction::SqliteTransaction(SqliteConnection& conn, std::string savepoint,
                                     std::unique_lock<WriterGate> turn)
    : conn_(&conn), savepoint_(std::move(savepoint)), turn_(std::move(turn)) {}

// The source is left closed and unseated, so its destructor neither rolls back nor returns the
// writer.
SqliteTransaction::SqliteTransaction(SqliteTransaction&& o) noexcept
    : conn_(o.conn_),
      savepoint_(std::move(o.savepoint_)),
      turn_(std::move(o.turn_)),
      seated_(std::exchange(o.seated_, false)),
      open_(std::exchange(o.open_, false)),
      shared_(std::move(o.shared_)),
      joined_(std::exchange(o.joined_, false)) {}

void SqliteTransaction::finish() {
  open_ = false;
  // The writer goes back before the unlock; otherwise the next holder could swap the same handle
  // at the same time.
  if (std::exchange(seated_, false)) turn_.mutex()->release_writer(*conn_);
  if (turn_.owns_lock()) {
    note_gate_released(turn_.mutex());
    turn_.unlock();
  }
}

SqliteTransaction::~SqliteTransaction() {
  if (open_) (void)rollback();
}

Result<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& conn, SqliteTxnKind kind, Sharing sharing) {
  if (conn.in_transaction()) {
    std::string name = conn.next_savepoint_name();
    KORVEL_TRY(conn.execute(fmt::format("SAVEPOINT {}", name)));
    return SqliteTransaction(conn, std::move(name), {});
  }
  const char* text = kind == SqliteTxnKind::Immediate   ? "BEGIN IMMEDIATE"
                     : kind == SqliteTxnKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                        : "BEGIN";
  // A deferred transaction begins without the write lock, so it takes no turn and can neither lend
  // nor join.
  if (kind == SqliteTxnKind::Deferred) sharing = Sharing::None;
  WriteTurn taken;
  if (kind != SqliteTxnKind::Deferred) {
    taken = take_write_turn(conn.writer_gate_, conn.gate_wait_, sharing == Sharing::Join);
  }
  std::unique_lock<WriterGate> turn = std::move(taken.lock);
  const bool seated = turn.owns_lock() && turn.mutex()->take_writer(conn);
  // Holding a lent transaction without being seated means the writer is gone. `commit_lent` then
  // reports the loss to the lender, and this transaction begins afresh on its own handle.
  if (taken.joined && !seated) {
    turn.mutex()->commit_lent(taken.joined);
    taken.joined.reset();
  }
  if (taken.joined) {
    // The writer holds the transaction the holder before left open: this one's writes go in a
    // savepoint of it.
    std::string name = conn.next_savepoint_name();
    Status saved = conn.execute(fmt::format("SAVEPOINT {}", name));
    SqliteTransaction txn(conn, std::move(name), std::move(turn));
    txn.seated_ = seated;
    txn.shared_ = std::move(taken.joined);
    txn.joined_ = true;
    if (!saved.ok()) {
      // The lender's writes are committed for it all the same.
      txn.open_ = false;
      (void)txn.commit_shared();
      return saved.error();
    }
    return txn;
  }
  // Only the BEGIN waits for the write lock: the transaction's later statements have the whole
  // busy timeout again.
  const bool shortened = conn.shorten_busy_timeout(taken.waited);
  Status begun = conn.execute_cached(text);
  // The shortened timeout sits on the handle now in `conn`, the writer when seated, so it is
  // restored before `release_writer` swaps that handle away.
  if (shortened) conn.restore_busy_timeout();
  if (!begun.ok()) {
    if (seated) turn.mutex()->release_writer(conn);
    if (turn.owns_lock()) note_gate_released(turn.mutex());
    return begun.error();
  }
  SqliteTransaction txn(conn, {}, std::move(turn));
  txn.seated_ = seated;
  // Only a transaction on the gate's writer can be left there for a joiner. A Join that found
  // nothing lent has no `shared_` and commits in the ordinary way.
  if (sharing == Sharing::Lend && seated) txn.shared_ = std::make_shared<SharedCommit>();
  return txn;
}

Status SqliteTransaction::commit_shared() {
  Status committed = end_shared(*conn_, *shared_);
  finish();
  return committed;
}

// If A lends while B waits to join, A's writes stay uncommitted on the writer; B adds its own
// inside a savepoint, releases it and runs one COMMIT, whose status both receive.
Status SqliteTransaction::lend_or_commit() {
  WriterGate* gate = turn_.mutex();
  if (seated_ && gate != nullptr && turn_.owns_lock() && gate->lend(*conn_, shared_)) {
    std::shared_ptr<SharedCommit> shared = shared_;
    // `lend` has already swapped the handles back, so these flags keep the destructor and `finish`
    // away from a transaction that now belongs to the gate. The unlock has to precede the wait, or
    // the joiner could not take its turn.
    open_ = false;
    seated_ = false;
    note_gate_released(gate);
    turn_.unlock();
    return wait_for_commit(*gate, *shared);
  }
  return commit_shared();
}

Status SqliteTransaction::commit() {
  if (!open_) return sqlite_layer_error("transaction already finished");
  if (shared_) {
    if (!joined_) return lend_or_commit();
    Status released = conn_->execute(fmt::format("RELEASE SAVEPOINT {}", savepoint_));
    // `rollback` gives up only this savepoint's writes and still ends the shared transaction, so
    // the lender gets its outcome.
    if (!released.ok()) {
      (void)rollback();
      return released;
    }
    return commit_shared();
  }
  if (savepoint_.empty()) {
    Status s = conn_->execute_cached("COMMIT");
    // A COMMIT refused because the database is busy leaves the transaction open: keep it to roll back.
    if (s.ok() || !conn_->in_transaction()) finish();
    return s;
  }
  finish();
  return conn_->execute(fmt::format("RELEASE SAVEPOINT {}", savepoint_));
}

Status SqliteTransaction::rollback() {
  if (!open_) return {};
  if (joined_) {
    // This holder's writes alone are undone; the lender's are committed for it.
    open_ = false;
    Status undone = conn_->execute(fmt::format("ROLLBACK TO SAVEPOINT {}", savepoint_));
    if (undone.ok()) undone = conn_->execute(fmt::format("RELEASE SAVEPOINT {}", savepoint_));
    // If the savepoint cannot be undone, the whole transaction is rolled back so that its writes
    // do not go into the lender's commit; `commit_shared` then finds no open transaction and
    // settles with an error.
    if (!undone.ok() && conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
    (void)commit_shared();
    return undone;
  }
  if (savepoint_.empty()) {
    Status s = conn_->execute_cached("ROLLBACK");
    // Closes the transaction even when ROLLBACK failed; if it ran on the writer, `release_writer`
    // tries once more.
    finish();
    return s;
  }
  open_ = false;
  KORVEL_TRY(conn_->execute(fmt::format("ROLLBACK TO SAVEPOINT {}", savepoint_)));
  // ROLLBACK TO undoes the writes but leaves the savepoint itself on SQLite's stack; RELEASE
  // removes it.
  return conn_->execute(fmt::format("RELEASE SAVEPOINT {}", savepoint_));
}

// SQLite may end a transaction by itself after some errors, and ROLLBACK then fails with nothing
// left to undo. So the rollback's error replaces `cause` only while a transaction is still open.
CoreError SqliteTransaction::abort(CoreError cause) {
  Status rb = rollback();
  if (rb.ok() || !conn_->in_transaction()) return cause;
  return std::move(rb).error();
}

}  // namespace korvel::sql
