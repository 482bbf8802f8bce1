// `RiDevuz` periodic tasks: declaring, listing, pausing, resuming and deleting the cron schedules
// of the queue's namespace (a queue without one sees only the schedules stored without one). The
// members give the interpreter lock back while storage answers.
#include "core/clock/clock.h"
#include "core/periodic/next_run.h"
#include "core/storage/control.h"
#include "python/binding/args.h"
#include "python/binding/dicts.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

// Declares cron schedules in storage and manages them by name within the queue's namespace.
// Registration is the involved path: it fills a `PeriodicEntry`, works out the first run time,
// which also rejects a schedule that has none, and only then stores it. Deleting, pausing and
// resuming share `on_name`, which runs one storage operation and returns its boolean. Listing
// converts each stored entry with `schedule_dict`. Nothing here fires a task; the code only
// changes and reads what is stored.
constexpr auto kRegisterPeriodic =
    binding::params("RiDevuz.register_periodic()", 3, "name", "task_name", "cron_expr", "args", "queue", "timezone");
constexpr auto kDeletePeriodic = binding::params("RiDevuz.delete_periodic()", 1, "name");
constexpr auto kPausePeriodic = binding::params("RiDevuz.pause_periodic()", 1, "name");
constexpr auto kResumePeriodic = binding::params("RiDevuz.resume_periodic()", 1, "name");

// Builds the complete entry from the arguments, the clock and the queue, and returns None once
// storage has accepted it.
PyObject* register_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kRegisterPeriodic);
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // Conversion happens inside `with_queue` here, writing straight into the entry's fields, so
      // the entry needs no second set of local variables.
      PeriodicEntry entry;
      // Has to precede the conversion: an omitted `queue` argument leaves this value in place, and
      // a given one overwrites it.
      entry.queue = "default";
      if (!a.getOrRaise(0, &entry.name) || !a.getOrRaise(1, &entry.task_name) || !a.getOrRaise(2, &entry.cron_expr) ||
          !a.getOrRaise(3, &entry.args) || !a.getOrRaise(4, &entry.queue) || !a.getOrRaise(5, &entry.timezone)) {
        return nullptr;
      }
      // Read once, so whichever branch follows computes the next run from a single moment.
      const int64_t now = clock::now_ms();
      // A given time zone means the cron fields are read in that zone, otherwise in UTC. An
      // expression for nine in the morning thus names different instants for a zone two hours
      // ahead and for no zone at all.
      Result<int64_t> next = entry.timezone ? periodic::next_run_in_timezone(entry.cron_expr, now, *entry.timezone)
                                            : periodic::next_run_utc(entry.cron_expr, now);
      // The failure is reported as a validation error, because it comes from what the caller
      // supplied, and nothing has been stored by then.
      if (!next.ok()) return binding::raise_validation(next.error().to_string());
      entry.next_run = next.value();
      // Always set, since this code does not look up whether the schedule exists. Keeping an
      // operator's pause, as the method's help text promises, is therefore up to
      // `storage::register_periodic`, which must not simply copy this flag over an existing row.
      entry.enabled = true;
      // The namespace comes from the queue and cannot be given as an argument, so a schedule is
      // stored where the other methods of the same queue will look for it.
      entry.ns = q.ns;
      if (!binding::okOrRaise(binding::without_gil([&] { return storage::register_periodic(q.storage, entry); }))) {
        return nullptr;
      }
      Py_RETURN_NONE;
    });
  });
}

// Builds the row returned by `list_periodic`. `last_run` and `timezone` are optional and become
// None when absent, while `next_run` always holds a number. The entry's namespace is left out, as
// every row listed belongs to the queue's own.
PyObject* schedule_dict(const PeriodicEntry& e) {
  return binding::ordered_dict(std::pair<const char*, const std::string&>{"name", e.name},
                               std::pair<const char*, const std::string&>{"task_name", e.task_name},
                               std::pair<const char*, const std::string&>{"cron_expr", e.cron_expr},
                               std::pair<const char*, const std::string&>{"queue", e.queue},
                               std::pair<const char*, bool>{"enabled", e.enabled},
                               std::pair<const char*, const std::optional<int64_t>&>{"last_run", e.last_run},
                               std::pair<const char*, int64_t>{"next_run", e.next_run},
                               std::pair<const char*, const std::optional<std::string>&>{"timezone", e.timezone});
}

