// Statements over `periodic_tasks` and `dashboard_settings`, and the row reader of a periodic task.
//
// A periodic task is identified by (namespace, name): every statement that picks one row tests the
// namespace scope first ("namespace" = $k, or "namespace" IS NULL for a caller without one) and
// then the name. The due-task read is the exception: without a namespace it has no namespace test
// and returns the due tasks of every namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/periodic.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

class Row;

class SqliteStatement;
class PgResult;

namespace schema::periodic_tasks {
inline constexpr Table table{"periodic_tasks"};
inline constexpr Column name{table, "name"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column cron_expr{table, "cron_expr"};
inline constexpr Column args{table, "args"};
inline constexpr Column kwargs{table, "kwargs"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column enabled{table, "enabled"};
inline constexpr Column last_run{table, "last_run"};
inline constexpr Column next_run{table, "next_run"};
inline constexpr Column timezone{table, "timezone"};
inline constexpr Column ns{table, "namespace"};
}  // namespace schema::periodic_tasks

namespace schema::dashboard_settings {
inline constexpr Table table{"dashboard_settings"};
inline constexpr Column key{table, "key"};
inline constexpr Column value{table, "value"};
inline constexpr Column updated_at{table, "updated_at"};
}  // namespace schema::dashboard_settings

// ---- periodic_tasks -------------------------------------------------------------------------

// The 11 qualified columns of a periodic row, in `PeriodicEntry` field order.
const std::vector<Expr>& periodic_tasks_columns();

// INSERT INTO "periodic_tasks" (name, task_name, cron_expr, args, kwargs, queue, enabled, next_run,
// timezone, namespace) VALUES (...): args, kwargs, timezone and namespace are DEFAULT on
// PostgreSQL and left out on SQLite when absent. `last_run` is not written.
Result<Statement> insert_into_periodic_tasks(Dialect d, const PeriodicEntry& entry);

// Re-registration in place: writes task_name, cron_expr, args, kwargs, queue and timezone (the
// nullable ones NULL when absent) and
//   "next_run" = CASE WHEN (<schedule changed>) THEN ($k) ELSE ("periodic_tasks"."next_run") END
// so the stored next run stays unless the cron expression or the time zone changed (a stored zone
// against none, or none against a new one, is a change). Selects the row by entry.ns and
// entry.name; `enabled` and `last_run` are left alone.
Result<Statement> update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run(
    Dialect d, const PeriodicEntry& entry);

// UPDATE "periodic_tasks" SET "enabled" = $1 WHERE ((scope) AND ("periodic_tasks"."name" = $k)).
Result<Statement> update_periodic_tasks_set_enabled(Dialect d, bool enabled, std::optional<std::string> ns,
                                                    std::string name);
// UPDATE "periodic_tasks" SET "last_run" = $1, "next_run" = $2 WHERE ((scope) AND (name)).
Result<Statement> update_periodic_tasks_set_last_run_next_run(Dialect d, int64_t last_run, int64_t next_run,
                                                              std::optional<std::string> ns, std::string name);
// DELETE FROM "periodic_tasks" WHERE ((scope) AND ("periodic_tasks"."name" = $k)).
Result<Statement> delete_from_periodic_tasks_by_name(Dialect d, std::optional<std::string> ns, std::string name);

// The listing: every row of the caller's namespace scope, no order.
Result<Statement> select_periodic_tasks_rows_by_filter(Dialect d, std::optional<std::string> ns);
// The due tasks: WHERE (("enabled" = $1) AND ("next_run" <= $2)), enabled bound true, and
// AND ("namespace" = $3) only when a namespace is given.
Result<Statement> select_periodic_tasks_by_filter(Dialect d, int64_t now, std::optional<std::string> ns);

// A row of `periodic_tasks_columns()`.
Result<PeriodicEntry> read_periodic_entry(const SqliteStatement& row);
Result<PeriodicEntry> read_periodic_entry(const Row& row);
Result<PeriodicEntry> read_periodic_entry(const PgResult& rows, int row);

// ---- dashboard_settings ---------------------------------------------------------------------

// Set a value: INSERT ... VALUES ($1, $2, $3) ON CONFLICT ("key") DO UPDATE SET "value" = $4,
// "updated_at" = $5 (value and time bound a second time).
Result<Statement> upsert_dashboard_settings(Dialect d, std::string key, std::string value, int64_t updated_at);

// Set a value only if the key is unset: INSERT ... VALUES ($1, $2, $3) ON CONFLICT DO NOTHING.
Result<Statement> upsert_dashboard_settings_2(Dialect d, std::string key, std::string value, int64_t updated_at);

// Compare-and-set: UPDATE "dashboard_settings" SET "value" = $1, "updated_at" = $2
// WHERE (("dashboard_settings"."key" = $3) AND ("dashboard_settings"."value" = $4)).
Result<Statement> update_dashboard_settings_set_value_updated_at(Dialect d, std::string value, int64_t updated_at,
                                                                 std::string key, std::string expected);

// DELETE FROM "dashboard_settings" WHERE ("dashboard_settings"."key" = $1).
Result<Statement> delete_from_dashboard_settings_by_key(Dialect d, std::string key);

// key, value, updated_at (qualified).
const std::vector<Expr>& cols_dashboard_settings_key_value_updated_at();
Result<Statement> select_dashboard_settings_key_value_updated_at_all(Dialect d);
// ... WHERE ("dashboard_settings"."key" = $1) LIMIT $2 (bound 1).
Result<Statement> select_dashboard_settings_key_value_updated_at_by_key(Dialect d, std::string key);

std::vector<StatementSample> periodic_settings_samples();

}  // namespace korvel::sql
