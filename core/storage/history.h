// The storage facade's record of past work: task logs, the audit log, durable steps, task
// metrics and replay history.
//
// Plain dispatchers: the open backend's operation of the same word with the same arguments, its
// value or CoreError returned unchanged. Every dispatcher runs on the caller's thread; each
// backend operation checks out its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/audit.h"
#include "core/records/bytes.h"
#include "core/records/claims.h"
#include "core/records/metric.h"
#include "core/records/pending_step.h"
#include "core/records/replay_history.h"
#include "core/records/step.h"
#include "core/records/step_limits.h"
#include "core/records/task_log.h"
#include "core/storage/handle.h"

namespace korvel::storage {

// ---- Task logs ----------------------------------------------------------------------------------
// Reads filter by namespace only when one is given.

// Appends one line with a fresh time-ordered id, logged now.
Status write_task_log(const Storage& storage, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& ns);
// Every line of a job, oldest first.
Result<std::vector<LogEntry>> get_task_logs(const Storage& storage, const std::string& job_id,
                                            const std::optional<std::string>& ns);
// Lines logged at or after `since`, of one task and one level when given, newest first, at most
// `limit`.
Result<std::vector<LogEntry>> query_task_logs(const Storage& storage, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since, int64_t limit,
                                              const std::optional<std::string>& ns);

// ---- Audit log ----------------------------------------------------------------------------------

// Stores the records; a record whose id is stored already keeps the first copy. All or none on
// the SQL backends; on Redis the records stored before a failing command stay.
Status append_audit(const Storage& storage, const std::vector<AuditRecord>& records);
// Deletes the namespace's records older than `cutoff`, and its "read" records older than
// `read_cutoff`, in bounded sweeps; the number deleted.
Result<int64_t> prune_audit(const Storage& storage, const std::string& ns, int64_t cutoff, int64_t read_cutoff);

// ---- Durable steps ------------------------------------------------------------------------------
// Commits run under the job's execution claim (`StepFence`): CoreError::ClaimLost when the attempt
// no longer owns the job, CoreError::StepDivergence for a step that does not continue the stored
// sequence, CoreError::StepLimitExceeded past a limit.

using korvel::StepFence;
using korvel::SleepCommit;
using korvel::StepTally;

// The job's steps in ascending position (with a namespace, only those stored under it).
Result<std::vector<RecordedStep>> load_steps(const Storage& storage, const std::string& job_id,
                                             const std::optional<std::string>& ns);
// Records a run step at its position; true (nothing written) when exactly that step is stored.
// `tally` (SQL backends) spares re-reading the earlier steps while it still matches them.
Result<bool> commit_run(const Storage& storage, const StepFence& fence, const PendingStep& step, StepLimits limits,
                        StepTally* tally = nullptr);
// Records a sleep step until `wake_at` and parks the job until the deadline in force.
Result<SleepCommit> commit_sleep(const Storage& storage, const StepFence& fence, const PendingStep& step,
                                 int64_t wake_at, StepLimits limits);

// ---- Metrics and replay history -----------------------------------------------------------------

// Appends one run metric under a fresh time-ordered id, recorded now.
Status record_metric(const Storage& storage, const std::string& task_name, const std::string& job_id,
                     int64_t wall_time_ns, int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns);
// Metrics recorded at or after `since`, of one task and one namespace when given, newest first.
Result<std::vector<MetricEntry>> get_job_metrics(const Storage& storage, int64_t since,
                                                 const std::optional<std::string>& task_name,
                                                 const std::optional<std::string>& ns);

// Appends one replay of a job under a fresh time-ordered id, replayed now.
Status record_replay(const Storage& storage, const std::string& original_job_id, const std::string& replay_job_id,
                     const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                     const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error);
// Every replay of the job, newest first.
Result<std::vector<ReplayHistoryEntry>> get_replay_history(const Storage& storage, const std::string& original_job_id);

}  // namespace korvel::storage