// Registered as a method without arguments, for which CPython still passes a second parameter; it
// is always null and is ignored.
PyObject* list_periodic(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) {
      // The result is complete before conversion starts, so the rows are a snapshot and may be out
      // of date if another process changes a schedule meanwhile.
      return binding::dict_list(binding::without_gil([&] { return storage::list_periodic(q.storage, q.ns); }),
                                schedule_dict);
    });
  });
}

// Binds the single `name` argument of `params` and answers `op(queue, name)` (run with the
// interpreter lock released) as a bool.
template <class Op>
PyObject* on_name(PyObject* self, const binding::Params<1>& params, PyObject* const* args, Py_ssize_t nargsf,
                  PyObject* kwnames, Op&& op) {
  // `with_one_argument` does the binding and the queue access, so the callback receives a ready
  // C++ string. `op` runs unlocked and must not call into Python.
  return with_one_argument<std::string>(self, params, args, nargsf, kwnames,
                                        [&](const Queue& q, const std::string& name) -> PyObject* {
                                          // Filled only on success. False is a normal answer
                                          // meaning the operation found nothing to act on, whereas
                                          // a storage failure leaves through the null return with
                                          // an exception set.
                                          bool answer = false;
                                          if (!binding::valueOrRaise(binding::without_gil([&] { return op(q, name); }),
                                                                     &answer)) {
                                            return nullptr;
                                          }
                                          return binding::to_pythonOrRaise(answer);
                                        });
}

// The namespace goes along with the name, so a schedule of the same name in another namespace is
// not the one addressed.
PyObject* delete_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return on_name(self, kDeletePeriodic, args, nargsf, kwnames, [](const Queue& q, const std::string& name) {
    return storage::delete_periodic(q.storage, name, q.ns);
  });
}

// Shares `set_periodic_enabled` with `resume_periodic`; only the flag differs, and the schedule
// stays stored so that it can be resumed.
PyObject* pause_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return on_name(self, kPausePeriodic, args, nargsf, kwnames, [](const Queue& q, const std::string& name) {
    return storage::set_periodic_enabled(q.storage, name, false, q.ns);
  });
}

// Passes only the flag and computes no new run time here, unlike registration.
PyObject* resume_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return on_name(self, kResumePeriodic, args, nargsf, kwnames, [](const Queue& q, const std::string& name) {
    return storage::set_periodic_enabled(q.storage, name, true, q.ns);
  });
}

}  // namespace

// The help text of `register_periodic` is a promise about storage behaviour, so a change to how
// existing schedules are updated has to be reflected here. Its `queue="default"` repeats the
// literal set during registration.
std::vector<PyMethodDef> periodic_methods() {
  return {
      binding::method_fastcall(
          "register_periodic", register_periodic,
          "register_periodic($self, name, task_name, cron_expr, args=None, queue=\"default\", timezone=None)\n--\n\n"
          "Declare a periodic task schedule, as a worker does for every\n`@queue.periodic` at start.\n\n"
          "This is a declaration, not an overwrite: an existing schedule keeps an\noperator's pause and its last "
          "run, and its next run moves only when the\ncron expression or the time zone changed. A new schedule is "
          "inserted\nenabled.\n\n"
          "`args` is the whole `(args, kwargs)` payload; the stored kwargs column is\nreserved, so there is no "
          "separate parameter for it."),
      binding::method_noargs("list_periodic", list_periodic,
                             "list_periodic($self)\n--\n\nList the periodic tasks registered in this queue's "
                             "namespace, enabled or\npaused. Omits the opaque args/kwargs payloads; "
                             "`last_run`/`next_run` are\nUnix milliseconds."),
      binding::method_fastcall("delete_periodic", delete_periodic,
                               "delete_periodic($self, name)\n--\n\nRemove a periodic task. Returns false if this "
                               "queue's namespace had no\ntask by that name."),
      binding::method_fastcall("pause_periodic", pause_periodic,
                               "pause_periodic($self, name)\n--\n\nPause a periodic task so it stops firing. "
                               "Returns false if no task had that name."),
      binding::method_fastcall("resume_periodic", resume_periodic,
                               "resume_periodic($self, name)\n--\n\nResume a paused periodic task. Returns false if "
                               "no task had that name."),
  };
}

}  // namespace korvel::py_queue
