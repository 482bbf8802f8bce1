/*
 * Calls a Python helper for its text and copies the UTF-8 bytes out, because that buffer belongs
 * to a string released on return; a failed step leaves `out` untouched.
 */
#include "python/worker/prefork_start.h"

#include "python/binding/python_calls.h"
#include "python/binding/ref.h"

namespace korvel::py_worker {

bool children_import_pathOrRaise(std::string* out) {
  binding::PyRef make(import_attrOrRaise("korvel.prefork", "import_path_for_children"));
  if (!make) return false;
  binding::PyRef text(PyObject_CallNoArgs(make.get()));
  if (!text) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return false;
  out->assign(utf8, static_cast<size_t>(size));
  return true;
}

}  // namespace korvel::py_worker
