// The scheduler settings a worker run derives from its task configurations and its `queue_configs`
// JSON, with the exact texts of the values it refuses.
//
// Every function runs on the caller's thread before the scheduler thread starts and touches no
// storage except through register_circuit_breakers (which logs its own failures).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/scheduler/state.h"

namespace korvel::worker {

// The task configuration fields a worker reads; times in seconds as Python gives them.
struct TaskOptions {
  std::string name;
  int32_t max_retries = 3;
  double retry_backoff = 1.0;
  std::optional<std::string> rate_limit;
  std::optional<int32_t> circuit_breaker_threshold;
  std::optional<int64_t> circuit_breaker_window;
  std::optional<int64_t> circuit_breaker_cooldown;
  std::optional<int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<std::vector<double>> retry_delays;
  std::optional<int64_t> max_retry_delay;
  std::optional<int32_t> max_concurrent;
  std::optional<int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;
  std::optional<std::string> on_excess;
};

// Seconds to milliseconds for a float: finite and not negative becomes min(v, 9223372036854776.0)
// * 1000 truncated and capped at INT64_MAX; negative, infinite or NaN becomes 0.
int64_t seconds_to_ms(double seconds);

// A poll interval in milliseconds as the scheduler's nanoseconds; one too long to represent becomes
// the longest that is.
std::chrono::nanoseconds poll_interval_of(uint64_t ms);

// None for none; the parsed rate; or CoreError::Config whose text is the whole ValueError message
// "invalid <setting> "<text>" for <owner kind> <owner>: expected a count of at least 1 over a unit,
// as in "100/m"".
Result<std::optional<scheduler::Rate>> parse_optional_rate(const std::optional<std::string>& text,
                                                           std::string_view setting, std::string_view owner_kind,
                                                           std::string_view owner);

// True for "drop", false for none or "defer"; CoreError::Config with the ValueError message
// otherwise (the comparison is exact).
Result<bool> parse_on_excess(const std::optional<std::string>& text, std::string_view task);

// One task's settings. Errors come in the order: the numbers no run can use (CoreError::Config
// "invalid <setting> <value> for task <name>: expected ..."): a `retry_backoff` or `retry_delays`
// item that is NaN, infinite or negative, a negative `max_retries`, `max_retry_delay`, breaker
// window, cooldown, threshold or probe count; then rate_limit, retry_budget, on_excess. (A
// non-finite half-open success rate never gets here: the task configuration class refuses it.)
// `max_concurrent` and `max_in_flight_per_task` are passed on as they are (below 1 counts as 1).
Result<scheduler::TaskSettings> task_settings(const TaskOptions& options);

// Enters the settings of every queue of the JSON object `text` in the scheduler. A text that is not
// a JSON object enters nothing and answers false (the caller warns); a refused rate limit is
// CoreError::Config with the ValueError message. A "max_concurrent" beyond 32 bits saturates.
Result<bool> apply_queue_configs(scheduler::SchedulerState& state, std::string_view text);

}  // namespace korvel::worker
