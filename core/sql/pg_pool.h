// The PostgreSQL connection pool.
//
// By default: at most `pool_size` connections, at least one kept idle, 10 s wait for a checkout and
// for the first connection, idle connections closed after 300 s, every connection closed after
// 1800 s, each checkout tested first (locally, without a round trip: see PgConnection::check_idle),
// upkeep every 30 s on 3 threads. The checkout wait is also each connection's answer wait, after
// which a silent server is checked on a new session (see PgConnection::connect). The pool holds the database URL only to connect; it
// never shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error/core_error.h"
#include "core/sql/pool.h"
#include "core/sql/postgres.h"

namespace korvel::sql {

using PgPool = Pool<PgConnection>;
using PgPooled = Pooled<PgConnection>;

PoolSettings pg_pool_settings(uint32_t pool_size);

// Opens the pool over `url`, waiting until one connection is open. A `max_size` of 0 fails with
// `CoreError::config` ("max_size must be positive") before any connection; an unreachable server or
// refused login fails with `CoreError::pool` after the connection timeout.
Result<std::shared_ptr<PgPool>> open_pg_pool(std::string url, PoolSettings settings);

}  // namespace korvel::sql
