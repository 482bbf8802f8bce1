/*
 * Moves a breaker record between Closed, Open and HalfOpen in response to admissions, failures and
 * successes. Each decision maps the stored integer through circuit_state_of, edits the caller's
 * record in place and reports whether it must be saved. The changes of state go through open and
 * close, except the step to HalfOpen, which breaker_admit makes itself. Time is always passed in,
 * and differences saturate instead of overflowing.
 */
#include "core/records/breaker.h"

#include <limits>
#include <optional>
#include <utility>

namespace korvel::records {
namespace {

constexpr int32_t kClosed = static_cast<int32_t>(CircuitState::Closed);
constexpr int32_t kOpen = static_cast<int32_t>(CircuitState::Open);
constexpr int32_t kHalfOpen = static_cast<int32_t>(CircuitState::HalfOpen);

// now - since, saturated to the signed 64-bit range; an absent time counts as the epoch.
int64_t elapsed(const std::optional<int64_t>& since, int64_t now) {
  // Open without an opened_at is therefore measured from time 0, so with a wall clock the cooldown
  // has normally long passed.
  if (!since) return now;
  int64_t d = 0;
  if (!__builtin_sub_overflow(now, *since, &d)) return d;
  // The subtraction overflows upwards only for a negative since, and downwards otherwise.
  return *since < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int32_t saturating_increment(int32_t v) { return v == std::numeric_limits<int32_t>::max() ? v : v + 1; }

int32_t clamp_to_i32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

void reset_half_open_counters(CircuitBreakerState& s) {
  s.half_open_probe_count = 0;
  s.half_open_success_count = 0;
  s.half_open_failure_count = 0;
}

// Leaves failure_count and last_failure_at alone, so an open breaker still shows what tripped it.
// Clearing half_open_at ends any probe phase.
void open(CircuitBreakerState& s, int64_t now, bool reset_counters = true) {
  s.state = kOpen;
  s.opened_at = now;
  s.half_open_at.reset();
  if (reset_counters) reset_half_open_counters(s);
}

// Keeps last_failure_at. Since the count is zeroed, the next failure counts as 1 whether or not it
// falls inside the window.
void close(CircuitBreakerState& s) {
  s.state = kClosed;
  s.failure_count = 0;
  s.opened_at.reset();
  s.half_open_at.reset();
  reset_half_open_counters(s);
}

}  // namespace

CircuitState circuit_state_of(int32_t stored) {
  if (stored == kOpen) return CircuitState::Open;
  if (stored == kHalfOpen) return CircuitState::HalfOpen;
  return CircuitState::Closed;
}

std::string_view circuit_state_python_name(int32_t stored) {
  switch (circuit_state_of(stored)) {
    case CircuitState::Open:
      return "open";
    case CircuitState::HalfOpen:
      return "half_open";
    case CircuitState::Closed:
      break;
  }
  return "closed";
}

CircuitBreakerState breaker_new(std::string task_name, const BreakerConfig& config) {
  CircuitBreakerState s;
  s.task_name = std::move(task_name);
  s.state = kClosed;
  s.failure_count = 0;
  s.threshold = config.threshold;
  s.window_ms = config.window_ms;
  s.cooldown_ms = config.cooldown_ms;
  s.half_open_max_probes = config.half_open_max_probes;
  s.half_open_success_rate = config.half_open_success_rate;
  reset_half_open_counters(s);
  return s;
}

BreakerAdmission breaker_admit(CircuitBreakerState& s, int64_t now) {
  switch (circuit_state_of(s.state)) {
    case CircuitState::Closed:
      return {true, false};
    case CircuitState::Open:
      // With opened_at 1000 and a cooldown of 300000, a call at 300999 is refused and one at
      // 301000 is admitted. A clock that stepped back gives a negative difference and refuses too.
      if (elapsed(s.opened_at, now) < s.cooldown_ms) return {false, false};
      s.state = kHalfOpen;
      s.half_open_at = now;
      // Zeroed after this admission, so with 5 probes a phase can let through six jobs: this one
      // and five counted ones.
      reset_half_open_counters(s);
      return {true, true};
    case CircuitState::HalfOpen:
      if (s.half_open_probe_count < s.half_open_max_probes) {
        ++s.half_open_probe_count;
        return {true, true};
      }
      // Keeps a phase from hanging when handed-out probes never report back. Reopening starts a
      // full new cooldown from now.
      if (elapsed(s.half_open_at, now) < s.cooldown_ms) return {false, false};
      open(s, now);
      return {false, true};
  }
  return {true, false};
}

bool breaker_record_failure(CircuitBreakerState& s, int64_t now) {
  const CircuitState state = circuit_state_of(s.state);
  const std::optional<int64_t> previous = s.last_failure_at;
  s.last_failure_at = now;

  if (state == CircuitState::Closed) {
    // The window is inclusive: a failure exactly window_ms after the previous one still adds to
    // the count.
    const bool within_window = previous && elapsed(previous, now) <= s.window_ms;
    s.failure_count = within_window ? saturating_increment(s.failure_count) : 1;
    // A breaker closed by these rules has zero half-open counters; stored ones are kept as they are.
    if (s.failure_count >= s.threshold) open(s, now, /*reset_counters=*/false);
    return true;
  }

  s.failure_count = saturating_increment(s.failure_count);
  // A late result from a job dispatched earlier. opened_at stays, so such failures do not prolong
  // the cooldown.
  if (state == CircuitState::Open) return true;

  // Widened to 64 bits so that adding to a stored maximum cannot overflow.
  const int64_t failures = int64_t{s.half_open_failure_count} + 1;
  const int64_t successes = s.half_open_success_count;
  const int64_t probes = s.half_open_max_probes;
  // The highest success share still reachable in this phase.
  const double best =
      probes >= 1 ? static_cast<double>(probes - failures) / static_cast<double>(probes) : 0.0;
  // A rate that is not a number compares false here and so never reopens the breaker.
  if (successes + failures >= probes || s.half_open_success_rate > best) {
    // With 5 probes and rate 0.8, the first failure leaves 4/5 = 0.8 reachable and the phase goes
    // on; the second leaves 3/5 = 0.6 and reopens at once.
    open(s, now);
  } else {
    s.half_open_failure_count = clamp_to_i32(failures);
  }
  return true;
}

bool breaker_record_success(CircuitBreakerState& s, int64_t now) {
  switch (circuit_state_of(s.state)) {
    case CircuitState::Closed:
      // Nothing to clear, so the common success costs no save.
      if (s.failure_count == 0) return false;
      close(s);
      return true;
    case CircuitState::Open:
      // A success that arrives while Open closes the breaker without waiting for the cooldown.
      close(s);
      return true;
    case CircuitState::HalfOpen:
      break;
  }
  const int64_t successes = int64_t{s.half_open_success_count} + 1;
  const int64_t done = successes + s.half_open_failure_count;
  if (done < s.half_open_max_probes) {
    s.half_open_success_count = clamp_to_i32(successes);
    return true;
  }
  // A rate that is not a number compares false here and so always reopens the breaker.
  const double share = static_cast<double>(successes) / static_cast<double>(done);
  // Four successes and one failure give 4/5 = 0.8, which meets a rate of 0.8 and closes; three and
  // two give 0.6 and reopen.
  if (share >= s.half_open_success_rate) {
    close(s);
  } else {
    open(s, now);
  }
  return true;
}

}  // namespace korvel::records
