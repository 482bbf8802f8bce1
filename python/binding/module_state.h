// The state of one `_korvel` module object: the class objects and the exception class the module
// creates when it is initialised. Nothing Python-side is kept in static storage; code reaches the
// state from the object it was called on (the module, one of its classes, or an instance).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvel::binding {

struct ModuleState {
  // Raised for a native failure that escaped a member: derived from BaseException, so handlers of
  // Exception let it pass.
  PyObject* internal_failure = nullptr;
  PyTypeObject* job_type = nullptr;
  PyTypeObject* task_config_type = nullptr;
  PyTypeObject* step_session_type = nullptr;
  PyTypeObject* step_decision_type = nullptr;
  PyTypeObject* step_sleep_outcome_type = nullptr;
  PyTypeObject* worker_steps_type = nullptr;
  PyTypeObject* result_sender_type = nullptr;
  PyTypeObject* job_permit_type = nullptr;
  PyTypeObject* workflow_builder_type = nullptr;
  PyTypeObject* workflow_handle_type = nullptr;
  PyTypeObject* workflow_run_status_type = nullptr;
  PyTypeObject* workflow_run_type = nullptr;
  PyTypeObject* workflow_run_node_type = nullptr;

  // Calls `visit(PyObject*&)` for every reference above; traverse, clear and free go through it,
  // so a new member is added here and nowhere else.
  template <class F>
  void for_each_ref(F&& visit) {
    visit(internal_failure);
    visit_type(visit, job_type);
    visit_type(visit, task_config_type);
    visit_type(visit, step_session_type);
    visit_type(visit, step_decision_type);
    visit_type(visit, step_sleep_outcome_type);
    visit_type(visit, worker_steps_type);
    visit_type(visit, result_sender_type);
    visit_type(visit, job_permit_type);
    visit_type(visit, workflow_builder_type);
    visit_type(visit, workflow_handle_type);
    visit_type(visit, workflow_run_status_type);
    visit_type(visit, workflow_run_type);
    visit_type(visit, workflow_run_node_type);
  }

 private:
  // Visits a class reference through a PyObject* copy, written back afterwards (clear sets it
  // null), so no pointer is read through another pointer type.
  template <class F>
  static void visit_type(F& visit, PyTypeObject*& type) {
    PyObject* object = reinterpret_cast<PyObject*>(type);
    visit(object);
    type = reinterpret_cast<PyTypeObject*>(object);
  }
};

// The module's definition (multi-phase initialisation).
PyModuleDef* module_def();

// The state of `module`, which must be a `_korvel` module object.
ModuleState& module_state(PyObject* module);

// The state reached from `obj`: a `_korvel` module, one of its classes, or an instance of one.
// Returns null with a Python error set for anything else.
ModuleState* state_ofOrRaise(PyObject* obj);

}  // namespace korvel::binding
