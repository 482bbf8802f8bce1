/*
 * Brings one database from what its record table lists up to the full migration list. `run` holds
 * the shared logic: create the record table, load the recorded names, sort and check the list,
 * then apply what is missing. SQLite and PostgreSQL differ in the callbacks of `RunnerOps` and in
 * the advisory lock held during a PostgreSQL run. Each migration inserts its record row ahead of
 * its own statements in one transaction, so an earlier insert by a concurrent runner surfaces as a
 * unique violation, which `run` settles by reading the table again.
 */
#include "core/migrations/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <set>
#include <utility>

#include "core/clock/clock.h"
#include "core/migrations/render.h"

namespace korvel::records {

// Needs `pos` inside the list and everything left of it already sorted. With names b, c, a and
// `pos` 2, a swaps with c, then with b, giving a, b, c. Equal names don't swap, so duplicates end
// up side by side.
void sort_migrations_step(std::vector<const migrations::Migration*>& list, size_t pos) {
  while (pos > 0 && list[pos - 1]->name() > list[pos]->name()) {
    std::swap(list[pos - 1], list[pos]);
    --pos;
  }
}

}  // namespace korvel::records

namespace korvel::migrations {
namespace {

// What the run needs of one dialect's connection.
struct RunnerOps {
  sql::Dialect dialect;
  std::function<Status(const std::string&)> create_record_table;
  std::function<Result<std::vector<std::string>>(const std::string&)> load_versions;
  std::function<Status(const Migration&)> apply;
};

Result<std::vector<std::string>> run(const RunnerOps& ops, std::string_view table, const MigrationList& migrations) {
  KORVEL_TRY(ops.create_record_table(create_record_table_sql(table, ops.dialect)));
  const std::string select = select_applied_sql(table, ops.dialect);
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> recorded, ops.load_versions(select));
  // The transparent comparator lets the `string_view` from `name()` be looked up without building
  // a string.
  std::set<std::string, std::less<>> applied_before(recorded.begin(), recorded.end());

  // Sorts pointers only; `migrations` keeps ownership and must outlive the run.
  std::vector<const Migration*> sorted;
  sorted.reserve(migrations.size());
  for (const auto& m : migrations) sorted.push_back(m.get());
  for (size_t i = 1; i < sorted.size(); ++i) records::sort_migrations_step(sorted, i);
  // After sorting, comparing neighbours finds every duplicate. Starting at 1 also covers an empty
  // or one-element list.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name() == sorted[i]->name()) {
      return CoreError::config(fmt::format("duplicate migration version: {}", sorted[i]->name()));
    }
  }

  std::vector<std::string> applied;
  for (const Migration* m : sorted) {
    if (applied_before.count(m->name()) != 0) continue;
    Status s = ops.apply(*m);
    if (s.ok()) {
      applied.emplace_back(m->name());
      continue;
    }
    // The violation may also come from one of the migration's own statements. The failed
    // transaction took its record row with it, so finding the name in the table now means another
    // runner committed it; otherwise the original error is returned.
    if (!s.error().is_db_error(DbErrorKind::UniqueViolation)) return std::move(s).error();
    // Another migrator may have recorded it first: its record row took the key.
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> now_recorded, ops.load_versions(select));
    bool recorded_elsewhere = false;
    for (const std::string& v : now_recorded) recorded_elsewhere = recorded_elsewhere || v == m->name();
    if (!recorded_elsewhere) return std::move(s).error();
  }
  return applied;
}

}  // namespace

std::string create_record_table_sql(std::string_view table, sql::Dialect dialect) {
  TableDefinition t{std::string(table),
                    true,
                    {column("version", SqlType::Text).not_null().key(),
                     column("applied_at", SqlType::BigInteger).not_null()},
                    {}};
  return create_table_sql(t, dialect).sql;
}

std::string select_applied_sql(std::string_view table, sql::Dialect) {
  return fmt::format("SELECT {} FROM {}", quote_identifier("version"), quote_identifier(table));
}

std::string record_applied_sql(std::string_view table, std::string_view version, int64_t applied_at_ms,
                               sql::Dialect dialect) {
  // The version goes through `render_literal` because it is text; the timestamp is an integer and
  // needs no quoting.
  return fmt::format("INSERT INTO {} ({}, {}) VALUES ({}, {})", quote_identifier(table), quote_identifier("version"),
                     quote_identifier("applied_at"), render_literal(std::string(version), dialect), applied_at_ms);
}

Status execute_tolerating_column_error(sql::SqliteConnection& conn, std::string_view sql, Tolerance tolerance) {
  Status s = conn.execute(sql);
  if (s.ok()) return s;
  // Each tolerance forgives just its own error kind: a duplicate column under `NoSuchColumnOk`
  // still fails.
  if (tolerance == Tolerance::DuplicateColumnOk && s.error().is_db_error(DbErrorKind::DuplicateColumn)) return {};
  if (tolerance == Tolerance::NoSuchColumnOk && s.error().is_db_error(DbErrorKind::UndefinedColumn)) return {};
  return s;
}

