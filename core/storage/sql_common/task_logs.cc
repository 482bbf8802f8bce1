/*
 * Writes log lines and lists them again, each call on a connection it checks out itself. Both
 * listings only build their select and pass it to one shared helper, which checks out the
 * connection, runs the select and turns rows into entries. An error at any step goes straight back
 * to the caller.
 */
#include "core/storage/sql_common/task_logs.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// The log lines of a select, without their namespace.
Result<std::vector<LogEntry>> log_lines(const sql::SqlPool& pool, const Result<sql::Statement>& stmt) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_all<LogEntry>(*conn, stmt, [](const sql::Row& row) -> Result<LogEntry> {
    KORVEL_ASSIGN_OR_RETURN(LogEntry line, sql::read_log_entry(row));
    // Cleared whatever the row held, so a listing filtered on a namespace has the same shape as an
    // unfiltered one.
    line.ns.reset();
    return line;
  });
}

}  // namespace

Status write_task_log(const sql::SqlPool& pool, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& ns) {
  // The clock is read before the checkout, so waiting for a connection does not make the line look
  // later than it was.
  const int64_t now = clock::now_ms();
  const LogEntry line{records::new_uuid_v7(), job_id, task_name, level, message, extra, now, ns};
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_TRY(execute(*conn, sql::insert_into_task_logs(conn.dialect(), line)));
  return {};
}

Result<std::vector<LogEntry>> get_task_logs(const sql::SqlPool& pool, const std::string& job_id,
                                            const std::optional<std::string>& ns) {
  // No connection is held yet, so the dialect comes from the pool.
  return log_lines(pool, sql::select_task_logs_by_job(pool.dialect(), job_id, ns));
}

Result<std::vector<LogEntry>> query_task_logs(const sql::SqlPool& pool, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since, int64_t limit,
                                              const std::optional<std::string>& ns) {
  return log_lines(pool, sql::select_task_logs_filtered(pool.dialect(), since, task_name, level, ns, limit));
}

}  // namespace korvel::sql_common
