// The in-memory decisions of a task's circuit breaker. The storage facade loads the record, calls
// one of these with the wall clock, and saves the record when the call reports a change; nothing
// here touches storage or reads a clock.
//
// A stored state other than 1 (Open) or 2 (HalfOpen) counts as Closed; a decision that leaves the
// state alone keeps that stored value. The configuration fields never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/circuit_breaker.h"

namespace korvel::records {

// How a stored state value behaves.
CircuitState circuit_state_of(int32_t stored);
// "closed", "open" or "half_open", as the Python layer lists breakers.
std::string_view circuit_state_python_name(int32_t stored);

// A Closed breaker with no failures, no timestamps and zero half-open counters.
CircuitBreakerState breaker_new(std::string task_name, const BreakerConfig& config);

struct BreakerAdmission {
  bool admit = false;
  bool changed = false;  // the record must be saved
};

// Whether a job of the task may be dispatched at `now`. Closed admits. Open admits once
// `cooldown_ms` has passed since `opened_at`, turning HalfOpen (that admission is not counted as a
// probe). HalfOpen admits while fewer than `half_open_max_probes` probes were handed out; after
// that, once `cooldown_ms` has passed since `half_open_at`, it reopens and refuses.
BreakerAdmission breaker_admit(CircuitBreakerState& state, int64_t now);

// Records a failed execution at `now`; returns whether the record changed (always).
// `last_failure_at` becomes now and `failure_count` rises by one, saturating; a Closed breaker
// restarts the count at 1 when the previous failure is more than `window_ms` ago (or absent)
// and opens at `threshold`. A HalfOpen breaker reopens when its probes are used up or the
// required success rate can no longer be reached.
bool breaker_record_failure(CircuitBreakerState& state, int64_t now);

// Records a completed execution at `now`; returns whether the record changed. Closed with a
// non-zero count and Open close. HalfOpen counts the success until the phase's outcomes number
// `half_open_max_probes`, then closes when the observed share reaches the required rate and
// reopens otherwise.
bool breaker_record_success(CircuitBreakerState& state, int64_t now);

}  // namespace korvel::records
