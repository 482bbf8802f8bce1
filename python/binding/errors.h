// How failures reach Python. One table, in one place:
//
//   argument binding (args.h)             TypeError with the binding texts
//   argument conversion (convert.h)       the conversion's exception + note "while processing '<param>'"
//   conflicting access (access.h)         RuntimeError "Already mutably borrowed" / "Already borrowed"
//   validation by a member                ValueError with the member's text      -> raise_validation
//   engine error (CoreError)              RuntimeError with the error's text     -> raise_core_error
//   Python exception from called code     left as raised
//   native failure escaping a member      the module's internal-failure class    -> raise_internal_failure
//
// Every raise_* sets the Python error and returns `Raised`, which converts to the failure value of
// whatever the caller returns (null, -1 or false), so a body writes `return raise_validation(...)`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <utility>

#include "core/error/core_error.h"

namespace korvel::binding {

struct Raised {
  operator PyObject*() const { return nullptr; }
  operator int() const { return -1; }
  operator bool() const { return false; }
};

Raised raise_core_error(const CoreError& error);
Raised raise_validation(std::string_view message);
// TypeError "'<type of value>' object is not an instance of '<expected>'".
Raised raise_type_mismatch(PyObject* value, const char* expected);
// The internal-failure exception of the module reached from `self` (see state_ofOrRaise); a
// generic text when `message` is empty. Never fails to leave an exception set.
Raised raise_internal_failure(PyObject* self, std::string_view message) noexcept;

// The exception being raised, taken off the thread as one object (null when none is being raised),
// and putting it back (the reference is stolen; null does nothing).
PyObject* take_raised();
void restore_raised(PyObject* exception);

// Adds `note` to the exception being raised (BaseException.add_note); when that fails the
// exception is kept without the note.
void add_note_to_raised(std::string_view note);

// The value of `result`, or RuntimeError with the error's text and false.
template <class T>
bool valueOrRaise(Result<T>&& result, T* out) {
  if (!result.ok()) return raise_core_error(result.error());
  *out = std::move(result).value();
  return true;
}

inline bool okOrRaise(const Status& status) {
  if (!status.ok()) return raise_core_error(status.error());
  return true;
}

}  // namespace korvel::binding
