// The scheduler threads of a worker run: the scheduler loop (after push-dispatch set-up) and the
// pool's intake side by side; the run is finished when both have ended (the loop after its stop
// signal, the pool after the job channel has closed and its handed-on work is done).
//
// `finished()` may be read from any thread without blocking; `join()` from the owner only. A run
// that cannot wait for the threads leaves them running (left_running.h): the destructor joins.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/error/core_error.h"
#include "core/scheduler/state.h"
#include "core/worker/left_running.h"
#include "core/worker/task_pool.h"

namespace korvel::worker {

class SchedulerThread final : public LeftRunning {
 public:
  SchedulerThread() = default;
  ~SchedulerThread() override { join(); }
  SchedulerThread(const SchedulerThread&) = delete;
  SchedulerThread& operator=(const SchedulerThread&) = delete;

  // Starts both threads with a job channel of 2 x `in_flight`, the jobs the pool may run at once
  // (its threads, async slots or children), so one claim can hand over all the room there is. When
  // the system refuses a thread, nothing is left running (no job was claimed) and the error names
  // the thread and the reason.
  Status start(std::optional<bool> push_dispatch, std::shared_ptr<scheduler::SchedulerState> state,
               std::shared_ptr<TaskPool> pool, ResultSender results, size_t in_flight);
  bool finished() const override { return running_->load() == 0; }
  void join();

 private:
  // Threads still running; shared with them.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::thread intake_;
  std::thread loop_;
};

}  // namespace korvel::worker
