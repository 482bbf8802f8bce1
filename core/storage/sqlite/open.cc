/*
 * Turns a database path into a ready pool: opens it, migrates the schema if asked, then refreshes
 * the planner statistics of the jobs table. The refresh comes after the migration, which may have
 * just created that table. A failed open or migration ends the call; a failed refresh does not.
 */
#include "core/storage/sqlite/open.h"

#include "core/log/log.h"
#include "core/sql/statements/jobs_columns.h"
#include "core/sql/sqlite_statistics.h"
#include "core/storage/sqlite/migrate.h"

namespace korvel::sqlite {

Result<std::shared_ptr<sql::SqlitePool>> open_pool(std::string db_path, bool auto_migrate) {
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<sql::SqlitePool> pool,
                          sql::open_sqlite_pool(std::move(db_path), sql::sqlite_pool_settings(), {},
                                                std::string(sql::schema::jobs::table.name())));
  if (auto_migrate) {
    auto report = migrate(*pool);
    if (!report.ok()) {
      // The caller gets only the error and no handle, so the pool has to be stopped here.
      pool->stop();
      return std::move(report).error();
    }
  }
  // A backlog enqueued by another process is planned for from the first claim on.
  if (auto conn = pool->get(); conn.ok()) {
    if (auto refreshed = sql::refresh_planner_statistics(**conn, sql::schema::jobs::table.name()); !refreshed.ok()) {
      KORVEL_LOG_WARN("korvel_core::storage::sqlite", "planner statistics not refreshed: {}",
                      refreshed.error().to_string());
    }
  }
  return pool;
}

}  // namespace korvel::sqlite
