/*
 * Turns the system's real-time clock into clamped milliseconds; readings can step back when that
 * clock is adjusted.
 */
#include "core/clock/clock.h"

#include <ctime>
#include <limits>

namespace korvel::clock {

int64_t ms_from_timespec(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0 || (seconds == 0 && nanoseconds < 0)) return 0;
  // 128 bits keep the product from overflowing before the clamp.
  __int128 ms = static_cast<__int128>(seconds) * 1000 + nanoseconds / 1000000;
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

}  // namespace korvel::clock