Result<std::vector<std::string>> load_versions_sqlite(sql::SqliteConnection& conn, std::string_view query) {
  return conn.query_texts(query);
}

Status apply_one_sqlite(sql::SqliteConnection& conn, std::string_view table, const Migration& migration,
                        sql::Dialect dialect) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteTransaction txn, sql::SqliteTransaction::begin(conn));
  const int64_t now = clock::now_ms();
  // Strict, so that a key already taken reaches `run` as a unique violation, and before any of the
  // migration's statements has run.
  Status s = execute_tolerating_column_error(conn, record_applied_sql(table, migration.name(), now, dialect),
                                             Tolerance::Strict);
  if (s.ok()) {
    for (const MigrationStatement& stmt : migration.up(dialect)) {
      s = execute_tolerating_column_error(conn, stmt.sql, stmt.tolerance);
      if (!s.ok()) break;
    }
  }
  // The first failure is handed to `abort`, as `run` decides by its error kind.
  if (!s.ok()) return txn.abort(std::move(s).error());
  return txn.commit();
}

Status apply_one_postgres(sql::PgConnection& conn, std::string_view table, const Migration& migration,
                          sql::Dialect dialect) {
  KORVEL_ASSIGN_OR_RETURN(sql::PgTransaction txn, sql::PgTransaction::begin(conn));
  const int64_t now = clock::now_ms();
  Status s = conn.execute(record_applied_sql(table, migration.name(), now, dialect));
  if (s.ok()) {
    for (const MigrationStatement& stmt : migration.up(dialect)) {
      // `stmt.tolerance` isn't consulted: PostgreSQL refuses further statements in a transaction
      // once one has failed, so an error can't be skipped here. Column changes rely on the IF
      // [NOT] EXISTS in their text instead.
      s = conn.execute(stmt.sql);
      if (!s.ok()) break;
    }
  }
  if (!s.ok()) return txn.abort(std::move(s).error());
  return txn.commit();
}

Result<std::vector<std::string>> run_sqlite(sql::SqliteConnection& conn, std::string_view table,
                                            const MigrationList& migrations) {
  // The callbacks capture by reference, which holds because `ops` is used only during this call.
  RunnerOps ops{
      sql::Dialect::Sqlite,
      [&](const std::string& sql) { return execute_tolerating_column_error(conn, sql, Tolerance::Strict); },
      [&](const std::string& sql) { return load_versions_sqlite(conn, sql); },
      [&](const Migration& m) { return apply_one_sqlite(conn, table, m, sql::Dialect::Sqlite); },
  };
  return run(ops, table, migrations);
}

Result<PgMigrationLock> PgMigrationLock::take(sql::PgConnection& conn, std::string_view schema) {
  // Schema "public" gives the key "korvel.migrate:public", which the server hashes to the 64-bit
  // number that advisory locks take. Migrators compete only if they build the same text.
  PgMigrationLock lock(conn, fmt::format("korvel.migrate:{}", schema));
  const std::vector<sql::BindValue> key{sql::BindValue::text(lock.key_)};
  KORVEL_TRY(conn.query("SELECT pg_advisory_lock(hashtextextended($1, 0))", key));
  // Set only after the query succeeded, so a failed `take` leaves nothing for the destructor to
  // unlock.
  lock.held_ = true;
  return lock;
}

PgMigrationLock::~PgMigrationLock() {
  // Moving a guard clears `held_` in the source, so one acquisition is released once, by the last
  // guard to own it.
  if (!held_) return;
  const std::vector<sql::BindValue> key{sql::BindValue::text(key_)};
  (void)conn_->query("SELECT pg_advisory_unlock(hashtextextended($1, 0))", key);
}

Result<std::vector<std::string>> run_postgres(sql::PgConnection& conn, std::string_view table,
                                              const MigrationList& migrations) {
  // The tables go to the session's current schema: take that schema's turn.
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> schema, conn.query_texts("SELECT current_schema()"));
  // Taken before the record table is created or read, so a waiting migrator then sees the rows its
  // predecessor committed. `lock` lives until `run` has returned.
  KORVEL_ASSIGN_OR_RETURN(PgMigrationLock lock, PgMigrationLock::take(conn, schema.empty() ? "" : schema[0]));
  RunnerOps ops{
      sql::Dialect::Postgres,
      [&](const std::string& sql) -> Status {
        // Two sessions creating the table at once: the slower one trips over the catalog's unique
        // key instead of finding the table. Once more, and the table is there.
        Status s = conn.execute(sql);
        // Retries once and for this error kind only; a second failure is returned as it is.
        if (!s.ok() && s.error().is_db_error(DbErrorKind::UniqueViolation)) s = conn.execute(sql);
        return s;
      },
      [&](const std::string& sql) { return conn.query_texts(sql); },
      [&](const Migration& m) { return apply_one_postgres(conn, table, m, sql::Dialect::Postgres); },
  };
  return run(ops, table, migrations);
}

}  // namespace korvel::migrations
