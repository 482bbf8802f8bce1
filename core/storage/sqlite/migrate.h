// Bringing an SQLite database up to date.
#pragma once

#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/migrations/migration.h"
#include "core/sql/sqlite_pool.h"

namespace korvel::sqlite {

// On one pooled connection, applies the pending core migrations (record table "schema_migrations"),
// gives the connection back, then archives every finished job. Fails with `CoreError::pool` when
// no connection comes within the pool's timeout, `CoreError::storage` when a statement fails, and
// `CoreError::config` for a duplicated migration name. A database without the record table that
// already holds a table of a name the migrations create belongs to another application: refused
// before anything is written with `CoreError::config` "the database holds a table '<name>' that
// korvel did not create; refusing to change it". A database holding only other tables is migrated
// beside them.
Result<migrations::MigrateReport> migrate(sql::SqlitePool& pool);

// The tables the core migrations create on SQLite (staging tables included), in creation order.
std::vector<std::string> tables_created_by_migrations();

// Whether the database holds the record table. Never writes.
Result<bool> is_migrated(sql::SqlitePool& pool);

}  // namespace korvel::sqlite
