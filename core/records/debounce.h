// The debounce arguments of one enqueue request and their check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/job.h"

namespace korvel::records {

// A burst of debounced requests on one key collapses into one pending job that runs `window_ms`
// after the last request, but never later than `max_wait_ms` after the first.
struct DebounceWindow {
  std::optional<int64_t> max_pending;  // cap on the target queue's pending jobs for a new window
  int64_t window_ms = 0;
  int64_t max_wait_ms = 0;
  bool replace_payload = false;  // a later request replaces the pending job's payload

  bool operator==(const DebounceWindow&) const = default;
};

// The request's debounce key, after these checks in this order (CoreError::Config at the first
// that fails): the key is present and not empty; window_ms is above 0; max_wait_ms is at least
// window_ms; a given max_pending is not negative.
Result<std::string> validate_debounce(const NewJob& request, const DebounceWindow& window);

}  // namespace korvel::records
