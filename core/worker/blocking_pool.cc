#include "core/worker/blocking_pool.h"

#include <fmt/format.h>

#include <system_error>

namespace korvel::worker {

CoreError thread_start_error(std::string_view what, const std::system_error& error) {
  return CoreError::worker(fmt::format("could not start {}: {}", what, error.code().message()));
}

Result<std::unique_ptr<BlockingPool>> BlockingPool::start(size_t threads) {
  std::unique_ptr<BlockingPool> pool(new BlockingPool);
  pool->threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool->threads_.emplace_back([p = pool.get()] { p->run_thread(); });
    } catch (const std::system_error& e) {
      pool->stop();
      return thread_start_error(fmt::format("task pool thread {} of {}", i + 1, threads), e);
    }
  }
  return pool;
}

bool BlockingPool::submit(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
  return true;
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void BlockingPool::run_thread() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace korvel::worker
