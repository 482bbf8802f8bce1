// The extension module `korvel._korvel`: multi-phase initialisation, module state instead of
// globals. Importing it starts no thread, opens no storage and leaves logging alone.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>

#include "python/binding/entry.h"
#include "python/binding/module_state.h"
#include "python/binding/object.h"
#include "python/binding/ref.h"
#include "python/worker/executor.h"
#include "python/queue/job.h"
#include "python/module_functions.h"
#include "python/queue/queue.h"
#include "python/steps/attached_steps.h"
#include "python/steps/session.h"
#include "python/steps/worker_steps.h"
#include "python/queue/task_config.h"
#include "python/worker/classes.h"
#include "python/workflows/classes.h"

namespace korvel {

namespace {

using binding::ModuleState;
using binding::PyRef;

// The relay protocol version and handshake capabilities the Python package must agree on.
constexpr long kWorkerProtocolVersion = 1;
constexpr const char* kCapSteps = "steps";
constexpr const char* kCapLease = "lease";

// PyCFunction_NewEx keeps the pointer to `def` and copies nothing, so the definition must live as
// long as the function, as the static entries in module_functions.cc do. The module becomes the
// first argument of each call, and its name becomes the function's `__module__`.
PyObject* new_functionOrRaise(PyObject* module, PyMethodDef* def) {
  PyRef name(PyModule_GetNameObject(module));
  return name ? PyCFunction_NewEx(def, module, name.get()) : nullptr;
}

// The local reference is dropped on return; the module attribute then keeps the function alive.
bool add_functionOrRaise(PyObject* module, PyMethodDef* def) {
  PyRef function(new_functionOrRaise(module, def));
  return function && binding::add_to_moduleOrRaise(module, def->ml_name, function.get());
}

// A function for the package's own use: a module attribute, not listed in __all__.
bool add_unlisted_functionOrRaise(PyObject* module, PyMethodDef* def) {
  PyRef function(new_functionOrRaise(module, def));
  return function && PyObject_SetAttrString(module, def->ml_name, function.get()) == 0;
}

// Takes over the caller's reference to `value`, which may be null: the result of PyLong_FromLong
// or PyUnicode_FromString can be passed straight in, and when that failed, its pending exception
// goes out with the false result.
bool add_constantOrRaise(PyObject* module, const char* name, PyObject* value) {
  PyRef owned(value);
  return owned && binding::add_to_moduleOrRaise(module, name, owned.get());
}

// Builds the class into its state slot and adds it under its Python name.
bool add_classOrRaise(PyObject* module, const char* name, PyTypeObject** slot,
                      PyTypeObject* (*build)(PyObject*)) {
  *slot = build(module);
  // The slot keeps the reference that `build` returned, and setting the attribute takes another.
  // Deleting or replacing the attribute from Python therefore leaves the class in the slot usable.
  return *slot != nullptr && binding::add_to_moduleOrRaise(module, name, reinterpret_cast<PyObject*>(*slot));
}

// Adds a class the module state keeps no slot for; the module attribute owns it.
bool add_unslotted_classOrRaise(PyObject* module, const char* name, PyTypeObject* (*build)(PyObject*)) {
  PyRef type(reinterpret_cast<PyObject*>(build(module)));
  return type && binding::add_to_moduleOrRaise(module, name, type.get());
}

// Fills a freshly created module; the interpreter calls it through the Py_mod_exec slot. Returning
// -1 with an exception set makes the import fail.
int exec_module(PyObject* module) {
  return binding::guard(module, [&]() -> int {
    if (!PyModule_Check(module)) return binding::raise_type_mismatch(module, "module");
    // The interpreter has reserved sizeof(ModuleState) raw bytes for this module. Placement new
    // starts the object's lifetime there, so it has to come before the first write to a slot.
    ModuleState& state = *new (PyModule_GetState(module)) ModuleState();
    // Derived from BaseException, so an `except Exception` clause in Python code does not swallow
    // it.
    state.internal_failure =
        PyErr_NewExceptionWithDoc("korvel._korvel.EngineFailure",
                                  "A failure inside the native engine that it could not report otherwise.",
                                  PyExc_BaseException, nullptr);
    if (state.internal_failure == nullptr) return -1;

    // Registration order is the order of __all__: the two functions, the three constants, then
    // RiDevuz, PyJob, PyTaskConfig, the step classes, derive_step_key, the remaining worker classes and
    // the workflow classes; last the package's unlisted helpers.
    bool ok =
        add_functionOrRaise(module, py_module::init_native_logging_def()) &&
        add_functionOrRaise(module, py_module::reserved_setting_prefixes_def()) &&
        add_constantOrRaise(module, "WORKER_PROTOCOL_VERSION", PyLong_FromLong(kWorkerProtocolVersion)) &&
        add_constantOrRaise(module, "CAP_STEPS", PyUnicode_FromString(kCapSteps)) &&
        add_constantOrRaise(module, "CAP_LEASE", PyUnicode_FromString(kCapLease)) &&
        add_unslotted_classOrRaise(module, "RiDevuz", py_queue::new_queue_typeOrRaise) &&
        add_classOrRaise(module, "PyJob", &state.job_type, py_queue::new_job_typeOrRaise) &&
        add_classOrRaise(module, "PyTaskConfig", &state.task_config_type, py_queue::new_task_config_typeOrRaise) &&
        add_classOrRaise(module, "StepSession", &state.step_session_type,
                         py_worker_steps::new_step_session_typeOrRaise) &&
        add_classOrRaise(module, "StepDecision", &state.step_decision_type,
                         py_worker_steps::new_step_decision_typeOrRaise) &&
        add_classOrRaise(module, "StepSleepOutcome", &state.step_sleep_outcome_type,
                         py_worker_steps::new_sleep_outcome_typeOrRaise) &&
        add_classOrRaise(module, "WorkerSteps", &state.worker_steps_type,
                         py_worker_steps::new_worker_steps_typeOrRaise) &&
        add_unslotted_classOrRaise(module, "AttachedSteps", py_worker_steps::new_attached_steps_typeOrRaise) &&
        add_functionOrRaise(module, py_worker_steps::derive_step_key_def()) &&
        add_unslotted_classOrRaise(module, "Executor", py_executor::new_executor_typeOrRaise) &&
        add_classOrRaise(module, "PyResultSender", &state.result_sender_type,
                         py_worker::new_result_sender_typeOrRaise) &&
        add_classOrRaise(module, "PyJobPermit", &state.job_permit_type, py_worker::new_job_permit_typeOrRaise) &&
        add_classOrRaise(module, "PyWorkflowBuilder", &state.workflow_builder_type,
                         py_workflow::new_builder_typeOrRaise) &&
        add_classOrRaise(module, "PyWorkflowHandle", &state.workflow_handle_type, py_workflow::new_handle_typeOrRaise) &&
        add_classOrRaise(module, "PyWorkflowRunStatus", &state.workflow_run_status_type,
                         py_workflow::new_run_status_typeOrRaise) &&
        add_classOrRaise(module, "PyWorkflowRun", &state.workflow_run_type, py_workflow::new_run_typeOrRaise) &&
        add_classOrRaise(module, "PyWorkflowRunNode", &state.workflow_run_node_type,
                         py_workflow::new_run_node_typeOrRaise) &&
        add_unlisted_functionOrRaise(module, py_queue::check_task_config_def()) &&
        add_unlisted_functionOrRaise(module, py_queue::check_pool_size_def()) &&
        add_unlisted_functionOrRaise(module, py_module::redact_url_def());
    // The chain above stops at its first failing step, so the exception raised by that step is
    // still the pending one here and no later step has run.
    return ok ? 0 : -1;
  });
}

// Shows the state's references to the cycle collector. Each class built from the module holds the
// module, and the module's state holds classes, so reference counting alone could not free either
// of them.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  int result = 0;
  binding::module_state(module).for_each_ref([&](PyObject*& ref) {
    // After a visit returns non-zero the remaining references are passed over, and that first
    // value is returned, as the collector's protocol asks. A slot is null while exec_module has
    // not reached it, or after a clear.
    if (result == 0 && ref != nullptr) result = visit(ref, arg);
  });
  return result;
}

// Py_CLEAR empties the slot before it drops the reference, so code that runs during the release
// finds null and not a dying object. A second call finds nothing left to release.
int clear_module(PyObject* module) {
  binding::module_state(module).for_each_ref([](PyObject*& ref) { Py_CLEAR(ref); });
  return 0;
}

// Runs when the module object itself goes away, whether or not the collector cleared it first;
// repeating the clear is harmless because emptied slots are skipped.
void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

// Py_MOD_GIL_USED makes a free-threaded interpreter switch its lock on when it loads the module.
// Headers before 3.13 do not define that slot, hence the version test. The zero entry ends the
// table.
PyModuleDef_Slot korvel_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// The positive size gives each module object a state of its own. The method table is null because
// exec_module creates the functions itself, which lets it choose which of them `__all__` lists.
PyModuleDef korvel_module = {
    PyModuleDef_HEAD_INIT,
    "_korvel",
    "",
    sizeof(ModuleState),
    nullptr,
    korvel_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

// CPython recognises a module's definition by its address, so this must be the same object that
// PyInit__korvel returns, not a copy.
PyModuleDef* binding::module_def() { return &korvel_module; }

}  // namespace korvel

// Returns the definition and not a finished module: the interpreter creates the module from it and
// then runs exec_module.
PyMODINIT_FUNC PyInit__korvel(void) { return PyModuleDef_Init(&korvel::korvel_module); }
