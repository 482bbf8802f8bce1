/*
 * Migrates through a pooled connection, then archives finished jobs, a step reached only when the
 * whole migration run succeeded.
 */
#include "core/migrations/sqlite_migrate.h"

#include <cstdint>
#include <limits>

#include "core/migrations/archive.h"
#include "core/migrations/runner.h"

namespace korvel::sqlite {

Result<migrations::MigrateReport> migrate(sql::SqlitePool& pool) {
  migrations::MigrateReport report;
  {
    // The inner scope returns this connection before the second `get`; a pool of one would
    // otherwise wait on itself.
    KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, pool.get());
    migrations::MigrationList list = migrations::all();
    KORVEL_ASSIGN_OR_RETURN(report.applied, migrations::run_sqlite(*conn, "schema_migrations", list));
  }
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, pool.get());
  KORVEL_ASSIGN_OR_RETURN(report.archived_jobs,
                          migrations::archive_finished_jobs_sqlite(*conn, std::numeric_limits<int64_t>::max()));
  return report;
}

Result<bool> is_migrated(sql::SqlitePool& pool) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, pool.get());
  // COUNT(*) yields a row even without a match, so a missing table reads as 0, not as an error.
  KORVEL_ASSIGN_OR_RETURN(
      sql::SqliteStatement stmt,
      conn->prepare("SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"));
  KORVEL_ASSIGN_OR_RETURN(bool row, stmt.step());
  return row && stmt.read_i64(0) > 0;
}

}  // namespace korvel::sqlite
