// Opening PostgreSQL storage: the schema name check, the pool, checkouts that put the queue's schema
// on the search path, and the schema's migrations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error/core_error.h"
#include "core/migrations/migration.h"
#include "core/sql/identifier.h"
#include "core/sql/pg_pool.h"

namespace korvel::postgres {

// The PostgreSQL storage of one queue: its schema in the server's database. Copies share the pool.
// `url` may hold a password: it is kept only to describe the storage and is never shown.
struct PgStorage {
  std::string schema;
  std::string url;
  std::shared_ptr<sql::PgPool> pool;
};

// `name` as a PostgreSQL identifier: in double quotes, every double quote inside doubled.
inline std::string quote_ident(std::string_view name) { return sql::quote_identifier(name); }

// Accepts one or more ASCII letters, digits and '_'. Fails with `CoreError::config`:
// "Schema name cannot be empty", or "Invalid schema name '<name>': only alphanumeric characters
// and underscores are allowed".
Status check_schema_name(std::string_view schema);

// Checks the schema name (before any connection), opens the pool (at most `pool_size`
// connections; a size of 0 is refused) and, with `auto_migrate`, runs `migrate` and drops its
// report. An unreachable server or refused login fails with `CoreError::pool` after 10 seconds.
Result<PgStorage> open_sql_pool(std::string_view db_url, uint32_t pool_size, std::string_view schema,
                                bool auto_migrate);
// The same with explicit pool settings.
Result<PgStorage> open_sql_pool(std::string_view db_url, std::string_view schema, bool auto_migrate,
                                sql::PoolSettings settings);

// One pooled connection whose search path is the storage's schema ("SET search_path TO", run on
// every checkout). Fails with `CoreError::pool` or, when the SET fails, `CoreError::storage`.
Result<sql::PgPooled> pool_get(const PgStorage& storage);

// Creates the schema when missing, applies the pending core migrations, then archives every
// finished job.
Result<migrations::MigrateReport> migrate(const PgStorage& storage);

// Whether the storage's schema holds the record table "schema_migrations".
Result<bool> is_migrated(const PgStorage& storage);

}  // namespace korvel::postgres
