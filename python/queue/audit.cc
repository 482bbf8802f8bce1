// RiDevuz.start_dashboard_audit, record_dashboard_action and close_dashboard_audit: the queue's
// audit recorder for the dashboard's state-changing requests.
#include <limits>

#include "core/audit/recorder.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {
namespace {

using binding::ModuleState;

constexpr auto kStart = binding::params("RiDevuz.start_dashboard_audit()", 1, "retention_days");
// The number is how many leading parameters must be given: `username`, the fourth, may be left
// out.
constexpr auto kRecord = binding::params("RiDevuz.record_dashboard_action()", 3, "method", "path", "status", "username");
constexpr uint64_t kSecondsPerDay = 86400;

PyObject* start_dashboard_audit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kStart);
    uint64_t days = 0;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &days)) return nullptr;
    // Refused before the queue is touched, so the recorder is never asked for a retention of zero.
    if (days == 0) return binding::raise_validation("audit retention must be at least 1 day");
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // The largest day count whose seconds fit a signed 64-bit value: 9223372036854775807 / 86400
      // gives 106751991167300. A larger request is lowered to it rather than refused, so the
      // multiplication below cannot overflow; 30 days gives 2592000 seconds.
      const uint64_t max_days = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kSecondsPerDay;
      const auto retention = std::chrono::seconds(static_cast<int64_t>(std::min(days, max_days) * kSecondsPerDay));
      // Runs with the interpreter lock released, so nothing in the lambda may touch a Python
      // object or raise. The recorder gets a clone of the storage handle, not the queue's own.
      Status started = binding::without_gil(
          [&] { return q.audit->start(storage::clone_backend(q.storage), q.ns, retention); });
      // The failure comes back as a value and becomes an exception only here, where the lock is
      // held again.
      if (!started.ok()) {
        PyErr_SetString(PyExc_RuntimeError, started.error().to_string().c_str());
        return nullptr;
      }
      Py_RETURN_NONE;
    });
  });
}

PyObject* record_dashboard_action(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kRecord);
    std::string method;
    std::string path;
    uint16_t status = 0;
    std::optional<std::string> username;
    // Indexes follow the order of names in kRecord. Evaluation stops at the first failure, leaving
    // that one exception pending.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &method) || !a.getOrRaise(1, &path) ||
        !a.getOrRaise(2, &status) || !a.getOrRaise(3, &username)) {
      return nullptr;
    }
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // Called with the interpreter lock held, unlike start and stop, so this path has to stay
      // free of storage waits.
      q.audit->record_action(method, path, status, username);
      Py_RETURN_NONE;
    });
  });
}

PyObject* close_dashboard_audit(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      // Stopping can wait for the flush; releasing the lock lets other Python threads run
      // meanwhile.
      binding::without_gil([&] { q.audit->stop(); });
      Py_RETURN_NONE;
    });
  });
}

}  // namespace

// The list has no closing null entry, so a type's method table made from it needs one added.
// CPython keeps pointers into that table, so it must live as long as the class.
std::vector<PyMethodDef> audit_methods() {
  return {
      binding::method_fastcall("start_dashboard_audit", start_dashboard_audit,
                               "start_dashboard_audit($self, retention_days)\n--\n\n"
                               "Start recording dashboard actions into this queue's namespace,\n"
                               "pruning records older than `retention_days`. A second call while\n"
                               "recording is a no-op."),
      binding::method_fastcall("record_dashboard_action", record_dashboard_action,
                               "record_dashboard_action($self, method, path, status, username=None)\n--\n\n"
                               "Record one answered dashboard request. `username` is the signed-in\n"
                               "user, `None` a dashboard with auth off. Anything but a state-changing\n"
                               "route records nothing; never blocks on storage."),
      binding::method_noargs("close_dashboard_audit", close_dashboard_audit,
                             "close_dashboard_audit($self)\n--\n\n"
                             "Stop recording and flush what is buffered, waiting at most ten\n"
                             "seconds."),
  };
}

}  // namespace korvel::py_queue
