/*
 * Finds a module's state from a Python object, checking the module definition before the state is
 * cast.
 */
#include "python/binding/module_state.h"

namespace korvel::binding {

ModuleState& module_state(PyObject* module) {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState* state_ofOrRaise(PyObject* obj) {
  if (PyModule_Check(obj)) {
    if (PyModule_GetDef(obj) != module_def()) {
      PyErr_SetString(PyExc_TypeError, "not a korvel._korvel module");
      return nullptr;
    }
    return static_cast<ModuleState*>(PyModule_GetState(obj));
  }
  // The lookup follows the class's method resolution order, so instances of Python subclasses also
  // resolve.
  auto* type = PyType_Check(obj) ? reinterpret_cast<PyTypeObject*>(obj) : Py_TYPE(obj);
  PyObject* module = PyType_GetModuleByDef(type, module_def());
  if (module == nullptr) return nullptr;
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace korvel::binding
