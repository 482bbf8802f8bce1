/*
 * Routes every call to the SQLite or the PostgreSQL library by visiting the variant that holds the
 * native handle. Statements run through execute or each_row_while; each_row, and through it the
 * query helpers, is a thin layer over the latter. SQLite rows are stepped one by one from a live
 * statement, while PostgreSQL rows are walked in a result already fetched. Connection only borrows
 * a pointer, so the native connection must outlive it, whereas PooledConnection owns the handle
 * its Connection points into.
 */
#include "core/sql/connection.h"

namespace korvel::sql {
namespace {

// Merges lambdas into one callable, so std::visit picks the branch by the pointer type held and a
// missing branch fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lambda types have no names to write out, so this guide deduces them from the initializer.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Prepares a rendered statement on an SQLite connection and binds its values. A statement whose
// text is its template's one fixed text, or a short text that depends on its values (optional
// columns), comes from the connection's statement cache; a long one (id lists, batch rows) is
// prepared for this use alone.
Result<SqliteStatement> prepare_sqlite(SqliteConnection& conn, const Statement& stmt) {
  // In bytes, and only for texts that are not fixed: one of 2048 is still cached, one of 2049 is
  // prepared afresh. This keeps long one-off texts from filling the cache.
  constexpr size_t kMaxCachedVariableText = 2048;
  const bool cache = stmt.fixed_text() || stmt.text().size() <= kMaxCachedVariableText;
  KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, cache ? conn.prepare_cached(stmt.text()) : conn.prepare(stmt.text()));
  KORVEL_TRY(st.bind_all(stmt.binds()));
  return st;
}

}  // namespace

Dialect Connection::dialect() const {
  return std::holds_alternative<SqliteConnection*>(conn_) ? Dialect::Sqlite : Dialect::Postgres;
}

Result<int64_t> Connection::execute(const Statement& stmt) {
  return std::visit(Overloaded{
                        [&](SqliteConnection* c) -> Result<int64_t> {
                          KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, prepare_sqlite(*c, stmt));
                          // Held until return, so the whole run falls within the turn.
                          const SqliteWriteTurn turn(*c, st);
                          return st.run();
                        },
                        [&](PgConnection* c) -> Result<int64_t> {
                          KORVEL_ASSIGN_OR_RETURN(PgResult res, c->query(stmt.text(), stmt.binds()));
                          return static_cast<int64_t>(res.affected_rows());
                        },
                    },
                    conn_);
}

// Lets a caller pass the outcome of a bind unchecked: a failed one returns its error and nothing
// is run.
Result<int64_t> Connection::execute(const Result<Statement>& stmt) {
  if (!stmt.ok()) return stmt.error();
  return execute(*stmt);
}

Status Connection::execute_text(std::string_view sql) {
  return std::visit([&](auto* c) { return c->execute(sql); }, conn_);
}

Status Connection::each_row(const Statement& stmt, const std::function<Status(const Row&)>& on_row, bool first_only) {
  return each_row_while(stmt, [&](const Row& row) -> Result<bool> {
    KORVEL_TRY(on_row(row));
    // With first_only this is false after the first row, which ends the walk as a success; an
    // error from on_row has already left through the line above.
    return !first_only;
  });
}

Status Connection::each_row_while(const Statement& stmt, const std::function<Result<bool>(const Row&)>& on_row) {
  return std::visit(Overloaded{
                        [&](SqliteConnection* c) -> Status {
                          KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, prepare_sqlite(*c, stmt));
                          const SqliteWriteTurn turn(*c, st);
                          while (true) {
                            KORVEL_ASSIGN_OR_RETURN(bool more, st.step());
                            if (!more) return {};
                            // The Row reads the statement's current row, so on_row must take what
                            // it needs before the next step moves on.
                            KORVEL_ASSIGN_OR_RETURN(bool go_on, on_row(Row(st)));
                            if (!go_on) {
                              // Locals are destroyed in reverse order, so turn would end before
                              // st's destructor runs; resetting here keeps the commit inside the
                              // turn.
                              st.reset();  // a write outside a transaction commits here, in its turn
                              return {};
                            }
                          }
                        },
                        [&](PgConnection* c) -> Status {
                          // The query has run in full before the first callback, so stopping early
                          // saves only the remaining callbacks, not the statement's work.
                          KORVEL_ASSIGN_OR_RETURN(PgResult res, c->query(stmt.text(), stmt.binds()));
                          for (int i = 0; i < res.rows(); ++i) {
                            KORVEL_ASSIGN_OR_RETURN(bool go_on, on_row(Row(res, i)));
                            if (!go_on) return {};
                          }
                          return {};
                        },
                    },
                    conn_);
}

bool Connection::in_transaction() const {
  return std::visit([](auto* c) { return c->in_transaction(); }, conn_);
}

