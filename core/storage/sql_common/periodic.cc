/*
 * Stores, lists and reschedules periodic tasks, using one statement or one short transaction per
 * attempt. The two reads share `entries`, which turns rows into `PeriodicEntry` values, while
 * deleting and enabling judge the outcome by the number of rows touched. Registering takes more
 * steps: an update, then an insert if nothing matched, and one rerun of both if the insert hits a
 * unique violation.
 */
#include "core/storage/sql_common/periodic.h"

#include <fmt/format.h>

#include <utility>

#include "core/sql/statements/periodic_settings.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// The statement arrives already built, before a connection is checked out, so callers take the
// dialect from the pool.
Result<std::vector<PeriodicEntry>> entries(const sql::SqlPool& pool, const Result<sql::Statement>& stmt) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_all<PeriodicEntry>(*conn, stmt,
                                  [](const sql::Row& row) { return sql::read_periodic_entry(row); });
}

// Update in place, or insert when the task does not exist yet.
Status upsert_periodic(sql::Connection& conn, const PeriodicEntry& entry) {
  return in_transaction(conn, sql::TxnKind::Write, [&]() -> Status {
    KORVEL_ASSIGN_OR_RETURN(
        int64_t updated,
        execute(conn, sql::update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run(conn.dialect(), entry)));
    // The row count decides between the two paths: a matched row means the task exists and must
    // not be inserted again.
    if (updated > 0) return {};
    KORVEL_TRY(execute(conn, sql::insert_into_periodic_tasks(conn.dialect(), entry)));
    return {};
  });
}

}  // namespace

Status register_periodic(const sql::SqlPool& pool, const PeriodicEntry& entry) {
  // Checked before the checkout, so a refused task costs no connection.
  if (entry.kwargs) {
    return CoreError::config(
        fmt::format("periodic task '{}': kwargs is reserved; fold keyword arguments into args", entry.name));
  }
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  Status first = upsert_periodic(*conn, entry);
  // Success and every error other than a unique violation end here; a rerun would not help them.
  if (first.ok() || !first.error().is_db_error(DbErrorKind::UniqueViolation)) return first;
  // The row that caused the violation now exists, so the update is expected to match it. The
  // result is returned as it is, with no third attempt.
  return upsert_periodic(*conn, entry);
}

Result<std::vector<PeriodicEntry>> list_periodic(const sql::SqlPool& pool, const std::optional<std::string>& ns) {
  return entries(pool, sql::select_periodic_tasks_rows_by_filter(pool.dialect(), ns));
}

Result<bool> delete_periodic(const sql::SqlPool& pool, const std::string& name, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(int64_t deleted, execute(*conn, sql::delete_from_periodic_tasks_by_name(conn.dialect(), ns, name)));
  return deleted > 0;
}

Result<bool> set_periodic_enabled(const sql::SqlPool& pool, const std::string& name, bool enabled,
                                  const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(int64_t changed, execute(*conn, sql::update_periodic_tasks_set_enabled(conn.dialect(), enabled, ns, name)));
  return changed > 0;
}

Result<std::vector<PeriodicEntry>> due_periodic(const sql::SqlPool& pool, int64_t now_ms,
                                                const std::optional<std::string>& ns) {
  return entries(pool, sql::select_periodic_tasks_by_filter(pool.dialect(), now_ms, ns));
}

Status update_periodic_schedule(const sql::SqlPool& pool, const std::string& name, int64_t last_run, int64_t next_run,
                                const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The row count is dropped, so a task that no longer exists still gives success.
  KORVEL_TRY(execute(*conn, sql::update_periodic_tasks_set_last_run_next_run(conn.dialect(), last_run, next_run, ns, name)));
  return {};
}

}  // namespace korvel::sql_common
