// The execution pool behind a worker run: it takes the scheduler's jobs from the job channel and
// reports one JobResult per executed job on the result channel. Shared (shared_ptr) by the run and
// the scheduler thread; implemented by the native pool of the Python module and the prefork pool.
// As a StartRoom it tells the poller what it can start at once, so that every job it is handed
// starts at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/scheduler/claim_tokens.h"
#include "core/scheduler/job_result.h"
#include "core/scheduler/start_room.h"

namespace korvel::worker {

using ResultSender = scheduler::Sender<scheduler::JobResult>;
using ResultReceiver = scheduler::Receiver<scheduler::JobResult>;

class TaskPool : public scheduler::StartRoom {
 public:
  virtual ~TaskPool() = default;

  // Called once per run on the scheduler thread: takes jobs until the job channel is closed and
  // drained, runs them and reports their results; returns when the channel has closed (each pool
  // says what of its handed-on work it still waits for).
  virtual void run(scheduler::JobReceiver jobs, ResultSender results) = 0;
  // Marks the pool as stopping: a job it has not started yet (still in the job channel, or waiting
  // for a free thread) is given back for another worker instead of run. Whether it already was.
  virtual bool stop() = 0;
  // Any thread, after `stop`: `run` returns without waiting for tasks still running (a thread
  // cannot be stopped; a task that never returns keeps its thread to the end of the process).
  virtual void abandon() = 0;
  // Forwards a cancel request for a job that may be running in the pool.
  virtual void cancel(const std::string& job_id) = 0;
  // Any thread: the reap failed this attempt as timed out (its job retried or dead-lettered) while
  // the pool may still run it; a pool that does says so when the task returns or is left running.
  virtual void timed_out(const scheduler::TimedOutAttempt&) {}
  // Hands the pool the scheduler's claim-token table (the pool keeps it or lets it go).
  virtual void install_claim_tokens(std::shared_ptr<scheduler::ClaimTokenTable> table) = 0;
  // Any thread: why the pool could not start (the run then fails with this text); none while it
  // starts or runs.
  virtual std::optional<std::string> failed_start() const { return std::nullopt; }
};

}  // namespace korvel::worker
