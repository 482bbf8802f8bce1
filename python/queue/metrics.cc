// `RiDevuz` task traces: the structured log lines tasks write while they run and the metric record
// of each execution, scoped by the queue's namespace. They give the interpreter lock back while
// storage answers.
#include <limits>

#include "core/clock/clock.h"
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/binding/dicts.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

// Writes task log lines and reads them back, along with execution metrics, as lists of Python
// dictionaries. Each method converts its arguments to C++ values, calls storage without the
// interpreter lock and passes the queue's namespace as the last argument. The readers hand the
// storage result and a row converter to `dict_list`, so `log_dict` serves both log queries and
// `metric_dict` the metrics. Time windows are given in seconds and go through `age_cutoff_ms`
// before they reach storage.
constexpr int64_t kDefaultSinceSeconds = 3600;
// Applies only to `query_task_logs`; `get_task_logs` and `get_metrics` take no limit.
constexpr int64_t kDefaultLogLimit = 100;

// The first four names are required and `extra` is optional, which is what the 4 says.
constexpr auto kWriteTaskLog =
    binding::params("RiDevuz.write_task_log()", 4, "job_id", "task_name", "level", "message", "extra");
constexpr auto kGetTaskLogs = binding::params("RiDevuz.get_task_logs()", 1, "job_id");
constexpr auto kQueryTaskLogs =
    binding::params("RiDevuz.query_task_logs()", 0, "task_name", "level", "since_seconds", "limit");
constexpr auto kGetMetrics = binding::params("RiDevuz.get_metrics()", 0, "task_name", "since_seconds");

// Pairs a dictionary key with a value of type `T`. `T` may be a reference, which lets the
// converters below pass strings without copying them.
template <class T>
using Entry = std::pair<const char*, T>;

// Fixes the keys and their order for both log queries, so a change here alters the answers of
// both. A missing `extra` still gets its key, with None as the value.
PyObject* log_dict(const LogEntry& e) {
  using Text = const std::string&;
  return binding::ordered_dict(
      Entry<Text>{"id", e.id}, Entry<Text>{"job_id", e.job_id}, Entry<Text>{"task_name", e.task_name},
      Entry<Text>{"level", e.level}, Entry<Text>{"message", e.message},
      Entry<const std::optional<std::string>&>{"extra", e.extra}, Entry<int64_t>{"logged_at", e.logged_at});
}

// Builds one metric row. Its times use different units by name: the duration is in nanoseconds, so
// 1500000 in `wall_time_ns` is 1.5 milliseconds.
PyObject* metric_dict(const MetricEntry& e) {
  using Text = const std::string&;
  return binding::ordered_dict(Entry<Text>{"id", e.id}, Entry<Text>{"task_name", e.task_name},
                               Entry<Text>{"job_id", e.job_id}, Entry<int64_t>{"wall_time_ns", e.wall_time_ns},
                               Entry<int64_t>{"memory_bytes", e.memory_bytes}, Entry<bool>{"succeeded", e.succeeded},
                               Entry<int64_t>{"recorded_at", e.recorded_at});
}

// Returns None on success and raises when storage refuses the write. The level is passed on as
// free text, with no check against a list of known levels here.
PyObject* write_task_log(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kWriteTaskLog);
    std::string job_id;
    std::string task_name;
    std::string level;
    std::string message;
    std::optional<std::string> extra;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &job_id) || !a.getOrRaise(1, &task_name) ||
        !a.getOrRaise(2, &level) || !a.getOrRaise(3, &message) || !a.getOrRaise(4, &extra)) {
      return nullptr;
    }
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // The captured strings are C++ copies made during conversion, so nothing in this call
      // depends on Python objects while the lock is released.
      if (!binding::okOrRaise(binding::without_gil(
              [&] { return storage::write_task_log(q.storage, job_id, task_name, level, message, extra, q.ns); }))) {
        return nullptr;
      }
      Py_RETURN_NONE;
    });
  });
}

// Selects by job id within the queue's namespace, with no time window: the one-hour default of the
// other readers does not apply.
PyObject* get_task_logs(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kGetTaskLogs);
    std::string job_id;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &job_id)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      // The storage call has finished and the interpreter lock is held again before `dict_list`
      // starts, which is needed because `log_dict` creates Python objects.
      return binding::dict_list(binding::without_gil([&] { return storage::get_task_logs(q.storage, job_id, q.ns); }),
                                log_dict);
    });
  });
}

PyObject* query_task_logs(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kQueryTaskLogs);
    // Absent filters stay empty and are passed to storage that way, so a call with no arguments
    // names no task and no level.
    std::optional<std::string> task_name;
    std::optional<std::string> level;
    // An omitted window means 3600 seconds, one hour back from the moment of the call.
    int64_t since_seconds = kDefaultSinceSeconds;
    int64_t limit = kDefaultLogLimit;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &task_name) || !a.getOrRaise(1, &level) ||
        !a.getOrRaise(2, &since_seconds) || !a.getOrRaise(3, &limit)) {
      return nullptr;
    }
    // Refused before storage is reached; 0 is allowed through.
    if (limit < 0) return binding::raise_validation("limit must be non-negative");
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      return binding::dict_list(binding::without_gil([&] {
                                  // The cutoff is worked out inside the unlocked section, just
                                  // before the query, so `age_cutoff_ms` must stay free of Python
                                  // calls.
                                  return storage::query_task_logs(q.storage, task_name, level,
                                                                  age_cutoff_ms(since_seconds), limit, q.ns);
                                }),
                                log_dict);
    });
  });
}

// Returns the individual records without averaging or grouping them. The task name and the window
// are the only ways for a caller to narrow the answer, so a long window may return a large list.
PyObject* get_metrics(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kGetMetrics);
    std::optional<std::string> task_name;
    int64_t since_seconds = kDefaultSinceSeconds;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &task_name) || !a.getOrRaise(1, &since_seconds)) {
      return nullptr;
    }
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      // Here the cutoff comes before the task name, the reverse of the order in `query_task_logs`.
      return binding::dict_list(
          binding::without_gil(
              [&] { return storage::get_job_metrics(q.storage, age_cutoff_ms(since_seconds), task_name, q.ns); }),
          metric_dict);
    });
  });
}

}  // namespace

// The signature texts repeat the defaults 3600 and 100 as literals; they have to follow the two
// constants at the top.
std::vector<PyMethodDef> metric_methods() {
  return {
      binding::method_fastcall("write_task_log", write_task_log,
                               "write_task_log($self, job_id, task_name, level, message, extra=None)\n--\n\n"
                               "Write a structured log entry for a task."),
      binding::method_fastcall("get_task_logs", get_task_logs,
                               "get_task_logs($self, job_id)\n--\n\nGet logs for a specific job."),
      binding::method_fastcall("query_task_logs", query_task_logs,
                               "query_task_logs($self, task_name=None, level=None, since_seconds=3600, limit=100)"
                               "\n--\n\nQuery logs with filters."),
      binding::method_fastcall("get_metrics", get_metrics,
                               "get_metrics($self, task_name=None, since_seconds=3600)\n--\n\n"
                               "Get raw metric records for a task (or all tasks)."),
  };
}

}  // namespace korvel::py_queue
