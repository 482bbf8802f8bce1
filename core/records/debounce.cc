/*
 * Stops a debounce request at its first bad argument and otherwise returns a copy of its key, so a
 * caller that gets a value need not test the optional again.
 */
#include "core/records/debounce.h"

#include <fmt/format.h>

namespace korvel::records {

Result<std::string> validate_debounce(const NewJob& request, const DebounceWindow& window) {
  if (!request.debounce_key || request.debounce_key->empty()) {
    return CoreError::config("enqueue_debounced requires a non-empty debounce_key");
  }
  if (window.window_ms <= 0) {
    return CoreError::config(fmt::format("debounce window_ms must be positive, got {}", window.window_ms));
  }
  // Equal values pass: 500 with 500 is accepted, 499 against 500 is not. As window_ms is already
  // above 0 here, so is max_wait_ms.
  if (window.max_wait_ms < window.window_ms) {
    return CoreError::config(fmt::format("debounce max_wait_ms ({}) must be at least window_ms ({})",
                                         window.max_wait_ms, window.window_ms));
  }
  if (window.max_pending && *window.max_pending < 0) {
    return CoreError::config(fmt::format(
        "debounce max_pending must be non-negative, got {} \u2014 an uncapped queue is `None`, not a negative cap",
        *window.max_pending));
  }
  return *request.debounce_key;
}

}  // namespace korvel::records
