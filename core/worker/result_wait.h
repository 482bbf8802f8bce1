// The result channel's waits and the batch step of a worker run (made by its result writer). They
// touch no Python object.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "core/error/core_error.h"
#include "core/scheduler/completion.h"
#include "core/worker/task_pool.h"

namespace korvel::worker {

inline constexpr std::chrono::milliseconds kResultWait{100};

enum class WaitOutcome { Result, Timeout, Disconnected };

struct ResultWait {
  WaitOutcome outcome = WaitOutcome::Timeout;
  std::optional<scheduler::JobResult> result;  // with Result only
};

// Waits up to `limit` for one result; Disconnected as soon as every sender is gone and the channel
// is empty.
ResultWait poll_result(ResultReceiver& results, std::chrono::milliseconds limit = kResultWait);

// `first` and every result already queued, in arrival order (no cap).
std::vector<scheduler::JobResult> take_batch(scheduler::JobResult first, ResultReceiver& results);

// complete_batch of the scheduler: one outcome or error per result, in order. Once the worker's
// shutdown found storage unreachable (the state's shutdown probe, which a failure here also sets),
// storage is not called: every result gets that error, and is kept or given up by the caller.
std::vector<Result<scheduler::JobOutcome>> handle_result_batch(scheduler::SchedulerState& state,
                                                               std::vector<scheduler::JobResult>& batch);

}  // namespace korvel::worker
