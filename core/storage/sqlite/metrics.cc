/*
 * Writes one metrics row per call and reads rows back by time and, optionally, task name and
 * namespace. A record gets its id and timestamp here, not from the caller. Both operations are
 * single statements on one pooled connection, so neither opens a transaction.
 */
#include "core/storage/sqlite/metrics.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kD = sql::Dialect::Sqlite;

}  // namespace

Status record_metric(sql::SqlitePool& pool, const std::string& task_name, const std::string& job_id,
                     int64_t wall_time_ns, int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns) {
  MetricEntry entry;
  entry.id = records::new_uuid_v7();
  entry.task_name = task_name;
  entry.job_id = job_id;
  entry.wall_time_ns = wall_time_ns;
  entry.memory_bytes = memory_bytes;
  entry.succeeded = succeeded;
  // The time is taken before the checkout, so a wait for a free connection does not push
  // recorded_at later.
  entry.recorded_at = clock::now_ms();
  entry.ns = ns;
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  // The changed-row count is dropped; only a failure reaches the caller.
  KORVEL_TRY(execute(*conn, sql::insert_into_task_metrics(kD, entry)));
  return {};
}

Result<std::vector<MetricEntry>> get_job_metrics(sql::SqlitePool& pool, int64_t since,
                                                 const std::optional<std::string>& task_name,
                                                 const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return query_all<MetricEntry>(*conn, sql::select_task_metrics_since(kD, since, task_name, ns),
                                [](const sql::SqliteStatement& row) { return sql::read_metric_entry(row); });
}

}  // namespace korvel::sqlite
