/*
 * Implements three module-level functions as thin wrappers over the log bridge, the settings core
 * and the URL redactor. Each body runs inside `guard` and hands back a new reference, or null with
 * an exception set. The method entries are static, and module.cc receives their addresses to build
 * the function objects, which go on pointing at them.
 */
#include "python/module_functions.h"

#include "core/settings/reserved_prefixes.h"
#include "core/sql/url.h"
#include "python/binding/convert.h"
#include "python/binding/entry.h"
#include "python/binding/log_bridge.h"
#include "python/binding/object.h"

namespace korvel::py_module {

namespace {

PyObject* init_native_logging(PyObject* module, PyObject*) {
  return binding::guard(module, [&]() -> PyObject* {
    if (!binding::install_log_bridgeOrRaise(module)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* reserved_setting_prefixes(PyObject* module, PyObject*) {
  return binding::guard(module, [&]() -> PyObject* {
    // The new list has its full length but null items, so it must not reach Python code before the
    // loop has filled it. When a conversion fails, dropping `list` releases the items stored so
    // far and skips the null ones.
    binding::PyRef list(PyList_New(static_cast<Py_ssize_t>(settings::kReservedPrefixes.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < settings::kReservedPrefixes.size(); ++i) {
      PyObject* prefix = binding::to_pythonOrRaise(settings::kReservedPrefixes[i]);
      if (prefix == nullptr) return nullptr;
      // The list takes over the reference to `prefix`, so there is nothing to release here.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), prefix);
    }
    return list.release();
  });
}

// METH_O delivers the single positional argument directly as `url`, so no argument table is bound.
PyObject* redact_url(PyObject* module, PyObject* url) {
  return binding::guard(module, [&]() -> PyObject* {
    std::string text;
    if (!binding::from_python_notedOrRaise(url, "url", &text)) return nullptr;
    return binding::to_pythonOrRaise(sql::redact_url(text));
  });
}

PyMethodDef init_native_logging_method = binding::method_noargs(
    "_init_native_logging", init_native_logging,
    "_init_native_logging()\n--\n\n"
    "Activate the bridge that forwards the engine's log records to Python's `logging`.\n\n"
    "Called explicitly from `korvel.log_config.configure()` rather than at module initialisation:\n"
    "a cold import can run while a connection pool holds the interpreter lock during its retries,\n"
    "and must not run into the bridge's flush path. Later calls do nothing.");

PyMethodDef reserved_setting_prefixes_method = binding::method_noargs(
    "reserved_setting_prefixes", reserved_setting_prefixes,
    "reserved_setting_prefixes()\n--\n\n"
    "Settings-key prefixes the dashboard's generic KV surface must hide. Sourced\n"
    "from the core so every shell hides the same keys.");

PyMethodDef redact_url_method = {
    "_redact_url", redact_url, METH_O,
    "_redact_url(url)\n--\n\n"
    "The database URL with its password and every secret query parameter shown as \"***\", read as\n"
    "the engine opens it: the one form in which a URL may be shown."};

}  // namespace

PyMethodDef* init_native_logging_def() { return &init_native_logging_method; }
PyMethodDef* reserved_setting_prefixes_def() { return &reserved_setting_prefixes_method; }
PyMethodDef* redact_url_def() { return &redact_url_method; }

}  // namespace korvel::py_module
