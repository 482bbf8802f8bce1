// The branch every plain dispatcher of the storage facade takes on the open backend.
#pragma once

#include <utility>
#include <variant>

#include "core/error/core_error.h"
#include "core/storage/handle.h"

namespace korvel::storage {

// Runs the SQL operation written once for the SQL backends (core/storage/sql_common) on the open
// backend's pool, or the Redis operation on a Redis handle, and returns its result unchanged.
template <class SqlOp, class RedisOp>
auto dispatch(const Storage& storage, SqlOp&& on_sql, RedisOp&& on_redis) {
  using R = decltype(on_sql(std::declval<const sql::SqlPool&>()));
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) -> R { return on_sql(b.sql()); },
                        [&](const PostgresBackend& b) -> R { return on_sql(b.sql()); },
                        [&](const RedisBackend& b) -> R { return on_redis(b); },
                    },
                    storage.backend);
}

}  // namespace korvel::storage
