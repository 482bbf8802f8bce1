// The engine's wall clock.
#pragma once

#include <cstdint>

namespace korvel::clock {

// Milliseconds since the UNIX epoch: 0 for a clock before the epoch, saturating at the largest
// signed 64-bit value, the part below one millisecond truncated. Thread-safe; takes no lock.
int64_t now_ms();

// The same rule applied to one reading of seconds and nanoseconds since the epoch.
int64_t ms_from_timespec(int64_t seconds, int64_t nanoseconds);

}  // namespace korvel::clock
