// `PyTaskConfig`: the per-task configuration record of the Python surface. The class checks types
// only (and refuses a non-finite half-open success rate); rate texts and `on_excess` words are
// checked when a worker turns the record into its settings, or earlier by `_check_task_config`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/worker/settings.h"
#include "python/binding/module_state.h"

namespace korvel::py_queue {

// The worker's task options, plus the enqueue defaults the Python surface also carries. Times are
// in seconds, as Python gives them; absent optional fields stay absent.
struct TaskConfig : worker::TaskOptions {
  int64_t timeout = 300;
  int32_t priority = 0;
  std::string queue = "default";
};

PyTypeObject* new_task_config_typeOrRaise(PyObject* module);

// A copy of the record of `obj`, which must be a `PyTaskConfig` (else TypeError naming it).
bool copy_task_configOrRaise(binding::ModuleState& state, PyObject* obj, TaskConfig* out);

// `_check_task_config(config)`: None, or the ValueError a worker start raises for the record's
// options (the numbers no run can use, rate_limit, retry_budget, on_excess), in the same words, or
// for a negative `timeout` (an enqueue default of the package), so that the `korvel` package refuses
// them where a task is declared. The module sets it without listing it in `__all__`.
PyMethodDef* check_task_config_def();

}  // namespace korvel::py_queue
