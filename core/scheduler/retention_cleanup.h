// The cleanup group of the maintenance pass: bounded history under the namespace's elected cleaner.
//
// Retention is per namespace. In each due run the scheduler competes for its namespace's election
// lock ("korvel:retention" for the default namespace, "korvel:retention:ns:" + byte length + ':' +
// namespace otherwise), held by its claim owner for five minutes and extended at each run while
// it keeps winning. Only the holder works out the effective windows, logs the one-time notice when
// retention applies only by default, publishes the windows under "retention:effective:" + label,
// and purges its own namespace's rows (finished archived jobs, dead letters, job errors, metrics,
// task logs) plus expired topic messages, then trims its namespace to the row limits of its quota.
// One namespace's short window never deletes another namespace's history.
//
// Log target "korvel_core::scheduler::maintenance". Nothing here fails toward the caller: every
// failing step is logged and the next runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/retention.h"
#include "core/scheduler/state.h"

namespace korvel::scheduler {

inline constexpr std::string_view kMaintenanceLogTarget = "korvel_core::scheduler::maintenance";
inline constexpr int64_t kRetentionLockTtlMs = 300000;

// The election lock of a namespace's cleaner.
std::string retention_lock_name(const std::optional<std::string>& ns);

// A window as the notice prints it: whole days "7d", else whole hours "36h", whole minutes "90m",
// whole seconds "5s", else milliseconds "1500ms".
std::string format_retention_window(int64_t window_ms);
// An epoch-ms time in UTC as RFC 3339 with the offset "+00:00" and three fraction digits only when
// the milliseconds are not zero; outside the years 0000 to 9999, the number followed by "ms".
std::string format_retention_cutoff(int64_t at_ms);

// The one-time notice that retention is on only by default: the headline naming the namespace
// label, then per window that is on (archived_jobs, dead_letter, task_metrics, job_errors,
// task_logs) "\n  <table>: delete after <window> (cutoff <now - window>)".
std::string retention_default_notice(std::string_view label, const RetentionConfig& windows, int64_t now_ms);

// One cleanup run (the maintenance pass's cleanup group).
void run_retention_cleanup(SchedulerState& state);

}  // namespace korvel::scheduler
