/*
 * Opens the storage handle for each backend and routes migration and job reads to the one it
 * holds. The open functions build a `Storage` around a single backend struct, and the later calls
 * pick their branch from that alternative. Migration and its check visit each backend separately,
 * while the job reads use `dispatch`, which gives both SQL backends one shared path and Redis its
 * own.
 */
#include "core/storage/storage.h"

#include "core/migrations/postgres_bootstrap.h"
#include "core/storage/contract.h"
#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/sqlite/migrate.h"
#include "core/storage/sqlite/open.h"
#include "core/storage/sql_common/job_reads.h"

namespace korvel::storage {
namespace {

// The bootstrap's view of a PostgreSQL handle. It never shows the URL, so none is kept.
postgres::PgStorage pg_storage(const PostgresBackend& b) { return postgres::PgStorage{b.schema, {}, b.pool}; }

}  // namespace

Result<Storage> open_sqlite(std::string db_path, bool auto_migrate) {
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<sql::SqlitePool> pool, sqlite::open_pool(std::move(db_path), auto_migrate));
  // The parts are held by shared pointers, so copies of this handle share one pool, quota cache
  // and wake state. `listening` starts false, and until it is set `signal_dependents_wake` returns
  // at once for this handle.
  return Storage{SqliteBackend{
      std::move(pool),
      std::make_shared<NamespaceQuotaCache>(),
      std::make_shared<wake::WakeNotify>(),
      std::make_shared<wake::SchedulerWake>(),
      std::make_shared<std::atomic<bool>>(false),
  }};
}

Result<Storage> open_postgres(std::string_view db_url, std::string schema, uint32_t pool_size, bool auto_migrate) {
  // Only turns the size into settings; the type of the third argument selects the overload below,
  // which does the opening.
  return open_postgres(db_url, std::move(schema), sql::pg_pool_settings(pool_size), auto_migrate);
}

Result<Storage> open_postgres(std::string_view db_url, std::string schema, sql::PoolSettings settings,
                              bool auto_migrate) {
  // `schema` is passed without a move because the handle still needs it in the return below;
  // moving it here could leave the handle with an empty schema name.
  KORVEL_ASSIGN_OR_RETURN(postgres::PgStorage opened,
                          postgres::open_sql_pool(db_url, schema, auto_migrate, std::move(settings)));
  return Storage{PostgresBackend{std::move(opened.pool), std::move(schema), std::make_shared<NamespaceQuotaCache>()}};
}

Result<Storage> open_redis(std::string_view db_url) {
  KORVEL_ASSIGN_OR_RETURN(redis::Store store, redis_backend::connect(db_url, "korvel:"));
  return Storage{RedisBackend{std::move(store), std::make_shared<NamespaceQuotaCache>()}};
}

Result<bool> is_migrated(const Storage& storage) {
  // `std::visit` needs the same return type from each branch, so the constant Redis answer is
  // wrapped in a `Result<bool>` like the others.
  return std::visit(
      Overloaded{
          [](const SqliteBackend& b) { return sqlite::is_migrated(*b.pool); },
          [](const PostgresBackend& b) { return postgres::is_migrated(pg_storage(b)); },
          [](const RedisBackend&) { return Result<bool>(true); },
      },
      storage.backend);
}

Result<migrations::MigrateReport> migrate(const Storage& storage) {
  // A failed migration returns from here, so the floor check below runs only on a storage whose
  // migration succeeded.
  KORVEL_ASSIGN_OR_RETURN(migrations::MigrateReport report,
                          std::visit(Overloaded{
                                         [](const SqliteBackend& b) { return sqlite::migrate(*b.pool); },
                                         [](const PostgresBackend& b) { return postgres::migrate(pg_storage(b)); },
                                         [](const RedisBackend&) {
                                           migrations::MigrateReport schemaless;
                                           schemaless.schemaless = true;
                                           return Result<migrations::MigrateReport>(std::move(schemaless));
                                         },
                                     },
                                     storage.backend));
  // On a failure the caller gets this error in place of the report, so this call does not tell
  // what was applied, although that work stays in the storage.
  KORVEL_TRY(check_contract_floor(storage));
  return report;
}

Result<std::optional<Job>> get_job(const Storage& storage, const std::string& id,
                                   const std::optional<std::string>& ns) {
  // `lookup_job` works on an open connection, so the Redis branch wraps it in `with_connection`;
  // the SQL branch hands over the pool instead. A job that is not found is an empty optional,
  // distinct from an error.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_job(p, id, ns); }, [&](const RedisBackend& b) {
    return redis_backend::with_connection(b, [&](redis::Connection& c) { return redis_backend::lookup_job(c, b, id, ns); });
  });
}

Result<std::vector<std::string>> get_dependents(const Storage& storage, const std::string& id,
                                                const std::optional<std::string>& ns) {
  // The Redis function takes the whole backend, so no connection is opened here, unlike in
  // `get_job`. Whether `id` exists is not checked at this level.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_dependents(p, id, ns); }, [&](const RedisBackend& b) { return redis_backend::get_dependents(b, id, ns); });
}

Result<std::vector<std::string>> get_dependencies(const Storage& storage, const std::string& id,
                                                  const std::optional<std::string>& ns) {
  // Has the same signature and routing as `get_dependents` and differs only in the functions
  // called, so both branches must name the same direction; a mix-up would compile and make the
  // backends disagree.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_dependencies(p, id, ns); }, [&](const RedisBackend& b) { return redis_backend::get_dependencies(b, id, ns); });
}

}  // namespace korvel::storage
