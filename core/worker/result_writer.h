// The result handler's calls of a worker run, made on a thread of the writer's own so that the
// result loop can wait for each in slices: while storage holds a call up (a batch completion or a
// fence read during an outage waits up to one pool time-out), the loop still sees stop requests
// and signals.
//
// Calls run one after another in the order submitted. The owner (the result loop's thread) submits
// batches and collects their outcomes. At the end of a run that cannot wait for a call still
// running, the owner hands the writer off: its thread finishes what was submitted on its own and
// gives each outcome to the `Orphaned` function (the owner's Python hooks are gone by then), then
// ends; the writer is left running (left_running.h) until then.
//
// Thread-safety: submit, wait_for, busy and hand_off from the owner's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error/core_error.h"
#include "core/scheduler/completion.h"
#include "core/worker/left_running.h"

namespace korvel::worker {

class ResultWriter final : public LeftRunning {
 public:
  // One call of the result handler: one outcome or error per result, in order. It may update the
  // results (a failure notes what it already wrote), so the batch is handed back with its outcomes.
  using Handler = std::function<std::vector<Result<scheduler::JobOutcome>>(std::vector<scheduler::JobResult>&)>;

  struct Finished {
    std::vector<scheduler::JobResult> batch;
    std::vector<Result<scheduler::JobOutcome>> outcomes;
  };

  // What becomes of a call that ended after its writer was handed off: run on the writer's thread,
  // and on the owner's for calls that had ended but were not collected (so possibly on both at
  // once). Must not touch Python.
  using Orphaned = std::function<void(Finished)>;

  // Starts the writer's thread; fails with "could not start the result writer thread: <reason>".
  static Result<std::unique_ptr<ResultWriter>> start(Handler handler, Orphaned orphaned);

  // Finishes what was submitted and not collected (its outcomes dropped), then joins the thread.
  ~ResultWriter() override;
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  void submit(std::vector<scheduler::JobResult> batch);
  // Waits up to `limit` for the oldest call not collected yet; its outcomes once it has ended.
  std::optional<Finished> wait_for(std::chrono::milliseconds limit);
  // Whether a call was submitted and not collected yet.
  bool busy() const;

  // Lets `writer` finish what was submitted on its own thread (outcomes to its `Orphaned`
  // function), which then ends. Returns at once; the writer is left running.
  static void hand_off(std::unique_ptr<ResultWriter> writer);

  bool finished() const override;

 private:
  struct Key {};  // only start() builds a writer

 public:
  ResultWriter(Key, Handler handler, Orphaned orphaned)
      : handler_(std::move(handler)), orphaned_(std::move(orphaned)) {}

 private:

  void run();

  Handler handler_;
  Orphaned orphaned_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::deque<std::vector<scheduler::JobResult>> submitted_;  // not yet taken by the thread
  bool calling_ = false;                                     // the thread is inside the handler
  std::deque<Finished> finished_;                            // ended, not collected yet
  bool closed_ = false;                                      // nothing more comes: the thread ends when idle
  bool handed_off_ = false;                                  // outcomes go to `orphaned_`
  bool ended_ = false;                                       // the thread has returned
  std::thread thread_;                                       // last: runs with the members above
};

}  // namespace korvel::worker
