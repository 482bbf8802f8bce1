// Bringing an SQLite database up to date.
#pragma once

#include "core/error/core_error.h"
#include "core/migrations/migration.h"
#include "core/sql/sqlite_pool.h"

namespace korvel::sqlite {

// On one pooled connection, applies the pending core migrations (record table "schema_migrations"),
// gives the connection back, then archives every finished job. Fails with `CoreError::pool` when
// no connection comes within the pool's timeout, `CoreError::storage` when a statement fails, and
// `CoreError::config` for a duplicated migration name.
Result<migrations::MigrateReport> migrate(sql::SqlitePool& pool);

// Whether the database holds the record table. Never writes.
Result<bool> is_migrated(sql::SqlitePool& pool);

}  // namespace korvel::sqlite
