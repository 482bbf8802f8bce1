// The two classes a worker run hands to the Python package's asynchronous executor:
// `PyResultSender` (the run's result channel, non-blocking) and `PyJobPermit` (one slot of the
// asynchronous budget, held by the job's coroutine).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/worker/permits.h"
#include "core/worker/task_pool.h"
#include "python/binding/module_state.h"

namespace korvel::py_worker {

PyTypeObject* new_result_sender_typeOrRaise(PyObject* module);
// A new `PyResultSender` over `sender`. Needs the interpreter lock.
PyObject* new_result_senderOrRaise(binding::ModuleState& state, worker::ResultSender sender);

PyTypeObject* new_job_permit_typeOrRaise(PyObject* module);
// A new `PyJobPermit` holding `permit` for a job handed over with `claim`; when the object cannot
// be made, the permit is given back at once. Needs the interpreter lock.
PyObject* new_job_permitOrRaise(PyTypeObject* type, worker::Permit permit, scheduler::ResultClaim claim,
                                int64_t timeout_ms);
// The claim of the job a `PyJobPermit` was made for; false with a TypeError for any other object.
bool job_permit_claimOrRaise(binding::ModuleState& state, PyObject* obj, scheduler::ResultClaim* out,
                             int64_t* timeout_ms);

}  // namespace korvel::py_worker
