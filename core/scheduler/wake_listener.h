// The scheduler's side of its wake-ups: starting and keeping the push listener, reading one
// wake-up from it, the local set of known due times, and arming a due time for a job put back to
// pending (a retry or a sleep).
//
// Locks: the listener slot's mutex and the local due-time set's mutex, each taken alone for a few
// operations. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/state.h"

namespace korvel::scheduler::wake {

// What one push wake-up yields.
struct WakeBatch {
  std::vector<int64_t> due_times;
  bool poll_now = false;
};

inline constexpr size_t kRedisWakeCapacity = 64;

// The push listener for the open backend. SQLite: switches the handle's `listening` flag on and
// returns the handle's in-process wake. PostgreSQL: a channel of capacity 1 fed by the handle's
// wake ticker (one poll-now wake-up every 250 ms, a tick skipped while the channel is full).
// Redis: a channel of 64 fed by the notify listener of (`ns`, `queues`) (storage::start_wake_source).
PushListener start_listener(const storage::Storage& storage, const std::optional<std::string>& ns,
                            const std::vector<std::string>& queues);
// Puts `listener` into the state's slot, dropping one already there.
void store_listener(SchedulerState& state, PushListener listener);
// Sets push_disabled and empties the slot.
void disable_push(SchedulerState& state);
// The slot's listener, leaving the slot empty. An empty slot gives none: on SQLite push mode is
// chosen only by storing a listener first (a backend that pushes by default would start one here
// unless push_disabled is set).
std::optional<PushListener> take_listener(SchedulerState& state);

// Takes the in-process wake state: its due times, and poll_now when the wake-now flag was set or
// no due time was recorded.
WakeBatch take(::korvel::wake::SchedulerWake& wake_state);

// Inserts a due time into the local set (at most kMaxLocalDueTimes: the latest value goes).
void record_local_due_time(SchedulerState& state, int64_t due_ms);
// Time from the wall clock's now to the earliest local due time: 0 when it is not in the future,
// at most 2 s, and 2 s with an empty set.
std::chrono::milliseconds next_due_in(SchedulerState& state);
// Removes every local due time at or before `t_ms`.
void prune_due_times(SchedulerState& state, int64_t t_ms);
// Makes the loop come back for a job of `queue` due at `due_ms`: a future time goes into the
// local set; any other wakes the in-process scheduler of the handle (storage::notify_enqueued).
void arm_due_time(SchedulerState& state, const std::string& queue, int64_t due_ms);

// Lowers next_reschedule_at to `at_ms` when that is earlier (compare-and-swap).
void lower_next_reschedule(SchedulerState& state, int64_t at_ms);
// Takes next_reschedule_at (resetting it to none) and, when it held a time, records it locally.
void flush_next_reschedule(SchedulerState& state);

}  // namespace korvel::scheduler::wake
