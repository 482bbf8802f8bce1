// The maintenance pass: the housekeeping half of the scheduler loop.
//
// Each call advances four tick counters and runs, in this order, each group whose counter reached
// a multiple of its interval (an interval of 0 switches the group off):
// - reap (every `reap_interval` passes): ends pending jobs past their expiry, removes expired
//   locks and stale execution claims (claims of Running jobs stay), fails running jobs that
//   overran their timeout or whose pushed delivery was never settled, and takes over the running
//   jobs of workers silent for 30 seconds (a compare-and-set on the claim's owner, so one of
//   several competing schedulers wins);
// - periodic (every `periodic_interval` passes): enqueues due periodic tasks under the unique key
//   "periodic:<name>:<due time>", so every worker firing the same due run shares one job, and moves
//   their schedules on;
// - cleanup (every `cleanup_interval` passes): retention, retention_cleanup.h;
// - dead-letter auto-retry (every `dlq_auto_retry_interval` passes, only with
//   `dlq_auto_retry_delay_ms`): re-enqueues at most 50 dead letters of the served, unpaused queues
//   per run, never one shed by CoDel, a rate limit or a quota.
//
// Runs on the scheduler loop only, never concurrently with itself or a poll cycle of the same
// scheduler. A failing entry is logged and the next one handled; errors never leave the call.
// Log targets "korvel_core::scheduler::maintenance", and "korvel_core::scheduler" for the
// group-level failures "reap error", "periodic check error" and "dlq auto-retry error".
#pragma once

#include <cstdint>

#include "core/scheduler/state.h"

namespace korvel::scheduler {

inline constexpr int64_t kStaleClaimAgeMs = 3600000;
inline constexpr int64_t kWorkerSilenceMs = 30000;
inline constexpr int64_t kDlqAutoRetryBatch = 50;

// One pass with the state's own counters (state.maintenance_ticks, owned by the loop task).
// True exactly when the periodic group ran and its listing of due tasks succeeded.
bool maintenance_tick(SchedulerState& state);
// The same with counters the caller owns.
bool maintenance_tick(SchedulerState& state, MaintenanceTicks& ticks);

}  // namespace korvel::scheduler
