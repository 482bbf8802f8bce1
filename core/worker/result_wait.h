// The waits of a worker's result loop and its batch step. They touch no Python object: the caller
// releases the interpreter lock around them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/error/core_error.h"
#include "core/scheduler/completion.h"
#include "core/worker/task_pool.h"

namespace korvel::worker {

inline constexpr std::chrono::milliseconds kResultWait{100};

enum class WaitOutcome { Result, Stop, Timeout, Disconnected };

struct ResultWait {
  WaitOutcome outcome = WaitOutcome::Timeout;
  std::optional<scheduler::JobResult> result;  // with Result only
};

// Stop at once (nothing taken) when `should_stop` holds; otherwise poll_result.
ResultWait wait_result(const std::function<bool()>& should_stop, ResultReceiver& results,
                       std::chrono::milliseconds limit = kResultWait);
// Waits up to `limit` for one result; Disconnected as soon as every sender is gone and the channel
// is empty.
ResultWait poll_result(ResultReceiver& results, std::chrono::milliseconds limit = kResultWait);

// `first` and every result already queued, in arrival order (no cap).
std::vector<scheduler::JobResult> take_batch(scheduler::JobResult first, ResultReceiver& results);

// take_batch, then complete_batch of the scheduler: one outcome or error per result, in order.
std::vector<Result<scheduler::JobOutcome>> handle_result_batch(scheduler::SchedulerState& state,
                                                               std::vector<scheduler::JobResult>& batch);

}  // namespace korvel::worker
