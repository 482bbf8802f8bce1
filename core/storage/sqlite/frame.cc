/*
 * Holds the shared plumbing for the SQLite storage code: opening the backend, checking out
 * connections, and turning a built statement into a prepared, bound and executed one. Builders may
 * hand over a failed result instead of a statement; execute returns such an error before anything
 * reaches the database. The query helpers add only the row reader that fits their result type.
 */
#include "core/storage/sqlite/frame.h"

#include <random>

#include "core/migrations/sqlite_migrate.h"
#include "core/sql/statements/archive.h"

namespace korvel::sqlite {

// The quota cache, both wake objects and the atomic flag are created once per backend and held by
// shared pointers, so copies of the backend share them along with the pool.
Result<storage::SqliteBackend> open_pool(std::string db_path, bool auto_migrate) {
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<sql::SqlitePool> pool, sql::open_sqlite_pool(std::move(db_path)));
  storage::SqliteBackend backend{
      pool,
      std::make_shared<storage::NamespaceQuotaCache>(),
      std::make_shared<wake::WakeNotify>(),
      std::make_shared<wake::SchedulerWake>(),
      std::make_shared<std::atomic<bool>>(false),
  };
  // Migration runs before the backend is handed out, so no caller sees a pool whose migration
  // failed. On failure the pool is stopped first and the migration error returned.
  if (auto_migrate) {
    auto report = migrate(*pool);
    if (!report.ok()) {
      pool->stop();
      return std::move(report).error();
    }
  }
  return backend;
}

Result<sql::SqlitePooled> checkout(sql::SqlitePool& pool) { return pool.get(); }

Result<sql::SqliteStatement> prepare(sql::SqliteConnection& conn, const sql::Statement& stmt) {
  // A text that varies with its values comes in a few shapes (optional columns) or many (id lists,
  // batch rows); only short ones are worth a cache entry.
  constexpr size_t kMaxCachedVariableText = 2048;
  // A fixed text is cached whatever its length, a variable one only up to 2048 bytes. An id list
  // that makes the text 5000 bytes long is prepared for this use alone, so it does not fill the
  // cache with texts unlikely to recur.
  const bool cache = stmt.fixed_text() || stmt.text().size() <= kMaxCachedVariableText;
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st,
                          cache ? conn.prepare_cached(stmt.text()) : conn.prepare(stmt.text()));
  // Values are bound anew on every call, which matters for a cached statement that was last used
  // with other values.
  KORVEL_TRY(st.bind_all(stmt.binds()));
  return st;
}

Result<int64_t> execute(sql::SqliteConnection& conn, const sql::Statement& stmt) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, prepare(conn, stmt));
  return st.run();
}

Result<int64_t> execute(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt) {
  if (!stmt.ok()) return stmt.error();
  return execute(conn, *stmt);
}

Result<std::vector<Job>> query_jobs(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt,
                                    sql::JobRowList list) {
  return query_all<Job>(conn, stmt, [list](const sql::SqliteRow& r) { return sql::job_from_row(r, list); });
}

Result<std::optional<Job>> query_job(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt,
                                     sql::JobRowList list) {
  return query_one<Job>(conn, stmt, [list](const sql::SqliteRow& r) { return sql::job_from_row(r, list); });
}

Result<std::optional<Job>> query_archived_job(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt) {
  return query_one<Job>(conn, stmt, [](const sql::SqliteRow& r) { return sql::read_archived_job(r); });
}

Result<int64_t> query_count(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> n,
                          query_one<int64_t>(conn, stmt, [](const sql::SqliteRow& r) { return r.i64(0); }));
  // A count query yields a row even when it counts nothing, so a missing row is treated as an
  // error and not as zero.
  if (!n) return sql::sqlite_layer_error("query returned no rows");
  return *n;
}

Result<std::vector<std::string>> query_texts(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt) {
  return query_all<std::string>(conn, stmt, [](const sql::SqliteRow& r) { return r.text(0); });
}

int64_t new_epoch() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Dropping one bit leaves 63, so the value is never negative and fits the signed column: the
  // largest draw, 2^64 - 1, becomes 2^63 - 1. Epochs are random, not increasing, so they can be
  // tested for equality but say nothing about order. The generator is per thread and needs no
  // lock.
  return static_cast<int64_t>(rng() >> 1);
}

}  // namespace korvel::sqlite
