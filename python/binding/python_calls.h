// Small helpers for engine code that calls into the Python package. All need the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace korvel::py_worker {

// The module `name` as a new reference, imported when it is not yet; null with the import error.
// A module already in sys.modules is looked up there (once it has finished initialising) instead
// of going through `__import__`, which costs tens of microseconds a call: jobs call this each time.
PyObject* import_moduleOrRaise(const char* name);

// `module.attr` as a new reference; null with the import or attribute error.
PyObject* import_attrOrRaise(const char* module, const char* attr);

// The display text of the exception being raised ("TypeName: message", or the type name alone when
// the message is empty), taking it off the thread.
std::string raised_display_text();

// The display text of an exception instance.
std::string display_text(PyObject* exception);

// str(obj) as UTF-8; empty when it cannot be had (the error is cleared).
std::string str_of(PyObject* obj);

}  // namespace korvel::py_worker
