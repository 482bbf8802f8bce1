// The two classes a worker run hands to the Python package's asynchronous executor:
// `PyResultSender` (the run's result channel, non-blocking) and `PyJobPermit` (one slot of the
// asynchronous budget, held by the job's coroutine).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <memory>

#include "core/worker/permits.h"
#include "core/worker/task_pool.h"
#include "python/binding/module_state.h"

namespace korvel::py_worker {

PyTypeObject* new_result_sender_typeOrRaise(PyObject* module);
// A new `PyResultSender` over `sender`. Needs the interpreter lock.
PyObject* new_result_senderOrRaise(binding::ModuleState& state, worker::ResultSender sender);

// What the reap made of an attempt handed to the asynchronous executor: set by the native pool when
// it is told, read through the attempt's permit by its outcome's report and the executor's stop.
enum class AttemptFate { Running, TimedOutRetried, TimedOutDeadLettered };
using SharedFate = std::shared_ptr<std::atomic<AttemptFate>>;

PyTypeObject* new_job_permit_typeOrRaise(PyObject* module);
// A new `PyJobPermit` holding `permit` for a job handed over with `claim`; when the object cannot
// be made, the permit is given back at once. Needs the interpreter lock.
PyObject* new_job_permitOrRaise(PyTypeObject* type, worker::Permit permit, scheduler::ResultClaim claim,
                                int64_t timeout_ms, SharedFate fate);
// The claim of the job a `PyJobPermit` was made for, its time-out and what the reap made of the
// attempt; false with a TypeError for any other object.
bool job_permit_claimOrRaise(binding::ModuleState& state, PyObject* obj, scheduler::ResultClaim* out,
                             int64_t* timeout_ms, AttemptFate* fate);

}  // namespace korvel::py_worker
