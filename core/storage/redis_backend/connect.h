// Opening the Redis backend and checking out its connections.
#pragma once

#include <string_view>
#include <utility>

#include "core/error/core_error.h"
#include "core/redis/pipeline.h"
#include "core/redis/pool.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// The client's names the backend's operations are written in.
using redis::Command;
using redis::Connection;
using redis::Pipeline;
using redis::Reply;

// Parses `db_url`, opens and PINGs a first connection (it becomes the pool's first idle one), and
// once per Redis database enters every stored job into the index of its namespace
// ("jobs:by_ns:<segment>"), then sets "jobs:by_ns:backfilled" to "1". Blocking.
//
// Fails with `CoreError::Config` "Redis connection error: ..." (a URL that does not parse, a TLS
// scheme, a server that cannot be reached) or "Redis ping failed: ...", with `CoreError::Redis`
// when a backfill command fails, or with `CoreError::Json` when a stored job document does not
// decode; then the flag stays absent and the next open backfills again. The URL, and the password
// in it, never appear in an error.
Result<redis::Store> connect(std::string_view db_url, std::string prefix);

// A connection of the handle's pool for one operation (see redis::Pool::get).
inline Result<redis::PooledConnection> pool_get(const redis::Store& b) { return b.pool->get(); }

// Runs `op` on a connection of the handle's pool and returns its result; the connection goes back
// when `op` returns, on success and failure alike.
template <class Op>
auto with_connection(const redis::Store& b, Op&& op) -> decltype(op(std::declval<redis::Connection&>())) {
  KORVEL_ASSIGN_OR_RETURN(redis::PooledConnection conn, pool_get(b));
  return op(*conn);
}

// Runs the namespace-index backfill when the flag is absent.
Status backfill_namespace_index(const redis::Store& b, redis::Connection& conn);

}  // namespace korvel::storage::redis_backend
