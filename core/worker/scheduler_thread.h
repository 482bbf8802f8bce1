// The scheduler thread of a worker run: push-dispatch set-up, then the scheduler loop and the
// pool's intake side by side; it ends when both have ended (the loop after its stop signal, the
// pool after the job channel has closed and its handed-on work is done).
//
// `finished()` may be read from any thread without blocking; `join()` from the owner only.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/scheduler/state.h"
#include "core/worker/task_pool.h"

namespace korvel::worker {

class SchedulerThread {
 public:
  SchedulerThread() = default;
  ~SchedulerThread() { join(); }
  SchedulerThread(const SchedulerThread&) = delete;
  SchedulerThread& operator=(const SchedulerThread&) = delete;

  // Starts the thread with a job channel of 2 x `workers`; false when it could not be started (nothing was run).
  bool start(std::optional<bool> push_dispatch, std::shared_ptr<scheduler::SchedulerState> state,
             std::shared_ptr<TaskPool> pool, ResultSender results, size_t workers);
  bool finished() const { return finished_->load(); }
  void join();
  // Leaves the thread running on its own (it still ends after its stop signal).
  void detach();

 private:
  // Shared with the thread, which may outlive a detached owner.
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace korvel::worker
