// The module-level functions `_init_native_logging` and `reserved_setting_prefixes`, and the
// package's unlisted helper `_redact_url`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvel::py_module {

PyMethodDef* init_native_logging_def();
PyMethodDef* reserved_setting_prefixes_def();
PyMethodDef* redact_url_def();

}  // namespace korvel::py_module
