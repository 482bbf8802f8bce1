// `Executor`: a running attachment of this process to a remote scheduler (the executor link of
// core/worker/executor, with a prefork pool for the jobs it is sent).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvel::py_executor {

PyTypeObject* new_executor_typeOrRaise(PyObject* module);

}  // namespace korvel::py_executor
