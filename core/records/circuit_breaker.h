#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel {

// Stored as a signed 32-bit integer; any stored value other than 1 or 2 reads as Closed.
enum class CircuitState : int32_t { Closed = 0, Open = 1, HalfOpen = 2 };

// A task's circuit breaker. Field order is the key order of its JSON document and the column
// names of `circuit_breakers`. `state` keeps the stored integer as it is.
struct CircuitBreakerState {
  std::string task_name;
  int32_t state = 0;
  int32_t failure_count = 0;
  std::optional<int64_t> last_failure_at;
  std::optional<int64_t> opened_at;
  std::optional<int64_t> half_open_at;
  int32_t threshold = 0;
  int64_t window_ms = 0;
  int64_t cooldown_ms = 0;
  int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;
  int32_t half_open_probe_count = 0;
  int32_t half_open_success_count = 0;
  int32_t half_open_failure_count = 0;

  // The Redis document: the 14 keys in field order, absent timestamps as null, the rate as a JSON
  // number (null when it is not finite, which the reader then refuses). Cannot fail.
  std::string write_json() const;
  // Reads one document (object or array form). Required: task_name, state, failure_count,
  // threshold, window_ms, cooldown_ms; the five half-open keys default to 5 probes, rate 0.8 and
  // zero counts. `state` keeps any 32-bit value. Fails with CoreError::Json.
  static Result<CircuitBreakerState> read_json(std::string_view document);

  bool operator==(const CircuitBreakerState&) const = default;
};

// The configuration a breaker is created with.
struct BreakerConfig {
  int64_t window_ms = 60000;
  int64_t cooldown_ms = 300000;
  double half_open_success_rate = 0.8;
  int32_t threshold = 0;
  int32_t half_open_max_probes = 5;
};

}  // namespace korvel
