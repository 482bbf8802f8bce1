// Owning references to Python objects. Only for code that holds the interpreter lock; an object
// that an engine thread may drop goes through `release_soon` (entry.h).
//
// An engine thread inside Python (binding::EngineGil) that tries to take the lock back once the
// interpreter is finalizing is ended by the interpreter with a forced unwind; it holds no lock
// then, so the references its frames still own are left alone rather than released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace korvel::binding {

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

namespace detail {
// How many EngineGil sections the calling thread is inside.
inline thread_local int engine_sections = 0;
}  // namespace detail

// Whether the calling thread must not touch Python objects any more: it is an engine thread being
// ended by the finalizing interpreter.
inline bool abandoned_by_interpreter() { return detail::engine_sections > 0 && interpreter_finalizing(); }

struct DecRef {
  void operator()(PyObject* obj) const {
    if (!abandoned_by_interpreter()) Py_DECREF(obj);
  }
};

// A strong reference, released when the holder goes away.
using PyRef = std::unique_ptr<PyObject, DecRef>;

// A new strong reference to a borrowed object.
inline PyRef new_ref(PyObject* borrowed) { return PyRef(Py_NewRef(borrowed)); }

}  // namespace korvel::binding
