// The result handling of a worker run, on a thread of the writer's own: it reads the result
// channel in batches (the result that ended a wait plus every result already waiting) and hands
// each batch to the result handler, so the run's own thread (which must stay free to run Python's
// signal handlers) only waits for the outcomes, in slices: while storage holds a call up (a batch
// completion or a fence read during an outage waits up to one pool time-out), the run still sees
// stop requests and signals.
//
// Calls run one after another: batches the owner submits (kept results handled again) before the
// channel's next batch. Outcomes are collected in the order the calls ran. At the end of a run that
// cannot wait for a call still running, the owner hands the writer off: its thread finishes what
// was submitted on its own and gives each outcome to the `Orphaned` function (the owner's Python
// hooks are gone by then), then ends; the writer is left running (left_running.h) until then.
//
// Thread-safety: every member but the destructor from the owner's thread only.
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
#include "core/worker/task_pool.h"

namespace korvel::worker {

class ResultWriter final : public LeftRunning {
 public:
  // One call of the result handler: one outcome or error per result, in order. It may update the
  // results (a failure notes what it already wrote), so the batch is handed back with its outcomes.
  using Handler = std::function<std::vector<Result<scheduler::JobOutcome>>(std::vector<scheduler::JobResult>&)>;

  struct Finished {
    std::vector<scheduler::JobResult> batch;
    std::vector<Result<scheduler::JobOutcome>> outcomes;
    bool submitted = false;  // a batch of the owner's; otherwise one read from the channel
  };

  // What becomes of a call that ended after its writer was handed off: run on the writer's thread,
  // and on the owner's for calls that had ended but were not collected (so possibly on both at
  // once). Must not touch Python.
  using Orphaned = std::function<void(Finished)>;

  // Starts the writer's thread reading `results`; fails with "could not start the result writer
  // thread: <reason>".
  static Result<std::unique_ptr<ResultWriter>> start(Handler handler, Orphaned orphaned, ResultReceiver results);

  // Stops reading, finishes what was submitted (outcomes not collected are dropped), joins.
  ~ResultWriter() override;
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  void submit(std::vector<scheduler::JobResult> batch);
  // Waits up to `limit` for the oldest call not collected yet; its outcomes once it has ended.
  std::optional<Finished> wait_for(std::chrono::milliseconds limit);
  // Whether a batch was submitted or read and its outcomes are not collected yet. A batch the
  // writer is reading counts from the moment it leaves the channel.
  bool busy() const;
  // Whether the channel had no sender left and was empty: nothing more comes from it.
  bool disconnected() const;
  // Stops reading the channel and drops it, so later sends find it closed; waits at most for the
  // read in progress (one result wait). The results already waiting in it are handled all the same,
  // as one more batch read from the channel (after the batches submitted before it).
  void stop_reading();

  // Lets `writer` finish what was submitted on its own thread (outcomes to its `Orphaned`
  // function), which then ends; it reads the channel no more. Returns at once; the writer is left
  // running.
  static void hand_off(std::unique_ptr<ResultWriter> writer);

  bool finished() const override;

 private:
  struct Key {};  // only start() builds a writer

 public:
  ResultWriter(Key, Handler handler, Orphaned orphaned, ResultReceiver results)
      : handler_(std::move(handler)), orphaned_(std::move(orphaned)), results_(std::move(results)) {}

 private:
  void run();
  // The channel's next batch (waiting one result wait at most), marked as a running call; nothing
  // when the wait ended empty.
  std::optional<std::vector<scheduler::JobResult>> read_batch();

  Handler handler_;
  Orphaned orphaned_;
  std::mutex reading_mu_;  // guards results_ (held for a whole read, which lasts one result wait at most)
  std::optional<ResultReceiver> results_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::deque<std::vector<scheduler::JobResult>> submitted_;  // not yet taken by the thread
  std::deque<std::vector<scheduler::JobResult>> unread_;     // left in the channel when reading stopped
  bool calling_ = false;                                     // a batch is taken and its call not ended
  std::deque<Finished> finished_;                            // ended, not collected yet
  bool reading_ = true;                                      // the channel is read
  bool disconnected_ = false;                                // the channel was found closed and empty
  bool closed_ = false;                                      // nothing more comes: the thread ends when idle
  bool handed_off_ = false;                                  // outcomes go to `orphaned_`
  bool ended_ = false;                                       // the thread has returned
  std::thread thread_;                                       // last: runs with the members above
};

}  // namespace korvel::worker
