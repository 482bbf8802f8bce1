// A fixed set of threads that run blocking work handed to them one item at a time (the synchronous
// tasks of the native pool).
//
// Lifecycle: threads start with the pool; `stop()` (idempotent, also run by the destructor) lets
// the threads finish every item already handed over, then joins them. Callers bound what they
// hand over themselves (the native pool holds one permit per item); `submit` never blocks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::worker {

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads);
  ~BlockingPool() { stop(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work` for the next free thread; false (work not run) once stop has begun.
  bool submit(std::function<void()> work);
  void stop();

 private:
  void run_thread();

  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // touched only by the owner
};

}  // namespace korvel::worker
