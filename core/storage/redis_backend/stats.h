// Job counts and queue statistics on Redis. Without a namespace the counts come from the server
// (SCARD and SINTERCARD over the index sets, so Redis 7.0 or later); with one they come from reading
// every live and archived document, since the status sets are not kept per namespace. `pending`
// and `running` count live jobs, the four other counts archived ones. The six server-side counts
// of one result are read in one transaction, so a job that settles meanwhile is counted once.
//
// Failures: `CoreError::Redis` for a failing command or a reply of the wrong shape, `CoreError::Json`
// for a document that does not decode, or the pool's error; no partial statistics. Every call
// checks out its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/records/stats.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

Result<QueueStats> stats(const redis::Store& b, const std::optional<std::string>& ns);
Result<QueueStats> stats_by_queue(const redis::Store& b, const std::string& queue, const std::optional<std::string>& ns);
// Every queue with a live or archived job (in the namespace, when given).
Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const redis::Store& b,
                                                                     const std::optional<std::string>& ns);
// Live jobs of the namespace (none: those stored without one) in `status`.
Result<int64_t> count_pending_in_namespace(const redis::Store& b, const std::optional<std::string>& ns,
                                           JobStatus status);
// Pending jobs of a queue, every namespace.
Result<int64_t> count_pending_by_queue(const redis::Store& b, const std::string& queue);
// Running jobs of a task (in the namespace, when given; a job whose document is gone then does not
// count).
Result<int64_t> count_running_by_task(const redis::Store& b, const std::string& task_name,
                                      const std::optional<std::string>& ns);

}  // namespace korvel::storage::redis_backend
