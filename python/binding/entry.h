// The guard every entry point (method, constructor, repr, getter, setter, destructor) runs its
// body in, the lock-released section, and the release of Python objects dropped without the
// interpreter lock.
//
//   PyObject* job_repr(PyObject* self) {
//     return binding::guard(self, [&]() -> PyObject* { ... });
//   }
//
// The body follows the CPython convention: it returns a new reference (or 0 for a setter), or
// sets a Python error and returns the failure value (see errors.h). A C++ exception escaping the
// body becomes the module's internal-failure exception.
//
// Interpreter exit: a thread that takes the interpreter lock back once finalization has begun is
// ended by the interpreter with a forced unwind (abi::__forced_unwind). It passes the guards and
// the end of a lock-released section untouched (nothing there is noexcept, nothing swallows it),
// runs the destructors on its way and ends the thread; swallowing it, or meeting a noexcept frame,
// would abort the whole process. Those destructors run without the lock, so a member keeps no
// owning Python reference (PyRef) alive across its lock-released section.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <type_traits>
#include <utility>

#include "python/binding/errors.h"

namespace korvel::binding {

// How deep the calling thread is inside entry points; 0 on threads outside the interpreter and
// inside a lock-released section.
int python_depth();

// Releases `obj` (a strong reference) now when the calling thread is inside an entry point, else
// queues it for the next entry point or the end of the next lock-released section.
void release_soon(PyObject* obj);

// Releases every queued reference. Needs the interpreter lock.
void drain_pending_releases();

namespace detail {
class EntryScope {
 public:
  EntryScope();
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};
// Raises the internal-failure exception for the exception in flight.
Raised report_escaped(PyObject* self, std::exception_ptr escaped) noexcept;
// Reports the exception in flight through the unraisable hook.
void report_escaped_unraisable(PyObject* self, std::exception_ptr escaped) noexcept;
}  // namespace detail

// Runs `body` for an entry point reached through `self` (the instance, the module, or the type
// for a constructor); returns its value, or the failure value with an exception set.
template <class Body>
auto guard(PyObject* self, Body&& body) -> std::invoke_result_t<Body> {
  detail::EntryScope scope;
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return detail::report_escaped(self, std::current_exception());
  }
}

// The same for a destructor: a failure cannot be raised and goes to sys.unraisablehook.
template <class Body>
void guard_dealloc(PyObject* self, Body&& body) {
  detail::EntryScope scope;
  try {
    std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    detail::report_escaped_unraisable(self, std::current_exception());
  }
}

// Releases the interpreter lock for its lifetime (the engine work of a member). Nothing in the
// section may touch a Python object: convert arguments before, results after. The engine records
// the thread logs in the section reach Python when it ends (see log_bridge.h). Taking the lock back
// may end the thread with a forced unwind (see above), so the destructor may throw.
class [[nodiscard]] GilRelease {
 public:
  GilRelease();
  ~GilRelease() noexcept(false);
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
  int depth_;
};

// Runs `work` with the interpreter lock released and returns its value. Every engine call of a
// member that may wait for storage (a network read or write, a pool checkout, an SQLite busy wait)
// runs through it, so no such wait stops the process's other Python threads.
template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work> {
  GilRelease released;
  return std::forward<Work>(work)();
}

}  // namespace korvel::binding
