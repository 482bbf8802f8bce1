// Claims whose answer was lost. A claim call that fails for want of an answer may still have been
// applied: a Redis script that ran before the connection broke, a PostgreSQL commit whose reply
// never came. Its jobs are then Running under this worker's claim, started "now", yet nothing here
// holds them; left alone they would wait out their time-out and be charged an attempt for a run
// that never happened. The same holds for a claimed job the poller could not put back.
//
// So a failed poll marks that claims may be lost, and the next poll first gives back, as soon as
// storage answers, every job Running under this worker's claim that this worker does not hold: not
// in flight (handed to the pool) and not just released with that claim (a result being settled or
// kept for another attempt). Each goes back as it was before the claim: Pending at its own
// scheduled_at, its claim cleared, its attempt count unchanged, no event, and only while it still
// runs that attempt under that claim (compare-and-set on the owner and epoch), so a job another
// worker took meanwhile is never touched. The mark stays until one look finds storage answering.
//
// Runs on the scheduler loop's thread (the poller's), so no claim of this worker is between its
// call and its hand-over meanwhile; holds the state's settle_mu while it looks.
#pragma once

#include "core/error/core_error.h"
#include "core/scheduler/state.h"

namespace korvel::scheduler::lost_claims {

// A poll failed with `error`, or could not put a claimed job back: jobs may be Running under this
// worker's claim that it does not hold.
void note_failed_poll(SchedulerState& state, const CoreError& error);

// When a failed poll marked it, gives back the jobs Running under this worker's claim that it does
// not hold (see above). Nothing during a drain, or while results are kept for another attempt.
void give_back(SchedulerState& state);

}  // namespace korvel::scheduler::lost_claims
