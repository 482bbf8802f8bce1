// The limits a durable-step commit enforces.
#pragma once

#include <cstdint>

namespace korvel {

// The three limits a step commit enforces. Each applies as the smaller of the configured value and
// its fixed cap (`clamped`).
struct StepLimits {
  static constexpr uint64_t kStepBytesCap = 1048576;      // one step's encoded result
  static constexpr uint64_t kTotalBytesCap = 67108864;    // all encoded results of a job
  static constexpr uint64_t kStepCountCap = 100000;       // steps of a job

  uint64_t step_bytes = kStepBytesCap;
  uint64_t total_bytes = kTotalBytesCap;
  uint64_t step_count = kStepCountCap;

  StepLimits clamped() const;

  bool operator==(const StepLimits&) const = default;
};

}  // namespace korvel
