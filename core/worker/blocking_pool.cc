/*
 * Runs queued work on a fixed set of threads that share one mutex-guarded state block. Submitted
 * items go through the queue to whichever thread wakes; stopping closes the queue to new items,
 * lets it drain, and then joins the threads or detaches them if the pool was abandoned.
 */
#include "core/worker/blocking_pool.h"

#include <fmt/format.h>

#include <system_error>

namespace korvel::worker {

Result<std::unique_ptr<BlockingPool>> BlockingPool::start(size_t threads) {
  std::unique_ptr<BlockingPool> pool(new BlockingPool);
  pool->threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      // The lambda holds its own shared_ptr, so a detached thread still has its mutex and queue
      // after the pool is gone.
      pool->threads_.emplace_back([shared = pool->shared_] { run_thread(*shared); });
    } catch (const std::system_error& e) {
      // If the third thread fails to start, running_threads is 2 and stop waits for just those
      // two.
      pool->stop();
      return thread_start_error(fmt::format("task pool thread {} of {}", i + 1, threads), e);
    }
    std::lock_guard lock(pool->shared_->mu);
    ++pool->shared_->running_threads;
  }
  return pool;
}

bool BlockingPool::submit(std::function<void()> work) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return false;
    shared_->queue.push_back(std::move(work));
  }
  shared_->ready.notify_one();
  return true;
}

void BlockingPool::stop() {
  bool abandoned = false;
  {
    std::unique_lock lock(shared_->mu);
    shared_->stopping = true;
    shared_->ready.notify_all();
    shared_->ended.wait(lock, [this] { return shared_->running_threads == 0 || shared_->abandoned; });
    abandoned = shared_->running_threads > 0;
  }
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    if (abandoned) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
}

void BlockingPool::abandon() {
  std::lock_guard lock(shared_->mu);
  shared_->abandoned = true;
  shared_->ended.notify_all();
}

void BlockingPool::run_thread(Shared& shared) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(shared.mu);
      shared.ready.wait(lock, [&] { return shared.stopping || !shared.queue.empty(); });
      // Reached with an empty queue only when stopping; queued items are still run first.
      if (shared.queue.empty()) {
        if (--shared.running_threads == 0) shared.ended.notify_all();
        return;
      }
      work = std::move(shared.queue.front());
      shared.queue.pop_front();
    }
    // Runs without the lock, so other threads can submit and take work meanwhile.
    work();
  }
}

}  // namespace korvel::worker
