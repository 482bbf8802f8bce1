/*
 * Builds the production loop steps, putting recovery of lost claims ahead of every poll.
 */
#include "core/scheduler/loop.h"
#include "core/scheduler/lost_claims.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/poller.h"

namespace korvel::scheduler {

LoopSteps default_loop_steps() {
  return LoopSteps{
      [](SchedulerState& state, JobSender& sender) {
        // Returns at once unless claims_maybe_lost is set; it never counts as work.
        lost_claims::give_back(state);
        return poll_and_dispatch(state, sender);
      },
      [](SchedulerState& state) { return maintenance_tick(state); },
  };
}

}  // namespace korvel::scheduler
