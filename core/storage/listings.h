// The storage facade's archive listings, per-status statistics and the single job counts the
// quota gate and the poller ask for.
//
// Plain dispatchers: the open backend's operation of the same word with the same arguments, its
// value or CoreError returned unchanged. Nothing here writes. Every dispatcher runs on the
// caller's thread; each backend operation checks out its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/cursor.h"
#include "core/records/job.h"
#include "core/records/stats.h"
#include "core/storage/handle.h"

namespace korvel::storage {

// Archived jobs as summaries (no payload, no result), completed_at descending; the namespace,
// when given, filters.
Result<std::vector<Job>> list_archived(const Storage& storage, int64_t limit, int64_t offset,
                                       const std::optional<std::string>& ns);
// The keyset form: archived jobs after `cursor` (completed_at, id), at most `limit`.
Result<std::vector<Job>> list_archived_after(const Storage& storage, int64_t limit,
                                             const std::optional<records::KeysetCursor>& cursor,
                                             const std::optional<std::string>& ns);

// Per-status counts over live and archived jobs, each job counted once; the namespace, when
// given, filters (without one every namespace is counted).
Result<QueueStats> stats(const Storage& storage, const std::optional<std::string>& ns);
Result<QueueStats> stats_by_queue(const Storage& storage, const std::string& queue,
                                  const std::optional<std::string>& ns);
// Every queue with a live or archived job.
Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const Storage& storage,
                                                                     const std::optional<std::string>& ns);

// Live jobs in `status` of the namespace, scoped: without a namespace only jobs without one.
Result<int64_t> count_pending_in_namespace(const Storage& storage, const std::optional<std::string>& ns,
                                           JobStatus status);
// Pending jobs of the queue, every namespace.
Result<int64_t> count_pending_by_queue(const Storage& storage, const std::string& queue);
// Running jobs of the task; the namespace, when given, filters.
Result<int64_t> count_running_by_task(const Storage& storage, const std::string& task_name,
                                      const std::optional<std::string>& ns);

}  // namespace korvel::storage
