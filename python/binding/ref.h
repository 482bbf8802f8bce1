// Owning references to Python objects. Only for code that holds the interpreter lock; an object
// that an engine thread may drop goes through `release_soon` (entry.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace korvel::binding {

struct DecRef {
  void operator()(PyObject* obj) const { Py_DECREF(obj); }
};

// A strong reference, released when the holder goes away.
using PyRef = std::unique_ptr<PyObject, DecRef>;

// A new strong reference to a borrowed object.
inline PyRef new_ref(PyObject* borrowed) { return PyRef(Py_NewRef(borrowed)); }

}  // namespace korvel::binding
