// `PyTaskConfig`: the per-task configuration record of the Python surface. The class checks types
// only (and refuses a non-finite half-open success rate); rate texts and `on_excess` words are
// checked when a worker turns the record into its settings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/binding/module_state.h"

namespace korvel::py_queue {

// Times are in seconds, as Python gives them; absent optional fields stay absent.
struct TaskConfig {
  std::string name;
  int32_t max_retries = 3;
  double retry_backoff = 1.0;
  int64_t timeout = 300;
  int32_t priority = 0;
  std::optional<std::string> rate_limit;
  std::string queue = "default";
  std::optional<int32_t> circuit_breaker_threshold;
  std::optional<int64_t> circuit_breaker_window;
  std::optional<int64_t> circuit_breaker_cooldown;
  std::optional<std::vector<double>> retry_delays;
  std::optional<int64_t> max_retry_delay;
  std::optional<int32_t> max_concurrent;
  std::optional<int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;
  std::optional<std::string> on_excess;
};

PyTypeObject* new_task_config_typeOrRaise(PyObject* module);

// A copy of the record of `obj`, which must be a `PyTaskConfig` (else TypeError naming it).
bool copy_task_configOrRaise(binding::ModuleState& state, PyObject* obj, TaskConfig* out);

}  // namespace korvel::py_queue
