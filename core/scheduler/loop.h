// The scheduler loop: when a worker polls for due jobs and when it runs its maintenance pass.
//
// Polling mode (no push listener): wait the poll interval, cut short by the dispatch-now
// notification; poll until a call finds nothing, then run one maintenance pass; while neither
// worked the wait doubles up to 200 ms (a longer poll interval is kept for the first wait only).
//
// Push mode (a listener was stored before the loop started): poll at once, then wait until the
// earliest known due time, never less than 100 ms and never more than 2 s after the end of the last
// poll cycle, cut short by listener wake-ups and the dispatch-now notification; the maintenance
// pass runs on its own 200 ms grid, one tick at once when ticks were missed, never a burst.
//
// The loop runs on one thread until shutdown_notify is given; it then drops its listener and its
// job sender (closing the job channel after the jobs already queued). It holds no lock across a
// wait, and a poll cycle is never interrupted: wake-ups arriving meanwhile are taken at the next
// wait (notifications collapse into one).
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "core/scheduler/state.h"

namespace korvel::scheduler {

// The two steps the loop drives. Production uses poll_and_dispatch and maintenance_tick
// (default_loop_steps); tests substitute their own.
struct LoopSteps {
  // One poller call: true when it did work that asks for another call at once.
  std::function<bool(SchedulerState&, JobSender&)> poll;
  // One maintenance pass: true when it counted as work.
  std::function<bool(SchedulerState&)> maintenance;
};

LoopSteps default_loop_steps();

// Runs until shutdown_notify is given; `sender` is dropped when it returns.
void scheduler_run_loop(std::shared_ptr<SchedulerState> state, JobSender sender, LoopSteps steps);

// Push-dispatch set-up (false: disabled; true: the backend's listener stored; unset: the backend's
// default, polling on SQLite). A listener whose thread cannot be started is logged and the loop
// polls instead.
void set_up_push(std::optional<bool> push_dispatch, SchedulerState& state);

// The scheduler thread's work: sets up push dispatch (false: disabled; true: the backend's listener
// stored; unset: the backend's default, polling on SQLite), then runs the loop and the pool intake
// on two threads and returns when both have ended. `pool_intake` consumes the job channel until it
// is closed and drained.
void scheduler_thread_task(std::optional<bool> push_dispatch, std::shared_ptr<SchedulerState> state,
                           JobSender sender, std::function<void()> pool_intake, LoopSteps steps);

}  // namespace korvel::scheduler
