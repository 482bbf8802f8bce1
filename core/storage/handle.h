// The storage handle of a queue: a closed choice of backend, each alternative holding that
// backend's shared parts: SQLite, PostgreSQL or Redis.
//
// Every dispatcher (core/storage/storage.h) branches on the alternative with std::visit and one
// overload per alternative, so a new alternative does not compile until every dispatcher handles
// it.
//
// Sharing: the members behind shared_ptr are shared by all clones of a handle (one pool, one
// quota cache, one set of wake objects, one flag, one answer watch); dropping the last clone closes
// the pool. The handle itself is never changed after it is made, so clones may be used from any
// thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "core/redis/store.h"
#include "core/sql/connection.h"
#include "core/sql/pg_pool.h"
#include "core/sql/sqlite_pool.h"
#include "core/storage/answers.h"
#include "core/storage/quota_cache.h"
#include "core/wake/wake.h"

namespace korvel::storage {

struct SqliteBackend {
  std::shared_ptr<sql::SqlitePool> pool;
  std::shared_ptr<NamespaceQuotaCache> quota_cache;
  // The scheduler loop of this process waits on `wake_notify` and drains `wake_state`.
  std::shared_ptr<wake::WakeNotify> wake_notify;
  std::shared_ptr<wake::SchedulerWake> wake_state;
  // Off at open; switched on, and never off again, when a scheduler of this process starts
  // listening for wake-ups on the handle.
  std::shared_ptr<std::atomic<bool>> listening;

  // The pool behind the interface the SQL operations are written against.
  sql::SqlPool sql() const { return sql::SqlPool(pool); }
};

// One schema of a PostgreSQL database. No in-process wake parts: schedulers on PostgreSQL learn of
// new work from their own wake ticker (core/storage/postgres/wake_ticker.h) and their polls.
struct PostgresBackend {
  std::shared_ptr<sql::PgPool> pool;
  // The schema every checkout puts on the search path; checked by postgres::check_schema_name.
  std::string schema;
  std::shared_ptr<NamespaceQuotaCache> quota_cache;

  // The pool behind the interface the SQL operations are written against, with the schema.
  sql::SqlPool sql() const { return sql::SqlPool(pool, schema); }
};

// One Redis database (the Redis operations take it as the redis::Store it is). Schedulers on
// Redis learn of new work from the enqueuers' PUBLISH on the notify channels of their queues.
struct RedisBackend : redis::Store {
  std::shared_ptr<NamespaceQuotaCache> quota_cache;
};

struct Storage {
  std::variant<SqliteBackend, PostgresBackend, RedisBackend> backend;
  // When storage last failed to answer this process; shared by the clones, so a worker's heartbeat,
  // scheduler and sweeps judge silences against one record.
  std::shared_ptr<AnswerWatch> answers = std::make_shared<AnswerWatch>();
};

// A new handle of the same alternative sharing every shared member. Opens nothing.
Storage clone_backend(const Storage& storage);

// Overload set for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace korvel::storage
