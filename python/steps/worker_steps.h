// `WorkerSteps`: the storage handle and execution claim one worker opens its step sessions under.
// The queue members `supports_steps` and `inherited_worker_steps` (py_queue::step_methods) live
// beside it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "core/storage/handle.h"
#include "python/binding/module_state.h"

namespace korvel::py_worker_steps {

struct WorkerStepsRecord {
  std::string owner;  // the worker id every step opened here is fenced on; read-only from Python
  storage::Storage storage;
  std::optional<std::string> ns;
};

PyTypeObject* new_worker_steps_typeOrRaise(PyObject* module);
PyObject* new_worker_steps_object(binding::ModuleState& state, WorkerStepsRecord record);

// The handle a prefork child inherits: owner = KORVEL_CLAIM_OWNER exactly as set (not trimmed);
// nothing when the variable is unset, empty or not UTF-8. Never fails.
std::optional<WorkerStepsRecord> inherited_step_handle(storage::Storage storage, std::optional<std::string> ns);

// The module function `derive_step_key`.
PyMethodDef* derive_step_key_def();

}  // namespace korvel::py_worker_steps
