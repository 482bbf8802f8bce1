// The clocks and the timed wait of the scheduler, behind one interface so that tests can drive the
// loop's waits and the poller's time with a clock of their own.
//
// Thread-safety: an implementation must allow calls from the loop thread, the result thread and
// the maintenance pass at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/wake/wake.h"

namespace korvel::scheduler {

class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~LoopClock() = default;
  virtual TimePoint monotonic_now() = 0;
  // Epoch milliseconds: 0 before the epoch, saturating (clock::now_ms).
  virtual int64_t wall_ms() = 0;
  // Waits on `notify` until `deadline` (monotonic); true when a wake-up was consumed, false when
  // the deadline passed first.
  virtual bool wait_until(wake::WakeNotify& notify, TimePoint deadline) = 0;
};

// The process's steady and wall clocks and a real wait.
std::shared_ptr<LoopClock> system_loop_clock();

}  // namespace korvel::scheduler
