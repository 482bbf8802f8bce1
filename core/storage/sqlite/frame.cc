#include "core/storage/sqlite/frame.h"

#include "core/migrations/sqlite_migrate.h"

namespace korvel::sqlite {

Result<storage::SqliteBackend> open_pool(std::string db_path, bool auto_migrate) {
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<sql::SqlitePool> pool, sql::open_sqlite_pool(std::move(db_path)));
  storage::SqliteBackend backend{
      pool,
      std::make_shared<storage::NamespaceQuotaCache>(),
      std::make_shared<wake::WakeNotify>(),
      std::make_shared<wake::SchedulerWake>(),
      std::make_shared<std::atomic<bool>>(false),
  };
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
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, conn.prepare_cached(stmt.text()));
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

}  // namespace korvel::sqlite
