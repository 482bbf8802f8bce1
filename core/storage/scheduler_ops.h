// Storage operations the scheduler's maintenance needs beyond the facade's shared ones: the expiry
// that reports the jobs it ended, and the retention sweeps of one namespace, which delete only that
// namespace's rows (none: the rows stored without one). Job errors follow their job's namespace;
// errors of a job stored nowhere go with the sweep without a namespace.
//
// Dispatchers run on the caller's thread; each batch checks out its own connection. A failing
// batch returns its error and earlier batches stay deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/storage/handle.h"

namespace korvel::storage {

// Receives the jobs one expiry batch ended, right after the batch committed.
using ExpiredBatchFn = std::function<void(const std::vector<Job>&)>;
// Ends every pending job whose expires_at lies strictly before `now_ms` ("expired"), handing each
// non-empty batch of ended jobs to `on_batch`; the number ended.
Result<uint64_t> expire_pending_jobs_listed(const Storage& storage, int64_t now_ms, const ExpiredBatchFn& on_batch);

// Archived jobs: with a cutoff, those without a result TTL of their own completed before it; then,
// always, those whose own result TTL ran out by `now`. The number deleted.
Result<int64_t> purge_completed_with_ttl_in(const Storage& storage, const std::optional<std::string>& ns,
                                            std::optional<int64_t> cutoff, int64_t now);
// Dead letters, the same two phases over failed_at.
Result<int64_t> purge_dead_with_ttl_in(const Storage& storage, const std::optional<std::string>& ns,
                                       std::optional<int64_t> cutoff, int64_t now);
// Job errors, task metrics and task log lines older than `cutoff`.
Result<int64_t> purge_job_errors_in(const Storage& storage, const std::optional<std::string>& ns, int64_t cutoff);
Result<int64_t> purge_metrics_in(const Storage& storage, const std::optional<std::string>& ns, int64_t cutoff);
Result<int64_t> purge_task_logs_in(const Storage& storage, const std::optional<std::string>& ns, int64_t cutoff);

}  // namespace korvel::storage
