#include "core/storage/postgres/wake_ticker.h"

namespace korvel::postgres {

void WakeTicker::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void WakeTicker::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void WakeTicker::run(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + every_;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    if (!offer_()) return;
    next += every_;
    const auto now = std::chrono::steady_clock::now();
    // A late tick is not made up: the next falls one period after now.
    if (next < now) next = now + every_;
  }
}

}  // namespace korvel::postgres
