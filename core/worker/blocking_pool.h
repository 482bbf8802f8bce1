// A fixed set of threads that run blocking work handed to them one item at a time (the synchronous
// tasks of the native pool).
//
// Lifecycle: `start` makes the pool with all its threads running, or fails (no thread left running)
// when the system refuses one; `stop()` (idempotent, also run by the destructor) lets the threads
// finish every item already handed over, then joins them, unless the pool was abandoned: a task
// that never returns then keeps its thread, detached, and the owner goes on. Callers bound what they hand over
// themselves (the native pool holds one permit per item); `submit` never blocks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error/core_error.h"

namespace korvel::worker {

class BlockingPool {
 public:
  // A running pool of `threads` threads; a Worker error naming the pool and the system's reason
  // when one cannot be started.
  static Result<std::unique_ptr<BlockingPool>> start(size_t threads);

  ~BlockingPool() { stop(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work` for the next free thread; false (work not run) once stop has begun.
  bool submit(std::function<void()> work);
  // Owner only: waits until every thread has ended, or until `abandon` was called (the threads
  // still running are then left to end on their own).
  void stop();
  // Any thread: a `stop` waiting now or later returns without waiting for work still running.
  void abandon();

 private:
  // Shared with the threads, which may outlive an abandoned pool.
  struct Shared {
    std::mutex mu;  // guards everything below
    std::condition_variable ready;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    bool abandoned = false;
    size_t running_threads = 0;
  };

  BlockingPool() = default;
  static void run_thread(Shared& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::thread> threads_;  // touched only by the owner
};

}  // namespace korvel::worker
