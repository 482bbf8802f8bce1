// A scheduler clock the test drives: time moves only when the loop waits (to the wait's deadline,
// unless a wake-up is already pending) or when the test advances it. Each wait is recorded, and a
// hook runs before the wait decides, so a test can enqueue, notify or shut down at a chosen wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/clock/clock.h"
#include "core/scheduler/loop_clock.h"

namespace korvel::testing {

class FakeLoopClock : public scheduler::LoopClock {
 public:
  FakeLoopClock() : start_(std::chrono::steady_clock::now()), mono_(start_), wall0_(clock::now_ms()) {}

  TimePoint monotonic_now() override { return mono_; }
  int64_t wall_ms() override { return wall0_ + elapsed_ms(); }
  bool wait_until(wake::WakeNotify& notify, TimePoint deadline) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_).count());
    if (on_wait) on_wait(waits.size());
    if (notify.wait_for(std::chrono::milliseconds(0))) return true;
    if (deadline > mono_) mono_ = deadline;
    return false;
  }

  void advance(int64_t ms) { mono_ += std::chrono::milliseconds(ms); }
  // Milliseconds since the clock was made.
  int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(mono_ - start_).count();
  }
  int64_t wall0() const { return wall0_; }

  // Requested wait of each call, in ms from the moment of the call.
  std::vector<int64_t> waits;
  // Runs at each wait with its 1-based number, before the wait looks for a pending wake-up.
  std::function<void(size_t)> on_wait;

 private:
  TimePoint start_;
  TimePoint mono_;
  int64_t wall0_;
};

}  // namespace korvel::testing
