/*
 * Opens a PostgreSQL pool for one schema and brings that schema up to date. The schema name is
 * checked before the pool exists, and pool_get then selects the schema on each connection it hands
 * out, so the SQL behind migrate and is_migrated needs no schema prefix. migrate works in two
 * checkouts: the first creates the schema and runs the migrations under a lock, the second
 * archives finished jobs.
 */
#include "core/migrations/postgres_bootstrap.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "core/migrations/archive.h"
#include "core/migrations/runner.h"
#include "core/sql/identifier.h"

namespace korvel::postgres {
namespace {

bool schema_char_ok(char c) {
  // Explicit ASCII ranges keep the answer independent of the process locale.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Status check_schema_name(std::string_view schema) {
  if (schema.empty()) return CoreError::config("Schema name cannot be empty");
  for (char c : schema) {
    if (!schema_char_ok(c)) {
      return CoreError::config(fmt::format(
          "Invalid schema name '{}': only alphanumeric characters and underscores are allowed", schema));
    }
  }
  return {};
}

Result<PgStorage> open_sql_pool(std::string_view db_url, uint32_t pool_size, std::string_view schema,
                                bool auto_migrate) {
  return open_sql_pool(db_url, schema, auto_migrate, sql::pg_pool_settings(pool_size));
}

Result<PgStorage> open_sql_pool(std::string_view db_url, std::string_view schema, bool auto_migrate,
                                sql::PoolSettings settings) {
  KORVEL_TRY(check_schema_name(schema));
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<sql::PgPool> pool,
                          sql::open_pg_pool(std::string(db_url), std::move(settings)));
  PgStorage storage{std::string(schema), std::string(db_url), std::move(pool)};
  if (auto_migrate) KORVEL_TRY(migrate(storage));
  return storage;
}

Result<sql::PgPooled> pool_get(const PgStorage& storage) {
  KORVEL_ASSIGN_OR_RETURN(sql::PgPooled conn, storage.pool->get());
  // SET lasts for the session, so a reused connection could still carry another path. PostgreSQL
  // accepts a schema that does not exist yet, which lets migrate use this before CREATE SCHEMA.
  KORVEL_TRY(conn->execute("SET search_path TO " + sql::quote_identifier(storage.schema)));
  return conn;
}

Result<migrations::MigrateReport> migrate(const PgStorage& storage) {
  migrations::MigrateReport report;
  {
    // The block ends the lock and then the checkout before the second pool_get; otherwise a pool
    // of one connection would have none left to give.
    KORVEL_ASSIGN_OR_RETURN(sql::PgPooled conn, pool_get(storage));
    KORVEL_ASSIGN_OR_RETURN(migrations::PgMigrationLock lock,
                            migrations::PgMigrationLock::take(*conn, storage.schema));
    const std::string create = "CREATE SCHEMA IF NOT EXISTS " + sql::quote_identifier(storage.schema);
    Status created = conn->execute(create);
    // Two sessions creating the schema at once: the slower one trips over the catalog's unique key.
    if (!created.ok() && created.error().is_db_error(DbErrorKind::UniqueViolation)) created = conn->execute(create);
    KORVEL_TRY(created);
    migrations::MigrationList list = migrations::all();
    KORVEL_ASSIGN_OR_RETURN(report.applied, migrations::run_postgres(*conn, "schema_migrations", list));
  }
  KORVEL_ASSIGN_OR_RETURN(sql::PgPooled conn, pool_get(storage));
  KORVEL_ASSIGN_OR_RETURN(report.archived_jobs,
                          migrations::archive_finished_jobs_postgres(*conn, std::numeric_limits<int64_t>::max()));
  return report;
}

Result<bool> is_migrated(const PgStorage& storage) {
  KORVEL_ASSIGN_OR_RETURN(sql::PgPooled conn, pool_get(storage));
  // With the schema missing, current_schema() is null and matches nothing, so the answer is false.
  // True means only that the record table exists, not that every migration has run.
  KORVEL_ASSIGN_OR_RETURN(sql::PgResult res,
                          conn->query("SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = "
                                      "current_schema() AND table_name = 'schema_migrations'"));
  if (res.rows() == 0) return false;
  KORVEL_ASSIGN_OR_RETURN(int64_t count, res.read_i64(0, 0));
  return count > 0;
}

}  // namespace korvel::postgres
