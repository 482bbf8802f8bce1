// The branch every plain dispatcher of the storage facade takes on the open backend.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error/core_error.h"
#include "core/storage/handle.h"

namespace korvel::storage {

// The Redis arm of an operation the Redis backend does not carry yet: it answers
// `CoreError::Other` "<operation> is not built on the Redis backend yet".
struct NotOnRedis {
  std::string_view operation;
};
inline NotOnRedis not_on_redis(std::string_view operation) { return NotOnRedis{operation}; }
CoreError not_built_on_redis(std::string_view operation);

// Runs the SQL operation written once for the SQL backends (core/storage/sql_common) on the open
// backend's pool, or the Redis operation on a Redis handle, and returns its result unchanged.
template <class SqlOp, class RedisOp>
auto dispatch(const Storage& storage, SqlOp&& on_sql, RedisOp&& on_redis) {
  using R = decltype(on_sql(std::declval<const sql::SqlPool&>()));
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) -> R { return on_sql(b.sql()); },
                        [&](const PostgresBackend& b) -> R { return on_sql(b.sql()); },
                        [&](const RedisBackend& b) -> R {
                          if constexpr (std::is_same_v<std::decay_t<RedisOp>, NotOnRedis>) {
                            return R(not_built_on_redis(on_redis.operation));
                          } else {
                            return on_redis(b);
                          }
                        },
                    },
                    storage.backend);
}

}  // namespace korvel::storage
