// Task logs in `task_logs`: lines a running task writes about one job. Lines are written once and
// removed only by the retention purges.
//
// Namespace: the reads filter on the namespace only when one is given; without one they see the
// lines of every namespace. A listed line leaves `ns` absent.
//
// Failures: CoreError::pool (no connection) or CoreError::storage. Thread-safety: every operation
// checks out its own connection and runs one statement; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/task_log.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Appends one line with a fresh time-ordered id and logged_at = now.
Status write_task_log(const sql::SqlPool& pool, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& ns);

// Every line of a job, oldest first (lines of one millisecond in no fixed order).
Result<std::vector<LogEntry>> get_task_logs(const sql::SqlPool& pool, const std::string& job_id,
                                            const std::optional<std::string>& ns);

// Lines logged at or after `since`, of one task and one level when given, newest first, at most
// `limit`.
Result<std::vector<LogEntry>> query_task_logs(const sql::SqlPool& pool, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since, int64_t limit,
                                              const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
