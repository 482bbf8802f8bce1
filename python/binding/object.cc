/*
 * Creates heap types bound to a module and publishes module attributes, listing each published
 * name in `__all__` along the way.
 */
#include "python/binding/object.h"

namespace korvel::binding {

PyTypeObject* new_typeOrRaise(PyObject* module, PyType_Spec* spec) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, spec, nullptr));
}

bool add_to_moduleOrRaise(PyObject* module, const char* name, PyObject* value) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means there is no list yet; another lookup error stays pending and
    // ends the call.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    return raise_type_mismatch(all.get(), "list");
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

}  // namespace korvel::binding
