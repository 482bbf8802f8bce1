#include "python/binding/python_calls.h"

#include "python/binding/errors.h"
#include "python/binding/ref.h"

namespace korvel::py_worker {

using binding::PyRef;

PyObject* import_moduleOrRaise(const char* name) {
  PyRef key(PyUnicode_FromString(name));
  if (!key) return nullptr;
  // Waits for a module another thread is still initialising, as an import would.
  PyObject* found = PyImport_GetModule(key.get());
  if (found != nullptr && found != Py_None) return found;
  Py_XDECREF(found);
  if (PyErr_Occurred()) return nullptr;
  // Not imported yet, or blocked (None in sys.modules): the import itself imports or raises.
  return PyImport_Import(key.get());
}

PyObject* import_attrOrRaise(const char* module, const char* attr) {
  PyRef mod(import_moduleOrRaise(module));
  if (!mod) return nullptr;
  return PyObject_GetAttrString(mod.get(), attr);
}

std::string str_of(PyObject* obj) {
  PyRef text(PyObject_Str(obj));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return utf8;
}

std::string display_text(PyObject* exception) {
  std::string name = _PyType_Name(Py_TYPE(exception));
  std::string message = str_of(exception);
  return message.empty() ? name : name + ": " + message;
}

std::string raised_display_text() {
  PyRef raised(binding::take_raised());
  if (!raised) return "unknown error";
  return display_text(raised.get());
}

}  // namespace korvel::py_worker
