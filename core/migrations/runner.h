// Applying migrations to one database.
//
// A runner keeps a record table (version text primary key, applied_at epoch ms) and applies every
// migration of its list whose name has no row, in ascending bytewise name order, each in its own
// transaction that writes the record row first and then the migration's statements. Two processes
// migrating one database at once are safe: the later record insert fails on the primary key, the
// runner re-reads the record table, finds the name and skips it without listing it as its own.
// A run stops at the first failed migration; migrations applied before it stay applied.
//
// Runners work on the one connection they are given, on the caller's thread. On PostgreSQL a run
// holds its schema's migration lock (below), so the migrators of one schema take turns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/migrations/migration.h"
#include "core/sql/postgres.h"
#include "core/sql/sqlite.h"

namespace korvel::migrations {

// Holds the session-level advisory lock of one schema's migrations on a connection, so migrators
// of that schema take turns: creating the schema and the tables at the same moment trips over the
// catalog's keys ("type ... already exists") in whichever session comes second. The lock is
// re-entrant within a session. Released when the guard ends; a session that broke meanwhile has
// dropped it already.
class PgMigrationLock {
 public:
  static Result<PgMigrationLock> take(sql::PgConnection& conn, std::string_view schema);

  PgMigrationLock(PgMigrationLock&& o) noexcept
      : conn_(o.conn_), key_(std::move(o.key_)), held_(std::exchange(o.held_, false)) {}
  PgMigrationLock& operator=(PgMigrationLock&&) = delete;
  ~PgMigrationLock();

 private:
  PgMigrationLock(sql::PgConnection& conn, std::string key) : conn_(&conn), key_(std::move(key)) {}

  sql::PgConnection* conn_;
  std::string key_;
  bool held_ = false;
};

// The record table's statements.
std::string create_record_table_sql(std::string_view table, sql::Dialect dialect);
std::string select_applied_sql(std::string_view table, sql::Dialect dialect);
std::string record_applied_sql(std::string_view table, std::string_view version, int64_t applied_at_ms,
                               sql::Dialect dialect);

// Runs one statement on SQLite; a database error of kind `DuplicateColumn` (`DuplicateColumnOk`)
// or `UndefinedColumn` (`NoSuchColumnOk`) counts as success.
Status execute_tolerating_column_error(sql::SqliteConnection& conn, std::string_view sql, Tolerance tolerance);
// Runs a query whose first column holds texts and returns them in row order.
Result<std::vector<std::string>> load_versions_sqlite(sql::SqliteConnection& conn, std::string_view query);

// Applies one migration in its own transaction (a savepoint inside an open one): the record row,
// then the statements; COMMIT, or ROLLBACK and the first failure. On PostgreSQL every statement
// runs strictly.
Status apply_one_sqlite(sql::SqliteConnection& conn, std::string_view table, const Migration& migration,
                        sql::Dialect dialect);
Status apply_one_postgres(sql::PgConnection& conn, std::string_view table, const Migration& migration,
                          sql::Dialect dialect);

// Creates the record table when missing and applies the pending migrations of `migrations` (any
// order). Returns the names applied, in order. Two migrations sharing a name fail the run with
// `CoreError::config` "duplicate migration version: <name>" before anything is applied.
Result<std::vector<std::string>> run_sqlite(sql::SqliteConnection& conn, std::string_view table,
                                            const MigrationList& migrations);
Result<std::vector<std::string>> run_postgres(sql::PgConnection& conn, std::string_view table,
                                              const MigrationList& migrations);

}  // namespace korvel::migrations

namespace korvel::records {

// One insertion step of sorting migrations by name: the element at `pos` moves left past every
// neighbour whose name compares greater (bytewise; a prefix sorts first).
void sort_migrations_step(std::vector<const migrations::Migration*>& list, size_t pos);

}  // namespace korvel::records
