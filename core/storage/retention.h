// The storage facade's retention: the preview of what the purges would delete, the archive move of
// finished jobs, the namespace trim of the archive, the purges by age, and the publication of the
// windows a namespace's cleaner enforces. (The two-phase purges of dead letters and archived jobs
// with their own result TTLs are in mod.h.)
//
// Dispatchers run on the caller's thread; each backend operation checks out its own connection.
// The purges run in bounded batches: a failing batch returns its error and earlier batches stay
// deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/retention.h"
#include "core/records/retention_counts.h"
#include "core/storage/handle.h"

namespace korvel::storage {

using korvel::RetentionCutoffs;
using korvel::RetentionCounts;

// Counts, without writing, what the retention purges would delete as of `now`.
Result<RetentionCounts> dry_run_retention(const Storage& storage, const RetentionCutoffs& cutoffs, int64_t now);
// Moves the finished jobs still among the live ones that completed before `cutoff` into the
// archive, all or none; the number moved.
Result<int64_t> archive_old_jobs(const Storage& storage, int64_t cutoff);
// Cuts the namespace's archived jobs (scoped) down to `max_rows`, oldest first; the number deleted.
Result<int64_t> trim_archived_over(const Storage& storage, const std::optional<std::string>& ns, int64_t max_rows);
// Archived Complete jobs that completed before `cutoff`, with their history; the number deleted.
Result<int64_t> purge_completed(const Storage& storage, int64_t cutoff);
// Job errors, task log lines and task metrics older than `cutoff`; the rows deleted.
Result<int64_t> purge_job_errors(const Storage& storage, int64_t cutoff);
Result<int64_t> purge_task_logs(const Storage& storage, int64_t cutoff);
Result<int64_t> purge_metrics(const Storage& storage, int64_t cutoff);

// Publishes `report` as the effective retention of the namespace: its compact JSON document stored
// through the open backend's settings under "retention:effective:" and the namespace, or
// "default" without one (so a queue without a namespace and one named "default" share the key).
// Each publication replaces the whole previous document. A failed write returns the backend's
// error and leaves the stored document as it was.
Status effective_retention_report(const Storage& storage, const std::optional<std::string>& ns,
                                  const EffectiveRetention& report);

}  // namespace korvel::storage
