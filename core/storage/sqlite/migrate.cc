#include "core/storage/sqlite/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/migrations/archive.h"
#include "core/migrations/runner.h"

namespace korvel::sqlite {

namespace {

constexpr std::string_view kRecordTable = "schema_migrations";

// The table a "CREATE TABLE [IF NOT EXISTS] "<name>" ..." statement creates; empty for any other
// statement. Names are quoted as the renderer quotes them, a '"' doubled.
std::string created_table(std::string_view sql) {
  constexpr std::string_view kCreate = "CREATE TABLE ";
  constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
  if (!sql.starts_with(kCreate)) return {};
  sql.remove_prefix(kCreate.size());
  if (sql.starts_with(kIfNotExists)) sql.remove_prefix(kIfNotExists.size());
  if (!sql.starts_with('"')) return {};
  std::string name;
  for (size_t i = 1; i < sql.size(); ++i) {
    if (sql[i] != '"') {
      name.push_back(sql[i]);
    } else if (i + 1 < sql.size() && sql[i + 1] == '"') {
      name.push_back('"');
      ++i;
    } else {
      return name;
    }
  }
  return {};
}

// Before the first write to a file without the record table: every table the migrations would
// create or change must be absent, or it belongs to another application. One read of the schema,
// so a migrator in another process is seen either before it began (no tables of ours) or with its
// record table in place.
Status refuse_foreign_tables(sql::SqliteConnection& conn) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> existing,
                          conn.query_texts("SELECT name FROM sqlite_master WHERE type = 'table'"));
  auto exists = [&](std::string_view name) { return std::ranges::find(existing, name) != existing.end(); };
  if (exists(kRecordTable)) return {};
  for (const std::string& name : tables_created_by_migrations()) {
    if (exists(name)) {
      return CoreError::config(
          fmt::format("the database holds a table '{}' that korvel did not create; refusing to change it", name));
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> tables_created_by_migrations() {
  std::vector<std::string> names;
  for (const auto& migration : migrations::all()) {
    for (const migrations::MigrationStatement& stmt : migration->up(sql::Dialect::Sqlite)) {
      std::string name = created_table(stmt.sql);
      if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

Result<migrations::MigrateReport> migrate(sql::SqlitePool& pool) {
  migrations::MigrateReport report;
  {
    KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, pool.get());
    KORVEL_TRY(refuse_foreign_tables(*conn));
    migrations::MigrationList list = migrations::all();
    KORVEL_ASSIGN_OR_RETURN(report.applied, migrations::run_sqlite(*conn, kRecordTable, list));
  }
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, pool.get());
  KORVEL_ASSIGN_OR_RETURN(report.archived_jobs,
                          migrations::archive_finished_jobs_sqlite(*conn, std::numeric_limits<int64_t>::max()));
  return report;
}

Result<bool> is_migrated(sql::SqlitePool& pool) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, pool.get());
  KORVEL_ASSIGN_OR_RETURN(
      sql::SqliteStatement stmt,
      conn->prepare("SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"));
  KORVEL_ASSIGN_OR_RETURN(bool row, stmt.step());
  return row && stmt.read_i64(0) > 0;
}

}  // namespace korvel::sqlite
