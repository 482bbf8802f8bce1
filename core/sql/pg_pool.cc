/*
 * Binds the generic pool to libpq connections: default settings, plus the hooks by which upkeep
 * threads open connections and checkouts test them.
 */
#include "core/sql/pg_pool.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace korvel::sql {

PoolSettings pg_pool_settings(uint32_t pool_size) {
  PoolSettings s;
  s.max_size = pool_size;
  s.min_idle = 1;
  s.connection_timeout = std::chrono::seconds(10);
  s.idle_timeout = std::chrono::seconds(300);
  s.max_lifetime = std::chrono::seconds(1800);
  s.upkeep_interval = std::chrono::seconds(30);
  s.upkeep_threads = 3;
  s.test_on_checkout = true;
  return s;
}

Result<std::shared_ptr<PgPool>> open_pg_pool(std::string url, PoolSettings settings) {
  static std::once_flag tls_once;
  // libpq has to be told about OpenSSL initialisation before its first connection, so this
  // precedes the pool's threads.
  std::call_once(tls_once, [] { PQinitOpenSSL(1, 1); });

  const std::chrono::milliseconds timeout = settings.connection_timeout;
  PoolHooks<PgConnection> hooks;
  hooks.connect = [url = std::move(url), timeout](const std::stop_token& stop) {
    return PgConnection::connect(url, timeout, stop);
  };
  hooks.is_valid = [](PgConnection& conn) { return conn.check_idle(); };
  hooks.is_broken = [](const PgConnection& conn) { return conn.is_broken(); };
  // A wrong password (28P01) has kind Other, so waiting checkouts fail at once; an unreachable
  // server is ConnectionLost and is waited for.
  hooks.refused = [](const CoreError& e) {
    return e.sql() != nullptr && e.sql()->db_kind != DbErrorKind::ConnectionLost;
  };
  return PgPool::open(std::move(settings), std::move(hooks));
}

}  // namespace korvel::sql
