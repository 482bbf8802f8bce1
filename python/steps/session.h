// `StepSession`, `StepDecision` and `StepSleepOutcome`: one attempt's durable steps as the Python
// package drives them. Sessions come only from `open_step_session`; none of the three classes can
// be built from Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "core/records/bytes.h"
#include "core/step/session.h"
#include "python/binding/module_state.h"

namespace korvel::py_worker_steps {

struct StepSessionRecord {
  // Behind a pointer: the session's mutex cannot move. Every method but `finish` locks it with
  // the interpreter lock released.
  std::unique_ptr<step::LockedSession> session;
};

struct StepDecisionRecord {
  std::optional<Bytes> memoized;  // the stored result; none when the closure must run
  std::string step_key;
  std::string idempotency_key;
  std::optional<step::StepSlot> pending;  // the step `commit_run` commits; never exposed
};

PyTypeObject* new_step_session_typeOrRaise(PyObject* module);
PyTypeObject* new_step_decision_typeOrRaise(PyObject* module);
PyTypeObject* new_sleep_outcome_typeOrRaise(PyObject* module);

PyObject* new_session_object(binding::ModuleState& state, step::Session session);
PyObject* new_step_decision_object(binding::ModuleState& state, StepDecisionRecord decision);
PyObject* new_sleep_outcome_object(binding::ModuleState& state, step::SleepOutcome outcome);

}  // namespace korvel::py_worker_steps
