#include "core/sql/sqlite_pool.h"

#include <utility>

namespace korvel::sql {

Status SqlitePragmaCustomizer::on_acquire(SqliteConnection& conn) const {
  static constexpr const char* kPragmas[] = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA busy_timeout = 5000",
      "PRAGMA journal_size_limit = 67108864",
      "PRAGMA synchronous = NORMAL",
  };
  for (const char* pragma : kPragmas) KORVEL_TRY(conn.execute(pragma));
  return {};
}

PoolSettings sqlite_pool_settings() {
  PoolSettings s;
  s.max_size = 8;
  s.min_idle = std::nullopt;
  s.connection_timeout = std::chrono::seconds(30);
  s.max_lifetime = std::chrono::seconds(1800);
  s.idle_timeout = std::chrono::seconds(600);
  s.upkeep_interval = std::chrono::seconds(30);
  s.upkeep_threads = 3;
  s.test_on_checkout = true;
  return s;
}

Result<std::shared_ptr<SqlitePool>> open_sqlite_pool(std::string db_path, PoolSettings settings) {
  PoolHooks<SqliteConnection> hooks;
  hooks.connect = [path = std::move(db_path)]() -> Result<SqliteConnection> {
    KORVEL_ASSIGN_OR_RETURN(SqliteConnection conn, SqliteConnection::open(path));
    KORVEL_TRY(SqlitePragmaCustomizer{}.on_acquire(conn));
    return conn;
  };
  hooks.is_valid = [](SqliteConnection& conn) { return conn.execute("SELECT 1").ok(); };
  hooks.is_broken = [](const SqliteConnection& conn) { return conn.in_transaction(); };
  return SqlitePool::open(std::move(settings), std::move(hooks));
}

}  // namespace korvel::sql
