/*
 * Takes results from the channel to the scheduler: a bounded wait yields one, whatever is queued
 * behind it joins the batch, and the batch is completed unless the shutdown probe already holds an
 * error.
 */
#include "core/worker/result_wait.h"

namespace korvel::worker {

ResultWait poll_result(ResultReceiver& results, std::chrono::milliseconds limit) {
  // Receiving comes before the closed check, so a queued result is handed out even after the
  // senders are gone.
  if (auto r = results.recv_for(limit)) return {WaitOutcome::Result, std::move(r)};
  if (results.is_closed()) return {WaitOutcome::Disconnected, std::nullopt};
  return {WaitOutcome::Timeout, std::nullopt};
}

std::vector<scheduler::JobResult> take_batch(scheduler::JobResult first, ResultReceiver& results) {
  std::vector<scheduler::JobResult> batch;
  batch.push_back(std::move(first));
  while (auto more = results.try_recv()) batch.push_back(std::move(*more));
  return batch;
}

std::vector<Result<scheduler::JobOutcome>> handle_result_batch(scheduler::SchedulerState& state,
                                                               std::vector<scheduler::JobResult>& batch) {
  if (std::optional<CoreError> away = state.shutdown_probe.away()) {
    // One copy of the error per result keeps positions matched: a batch of 3 gets 3 errors.
    return std::vector<Result<scheduler::JobOutcome>>(batch.size(), Result<scheduler::JobOutcome>(*away));
  }
  std::vector<Result<scheduler::JobOutcome>> outcomes = scheduler::complete_batch(state, batch);
  for (const Result<scheduler::JobOutcome>& outcome : outcomes) {
    if (!outcome.ok() && state.shutdown_probe.note(outcome.error())) break;
  }
  return outcomes;
}

}  // namespace korvel::worker
