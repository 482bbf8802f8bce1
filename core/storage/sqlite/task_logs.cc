/*
 * Stores task log lines in SQLite and reads them back. Both reads build their own select and hand
 * it to `log_lines`, which runs it on a pooled connection and strips the namespace; the write
 * checks out a connection of its own.
 */
#include "core/storage/sqlite/task_logs.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kLite = sql::Dialect::Sqlite;

// The log lines of a select, without their namespace.
Result<std::vector<LogEntry>> log_lines(sql::SqlitePool& pool, const Result<sql::Statement>& stmt) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return query_all<LogEntry>(*conn, stmt, [](const sql::SqliteStatement& row) -> Result<LogEntry> {
    KORVEL_ASSIGN_OR_RETURN(LogEntry line, sql::read_log_entry(row));
    // The namespace serves only as a filter in the selects; it is cleared here even when the
    // stored row has one, so callers cannot tell lines of different namespaces apart.
    line.ns.reset();
    return line;
  });
}

}  // namespace

Status write_task_log(sql::SqlitePool& pool, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& ns) {
  // The clock is read before the checkout, so waiting for a free connection does not move the
  // line's timestamp.
  const int64_t now = clock::now_ms();
  // The values are matched by position, and several neighbours are plain strings, so swapping two
  // of them would still compile and store them in the wrong columns.
  const LogEntry line{records::new_uuid_v7(), job_id, task_name, level, message, extra, now, ns};
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  KORVEL_TRY(execute(*conn, sql::insert_into_task_logs(kLite, line)));
  return {};
}

Result<std::vector<LogEntry>> get_task_logs(sql::SqlitePool& pool, const std::string& job_id,
                                            const std::optional<std::string>& ns) {
  return log_lines(pool, sql::select_task_logs_by_job(kLite, job_id, ns));
}

Result<std::vector<LogEntry>> query_task_logs(sql::SqlitePool& pool, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since, int64_t limit,
                                              const std::optional<std::string>& ns) {
  // The select takes `since` first and `limit` last, unlike this function; `task_name`, `level`
  // and `ns` share one type, so their order needs care.
  return log_lines(pool, sql::select_task_logs_filtered(kLite, since, task_name, level, ns, limit));
}

}  // namespace korvel::sqlite
