// Task logs, task metrics and replay history on Redis.
//
// A task log line is the JSON document "log:<id>" in the sorted sets "logs:all" and
// "logs:by_job:<job_id>"; a metric is "metric:<id>" in "metrics:all" and
// "metrics:by_task:<task_name>" (scores: the line's or record's time in ms); a replay record is
// "replay:<id>", its id appended to the list "replay:by_original:<original_job_id>". Ids are
// time-ordered UUIDs. Reads skip index members whose document is gone; a document that does not
// decode is `CoreError::Json`, a failing command `CoreError::Redis`. The purges work in batches of
// 500 ids and remove the lines and records logged or recorded strictly before the cutoff; the
// counts count the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/metric.h"
#include "core/redis/pipeline.h"
#include "core/records/replay_history.h"
#include "core/records/task_log.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// ---- Task logs ----

Status write_task_log(const redis::Store& b, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& ns);
// The job's lines, oldest first; with a namespace only the lines written in it.
Result<std::vector<LogEntry>> get_task_logs(const redis::Store& b, const std::string& job_id,
                                            const std::optional<std::string>& ns);
// At most `limit` lines logged at or after `since`, newest first; filters compare byte for byte.
Result<std::vector<LogEntry>> query_task_logs(const redis::Store& b, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since, int64_t limit,
                                              const std::optional<std::string>& ns);
Result<int64_t> purge_task_logs(const redis::Store& b, int64_t cutoff);
// The purge of the lines of one namespace (none: the lines written without one, and index members
// whose document is gone or unreadable).
Result<int64_t> purge_task_logs_in(const redis::Store& b, const std::optional<std::string>& ns, int64_t cutoff);
// What purge_task_logs would delete.
Result<int64_t> count_task_logs(const redis::Store& b, int64_t cutoff);

// ---- Metrics ----

// Adds the writes of one metric record (its document and both indexes) to `p`, their replies
// ignored.
void pipe_metric(const redis::Store& b, redis::Pipeline& p, const MetricEntry& e);
Status record_metric(const redis::Store& b, const std::string& task_name, const std::string& job_id,
                     int64_t wall_time_ns, int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns);
// Records at or after `since`, of one task and one namespace when given, newest first.
Result<std::vector<MetricEntry>> get_job_metrics(const redis::Store& b, int64_t since,
                                                 const std::optional<std::string>& task_name,
                                                 const std::optional<std::string>& ns);
Result<int64_t> purge_metrics(const redis::Store& b, int64_t cutoff);
Result<int64_t> purge_metrics_in(const redis::Store& b, const std::optional<std::string>& ns, int64_t cutoff);
Result<int64_t> count_metrics(const redis::Store& b, int64_t cutoff);

// ---- Replay history ----

Status record_replay(const redis::Store& b, const std::string& original_job_id, const std::string& replay_job_id,
                     const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                     const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error);
// Every replay of the job, newest first (equal times in the order written).
Result<std::vector<ReplayHistoryEntry>> get_replay_history(const redis::Store& b, const std::string& original_job_id);

}  // namespace korvel::storage::redis_backend
