// Building the dicts and lists of dicts that members return.
//
//   return binding::ordered_dict(std::pair<const char*, const std::string&>{"id", e.id},
//                                std::pair<const char*, int64_t>{"attempt", e.attempt});
//   return binding::dict_list(storage::get_job_errors(...), [](const JobError& e) { return ...; });
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"

namespace korvel::binding {

// A new dict of the (key, value) entries, keys in the order given; null with an error set.
template <class... Values>
PyObject* ordered_dict(const std::pair<const char*, Values>&... entries) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  bool ok = ([&] {
    PyRef value(to_pythonOrRaise(entries.second));
    return value && PyDict_SetItemString(dict.get(), entries.first, value.get()) == 0;
  }() && ...);
  return ok ? dict.release() : nullptr;
}

// A new list holding `to_dict(record)` (a new reference or null) for each record of `result`, or
// RuntimeError with the engine error's text.
template <class Record, class ToDict>
PyObject* dict_list(Result<std::vector<Record>> result, ToDict&& to_dict) {
  std::vector<Record> records;
  if (!valueOrRaise(std::move(result), &records)) return nullptr;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* item = to_dict(records[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace korvel::binding
