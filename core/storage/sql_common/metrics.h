// Task metrics on an SQLite database: one `task_metrics` row per measured run, appended by the
// result handler and read back for `get_metrics`. Rows are never updated; retention removes them
// by age.
//
// Failures: CoreError::pool (no connection), CoreError::storage (the statement).
// Thread-safety: every operation checks out its own connection; call from any thread or process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/metric.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Appends one metric row under a fresh time-ordered id, recorded now; without a namespace the
// row belongs to the default one.
Status record_metric(const sql::SqlPool& pool, const std::string& task_name, const std::string& job_id,
                     int64_t wall_time_ns, int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns);

// The metrics recorded at or after `since` (epoch ms), of one task and of one namespace when
// given (every namespace when `ns` is absent), newest first. Rows recorded in the same
// millisecond come in no particular order.
Result<std::vector<MetricEntry>> get_job_metrics(const sql::SqlPool& pool, int64_t since,
                                                 const std::optional<std::string>& task_name,
                                                 const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
