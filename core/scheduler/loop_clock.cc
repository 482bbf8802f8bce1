/*
 * Implements the scheduler's clock interface with real time and real waits, through one stateless
 * shared instance.
 */
#include "core/scheduler/loop_clock.h"

#include "core/clock/clock.h"

namespace korvel::scheduler {
namespace {

class SystemLoopClock final : public LoopClock {
 public:
  TimePoint monotonic_now() override { return std::chrono::steady_clock::now(); }
  int64_t wall_ms() override { return clock::now_ms(); }
  bool wait_until(wake::WakeNotify& notify, TimePoint deadline) override { return notify.wait_until(deadline); }
};

}  // namespace

std::shared_ptr<LoopClock> system_loop_clock() {
  // Initialised once even when threads race on the first call; this static reference keeps it
  // alive until exit.
  static const std::shared_ptr<LoopClock> clock = std::make_shared<SystemLoopClock>();
  return clock;
}

}  // namespace korvel::scheduler
