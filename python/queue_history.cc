// `RiDevuz` reads of a job's past: its replay history and its error history. They keep the
// interpreter lock for the whole call.
#include "core/storage/mod.h"
#include "python/binding/args.h"
#include "python/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using binding::PyRef;

// Both parameter lists hold a single name, which matches the Params<1> that on_job accepts and the
// index 0 it reads.
constexpr auto kGetReplayHistory = binding::params("RiDevuz.get_replay_history()", 1, "job_id");
constexpr auto kGetJobErrors = binding::params("RiDevuz.get_job_errors()", 1, "job_id");

// A dict of (key, value) entries in order.
template <class... Values>
PyObject* ordered_dict(const std::pair<const char*, Values>&... entries) {
  // The PyRef owns the dict until release(), so a failure partway frees the partly filled dict.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // The fold over && runs the entries from left to right and stops at the first failure, so no
  // further conversion runs with an exception pending. PyDict_SetItemString takes its own
  // reference, which is why `value` can drop its own at the end of each step.
  bool ok = ([&] {
    PyRef value(binding::to_pythonOrRaise(entries.second));
    return value && PyDict_SetItemString(dict.get(), entries.first, value.get()) == 0;
  }() && ...);
  return ok ? dict.release() : nullptr;
}

template <class Record, class ToDict>
PyObject* dict_list(Result<std::vector<Record>> result, ToDict&& to_dict) {
  std::vector<Record> records;
  // A failed storage result becomes a Python exception here, before a list is created.
  if (!binding::valueOrRaise(std::move(result), &records)) return nullptr;
  // The list starts with null slots, so every index must be filled before it reaches Python. An
  // early return in the loop is fine, as freeing a list skips null slots.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* item = to_dict(records[i]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference, so `item` must not be released here as well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Shared frame of both reads: it binds `job_id`, finds the queue and passes both to `body`. A bad
// argument returns before the queue is looked up.
template <class Body>
PyObject* on_job(PyObject* self, const binding::Params<1>& params, PyObject* const* args, Py_ssize_t nargsf,
                 PyObject* kwnames, Body&& body) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(params);
    std::string job_id;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &job_id)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) { return body(q, job_id); });
  });
}

// Looks up by job id alone, without the queue's namespace, which get_job_errors does pass. Storage
// errors surface through dict_list.
PyObject* get_replay_history(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return on_job(self, kGetReplayHistory, args, nargsf, kwnames, [](const Queue& q, const std::string& id) {
    return dict_list(storage::get_replay_history(q.storage, id), [](const ReplayHistoryEntry& e) {
      return ordered_dict(std::pair<const char*, const std::string&>{"id", e.id},
                          std::pair<const char*, const std::string&>{"original_job_id", e.original_job_id},
                          std::pair<const char*, const std::string&>{"replay_job_id", e.replay_job_id},
                          std::pair<const char*, int64_t>{"replayed_at", e.replayed_at},
                          std::pair<const char*, const std::optional<std::string>&>{"original_error", e.original_error},
                          std::pair<const char*, const std::optional<std::string>&>{"replay_error", e.replay_error});
    });
  });
}

// The lambda turns one JobError into a dict; dict_list calls it once per row and keeps the order
// storage returned.
PyObject* get_job_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return on_job(self, kGetJobErrors, args, nargsf, kwnames, [](const Queue& q, const std::string& id) {
    return dict_list(storage::get_job_errors(q.storage, id, q.ns), [](const JobError& e) {
      return ordered_dict(std::pair<const char*, const std::string&>{"id", e.id},
                          std::pair<const char*, const std::string&>{"job_id", e.job_id},
                          std::pair<const char*, int32_t>{"attempt", e.attempt},
                          std::pair<const char*, const std::string&>{"error", e.error},
                          std::pair<const char*, int64_t>{"failed_at", e.failed_at});
    });
  });
}

}  // namespace

std::vector<PyMethodDef> history_methods() {
  return {
      binding::method_fastcall("get_replay_history", get_replay_history,
                               "get_replay_history($self, job_id)\n--\n\nGet replay history for a job."),
      binding::method_fastcall("get_job_errors", get_job_errors,
                               "get_job_errors($self, job_id)\n--\n\nGet error history for a job."),
  };
}

}  // namespace korvel::py_queue
