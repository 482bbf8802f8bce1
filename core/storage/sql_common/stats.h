// Counting a queue's jobs on SQLite: the per-status statistics over live and archived jobs, and the
// single counts of live jobs that the quota gate and the poller ask for.
//
// Each call checks out one connection; failures are CoreError::Pool (checkout) or
// CoreError::Storage. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/records/stats.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// The statistics read `jobs`, then `archived_jobs`, grouped by status, inside one read transaction
// (a job that is archived meanwhile is counted once), and add the counts of each status from both
// tables. Stored status codes outside 0 to 5 are ignored. The namespace, when given, filters;
// without one every namespace is counted.
Result<QueueStats> stats(const sql::SqlPool& pool, const std::optional<std::string>& ns);
Result<QueueStats> stats_by_queue(const sql::SqlPool& pool, const std::string& queue,
                                  const std::optional<std::string>& ns);
// Every queue with a row in either table; the map has no defined order.
Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const sql::SqlPool& pool,
                                                                     const std::optional<std::string>& ns);

// Live jobs in `status` of the namespace, scoped: without a namespace only jobs without one.
Result<int64_t> count_pending_in_namespace(const sql::SqlPool& pool, const std::optional<std::string>& ns,
                                           JobStatus status);
// Pending jobs of the queue, every namespace.
Result<int64_t> count_pending_by_queue(const sql::SqlPool& pool, const std::string& queue);
// Running jobs of the task; the namespace, when given, filters (without one every namespace).
Result<int64_t> count_running_by_task(const sql::SqlPool& pool, const std::string& task_name,
                                      const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