SqliteConnection* Connection::sqlite() const {
  // get_if returns a pointer to the stored pointer, or null when the other library's is held,
  // hence the extra dereference.
  auto* c = std::get_if<SqliteConnection*>(&conn_);
  return c != nullptr ? *c : nullptr;
}

PgConnection* Connection::postgres() const {
  auto* c = std::get_if<PgConnection*>(&conn_);
  return c != nullptr ? *c : nullptr;
}

Result<Transaction> Transaction::begin(Connection& conn, TxnKind kind) {
  if (SqliteConnection* c = conn.sqlite()) {
    // Read and Snapshot are left to open deferred; a deferred SQLite transaction keeps one view of
    // the database from its first read.
    const bool write = kind == TxnKind::Write || kind == TxnKind::LendingWrite || kind == TxnKind::JoiningWrite;
    const SqliteTxnKind native = write ? SqliteTxnKind::Immediate : SqliteTxnKind::Deferred;
    // Sharing matters only for the two special writes: JoiningWrite gives Immediate with Join,
    // plain Write gives Immediate with None.
    const SqliteTransaction::Sharing sharing = kind == TxnKind::LendingWrite   ? SqliteTransaction::Sharing::Lend
                                               : kind == TxnKind::JoiningWrite ? SqliteTransaction::Sharing::Join
                                                                               : SqliteTransaction::Sharing::None;
    KORVEL_ASSIGN_OR_RETURN(SqliteTransaction txn, SqliteTransaction::begin(*c, native, sharing));
    return Transaction(std::variant<SqliteTransaction, PgTransaction>(std::in_place_index<0>, std::move(txn)));
  }
  // The variant has two alternatives and sqlite() was null, so postgres() is non-null here. Only
  // Snapshot changes the opening text.
  KORVEL_ASSIGN_OR_RETURN(PgTransaction txn,
                          PgTransaction::begin(*conn.postgres(), kind == TxnKind::Snapshot
                                                                     ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                                                     : "BEGIN"));
  return Transaction(std::variant<SqliteTransaction, PgTransaction>(std::in_place_index<1>, std::move(txn)));
}

Status Transaction::commit() {
  return std::visit([](auto& t) { return t.commit(); }, txn_);
}

// in_transaction also comes here after a failed commit, when the library may already have ended
// the transaction.
CoreError Transaction::abort(CoreError cause) {
  return std::visit([&](auto& t) { return t.abort(std::move(cause)); }, txn_);
}

Result<int64_t> query_count(Connection& conn, const Result<Statement>& stmt) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> n, query_one<int64_t>(conn, stmt, [](const Row& r) { return r.i64(0); }));
  // Empty means no row came back; a count of 0 is a present value and passes.
  if (!n) {
    return conn.dialect() == Dialect::Sqlite ? sqlite_layer_error("query returned no rows")
                                             : pg_layer_error("query returned no rows");
  }
  return *n;
}

Result<std::vector<std::string>> query_texts(Connection& conn, const Result<Statement>& stmt) {
  return query_all<std::string>(conn, stmt, [](const Row& r) { return r.text(0); });
}

// conn_ is built from pooled_, not from c, which has been moved from by then. This relies on
// pooled_ being declared before conn_.
PooledConnection::PooledConnection(SqlitePooled c)
    : pooled_(std::in_place_index<0>, std::move(c)), conn_(*std::get<0>(pooled_)) {}

PooledConnection::PooledConnection(PgPooled c)
    : pooled_(std::in_place_index<1>, std::move(c)), conn_(*std::get<1>(pooled_)) {}

// A moved pooled handle holds its connection at a new address: the borrowed view is re-pointed.
PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pooled_(std::move(o.pooled_)),
      conn_(pooled_.index() == 0 ? Connection(*std::get<0>(pooled_)) : Connection(*std::get<1>(pooled_))) {}

Dialect SqlPool::dialect() const {
  return std::holds_alternative<std::shared_ptr<SqlitePool>>(pool_) ? Dialect::Sqlite : Dialect::Postgres;
}

Result<PooledConnection> SqlPool::checkout() const {
  if (const auto* pg = postgres()) {
    KORVEL_ASSIGN_OR_RETURN(PgPooled c, (*pg)->get());
    // On failure the early return destroys c, which gives the connection back to the pool.
    if (schema_) KORVEL_TRY(c->use_schema(*schema_));
    return PooledConnection(std::move(c));
  }
  // postgres() was null, so the pool is SQLite's and this dereference is valid.
  KORVEL_ASSIGN_OR_RETURN(SqlitePooled c, (*sqlite())->get());
  return PooledConnection(std::move(c));
}

// The pool is shared, so this stops it for every copy of this SqlPool.
void SqlPool::stop() const {
  std::visit([](const auto& p) { p->stop(); }, pool_);
}

}  // namespace korvel::sql
