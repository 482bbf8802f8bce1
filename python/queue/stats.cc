// `RiDevuz` job counts: by status for the queue's namespace, for one queue, for every queue, and
// the pending jobs of one queue. They give the interpreter lock back while storage answers.
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using binding::PyRef;

constexpr auto kStatsByQueue = binding::params("RiDevuz.stats_by_queue()", 1, "queue_name");
constexpr auto kCountPendingByQueue = binding::params("RiDevuz.count_pending_by_queue()", 1, "queue_name");

// A dict of the six counts, keys in status order ("completed" for Complete).
PyObject* stats_dict(const QueueStats& s) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Python dicts keep insertion order, so the order of this array is the one callers see.
  const std::pair<const char*, int64_t> entries[] = {
      {"pending", s.pending}, {"running", s.running}, {"completed", s.completed},
      {"failed", s.failed},   {"dead", s.dead},       {"cancelled", s.cancelled},
  };
  for (const auto& [key, count] : entries) {
    PyRef value(PyLong_FromLongLong(count));
    // The dict takes its own reference to the number, and `value` releases the local one on each
    // pass.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The shared last step of `stats` and `stats_by_queue`: an error becomes an exception, a success
// becomes a dict. It creates Python objects, so it must run after `without_gil` has returned,
// never inside it.
PyObject* stats_result(Result<QueueStats> result) {
  QueueStats s;
  if (!binding::valueOrRaise(std::move(result), &s)) return nullptr;
  return stats_dict(s);
}

PyObject* stats(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    // No return type is needed here, as the only return is a `PyObject*`. Bodies that also return
    // `nullptr` must spell it out, because deduction would see two different types.
    return with_queue(self, [](const Queue& q, ModuleState&) {
      return stats_result(binding::without_gil([&] { return storage::stats(q.storage, q.ns); }));
    });
  });
}

// `with_one_argument` supplies the guard, the binding, the conversion and the shared access, so
// the name is converted before the queue is accessed.
PyObject* stats_by_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kStatsByQueue, args, nargsf, kwnames, [](const Queue& q, const std::string& name) {
        // `name` refers to a native string owned by the helper's frame, which outlives this call,
        // so it can be read without the interpreter lock.
        return stats_result(binding::without_gil([&] { return storage::stats_by_queue(q.storage, name, q.ns); }));
      });
}

// Fetches every queue's counts in one storage call and then builds a dict of dicts. The outer
// order is unspecified because it comes from an unordered map; each inner dict keeps the fixed
// status order.
PyObject* stats_all_queues(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      std::unordered_map<std::string, QueueStats> all;
      if (!binding::valueOrRaise(binding::without_gil([&] { return storage::stats_all_queues(q.storage, q.ns); }),
                                 &all)) {
        return nullptr;
      }
      PyRef dict(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [name, s] : all) {
        PyRef key(binding::to_pythonOrRaise(name));
        PyRef value(stats_dict(s));
        // One failed key, value or insertion abandons the whole result, so a caller never gets a
        // listing with queues silently left out.
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
      }
      return dict.release();
    });
  });
}

// Passes only the queue name to storage, whereas `stats_by_queue` also passes the namespace, so do
// not assume that the two pending figures agree.
PyObject* count_pending_by_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kCountPendingByQueue, args, nargsf, kwnames, [](const Queue& q, const std::string& name) -> PyObject* {
        int64_t count = 0;
        // Failure is reported by the return value and not through `count`, so 0 simply means that
        // nothing is pending.
        if (!binding::valueOrRaise(
                binding::without_gil([&] { return storage::count_pending_by_queue(q.storage, name); }), &count)) {
          return nullptr;
        }
        return binding::to_pythonOrRaise(count);
      });
}

}  // namespace

// `queue_methods` copies these entries into the class table when it is first built, so a member
// added here needs no change to the type's slots.
std::vector<PyMethodDef> stats_methods() {
  return {
      binding::method_noargs("stats", stats, "stats($self)\n--\n\nGet queue statistics."),
      binding::method_fastcall("stats_by_queue", stats_by_queue,
                               "stats_by_queue($self, queue_name)\n--\n\nGet queue statistics for a specific queue."),
      binding::method_noargs("stats_all_queues", stats_all_queues,
                             "stats_all_queues($self)\n--\n\nGet queue statistics broken down by queue name."),
      binding::method_fastcall("count_pending_by_queue", count_pending_by_queue,
                               "count_pending_by_queue($self, queue_name)\n--\n\nCount pending jobs on a queue "
                               "\u2014 the lean primitive behind the\n`max_pending` admission cap (avoids the full "
                               "`stats_by_queue` breakdown)."),
  };
}

}  // namespace korvel::py_queue
