/*
 * Appends one row per measured task run and reads rows back from a given time on. The writer
 * completes the whole entry, id and time included, before it takes a connection, and the reader
 * leaves the filtering to its statement.
 */
#include "core/storage/sql_common/metrics.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


}  // namespace

Status record_metric(const sql::SqlPool& pool, const std::string& task_name, const std::string& job_id,
                     int64_t wall_time_ns, int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns) {
  MetricEntry entry;
  entry.id = records::new_uuid_v7();
  entry.task_name = task_name;
  entry.job_id = job_id;
  entry.wall_time_ns = wall_time_ns;
  entry.memory_bytes = memory_bytes;
  entry.succeeded = succeeded;
  // Taken before the checkout, so a wait for a connection does not shift the recorded time.
  entry.recorded_at = clock::now_ms();
  entry.ns = ns;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The number of changed rows is dropped; the caller learns only whether the insert failed.
  KORVEL_TRY(execute(*conn, sql::insert_into_task_metrics(conn.dialect(), entry)));
  return {};
}

Result<std::vector<MetricEntry>> get_job_metrics(const sql::SqlPool& pool, int64_t since,
                                                 const std::optional<std::string>& task_name,
                                                 const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Both optional filters are passed on as they are, so an absent one is the statement's to handle
  // and no row is dropped here.
  return query_all<MetricEntry>(*conn, sql::select_task_metrics_since(conn.dialect(), since, task_name, ns),
                                [](const sql::Row& row) { return sql::read_metric_entry(row); });
}

}  // namespace korvel::sql_common
