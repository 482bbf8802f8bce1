// `RiDevuz`: the Python queue class. One instance is one open storage backend plus the options
// every operation and worker run of the queue share.
//
// The instance allows any number of simultaneous shared uses and no exclusive one: every member
// takes it shared, and the only fields that change after construction sit behind their own mutex
// (the run-control block and the cancel route).
//
// The members are split by group over python/queue_*.cc; each group hands its method entries to
// the class's method table (queue.cc).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/audit/recorder.h"
#include "core/records/cursor.h"
#include "core/records/retention.h"
#include "core/records/worker.h"
#include "core/storage/handle.h"
#include "core/workflow/store.h"
#include "python/binding/access.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/module_state.h"
#include "python/binding/object.h"

namespace korvel::events {
class EventsHub;
}  // namespace korvel::events

namespace korvel::scheduler {
class ShutdownProbe;
}  // namespace korvel::scheduler

namespace korvel::py_queue {

// The shutdown request, the count of live `run_worker` calls and the worker ids whose drain was
// requested, shared by a queue and every run started from it. Thread-safe; never takes the
// interpreter lock.
class RunControl {
 public:
  void begin_run();
  // Retires one run (never below zero); the last run out (or a call with none live) clears the
  // request and the drain set.
  void end_run();
  void request_shutdown();
  // True when the id was not in the drain set yet.
  bool add_draining(std::string worker_id);
  void remove_draining(std::string_view worker_id);
  // The request is set, or `worker_id` is in the drain set.
  bool should_stop(std::string_view worker_id) const;

 private:
  mutable std::mutex mu_;  // guards the three fields below
  std::set<std::string, std::less<>> draining_;
  uint64_t live_runs_ = 0;
  bool shutdown_requested_ = false;
};

// Offers one job id to a running worker pool; must return promptly (it is called with the
// interpreter lock held).
using CancelNotifier = std::function<void(const std::string& job_id)>;

// The side channel through which `request_cancel` reaches the execution pool of a running worker.
struct CancelRoute {
  std::mutex mu;  // guards `notifier`
  // Shared so a caller can run it after releasing `mu` while a new one is installed.
  std::shared_ptr<const CancelNotifier> notifier;
};

// The registrations of this queue's live runs, by worker id: a heartbeat that finds its row gone
// registers the worker again from here. With each, the run's record of storage found away during
// its drain: the heartbeat's storage calls for that worker respect it and add to it. An ended run's
// entry stays (until the next run of this queue registers) for the last calls of its heartbeat
// thread, which the run's caller joins: they still fail at once once storage was found away.
struct RunRegistrations {
  struct LiveRun {
    WorkerRegistration reg;
    std::shared_ptr<scheduler::ShutdownProbe> storage_away;
    // The run is removing its row or has returned: a heartbeat does not register the worker again.
    bool ended = false;
  };
  std::mutex mu;  // guards by_id
  std::map<std::string, LiveRun, std::less<>> by_id;
};

// The cancel of the open backend: whether the job was pending and is now cancelled (the
// dependents it cancelled in turn are not reported). Does not touch the interpreter lock.
Result<bool> cancel_on_backend(const storage::Storage& storage, const std::string& job_id,
                               const std::optional<std::string>& ns);

// Replaces the route's notifier (null empties it).
void set_cancel_route(CancelRoute& route, std::shared_ptr<const CancelNotifier> notifier);
// Empties the route only while it still holds `notifier` (another run may have installed its own).
void clear_cancel_route_if(CancelRoute& route, const std::shared_ptr<const CancelNotifier>& notifier);

// The queue's workflow store, filled once (by the first workflow call that opens it, or by a
// `migrate` that finds it empty) and never replaced.
struct WorkflowStoreCell {
  std::mutex mu;  // guards `store`
  std::optional<workflow::WorkflowStore> store;
};

// Puts `store` into the cell unless it is filled already; the cell's store afterwards.
workflow::WorkflowStore fill_workflow_cell(WorkflowStoreCell& cell, workflow::WorkflowStore store);

// The drain time of a worker's event sinks at shutdown.
struct DrainDuration {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// The file a SQLite queue opened, as it was then: a worker's heartbeat compares the path against it
// and logs once when the file was deleted or another file took its place (the worker would go on
// with a file nobody else sees).
struct DbFileWatch {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::atomic<bool> reported{false};
};

// The events hub of the latest worker run with event sinks; read by `event_sink_stats`.
struct EventsHubSlot {
  std::mutex mu;  // guards hub
  std::shared_ptr<events::EventsHub> hub;
};

// The native value of a `RiDevuz` instance.
struct Queue {
  storage::Storage storage;
  // How repr names the storage: "db_path='...'" for SQLite, else the backend and the redacted URL.
  std::string shown_storage;
  std::optional<std::string> ns;
  int32_t default_retry = 3;
  int64_t default_timeout = 300;  // seconds
  int32_t default_priority = 0;
  uint64_t workers = 0;  // resolved, never 0
  std::optional<int64_t> result_ttl_ms;
  uint64_t scheduler_poll_interval_ms = 50;
  uint32_t scheduler_reap_interval = 100;
  uint32_t scheduler_cleanup_interval = 1200;
  std::optional<uint64_t> scheduler_batch_size;  // never 0
  std::optional<bool> push_dispatch;
  std::optional<int64_t> dlq_auto_retry_delay_ms;
  int32_t dlq_auto_retry_max = 1;
  std::optional<RetentionConfig> retention;
  bool auto_migrate = true;
  std::optional<std::string> event_sinks;
  DrainDuration event_sinks_drain;
  // Shared with the queue's runs, which may outlive a call that holds the queue.
  std::shared_ptr<RunControl> run_control = std::make_shared<RunControl>();
  std::shared_ptr<CancelRoute> cancel_route = std::make_shared<CancelRoute>();
  std::shared_ptr<RunRegistrations> registrations = std::make_shared<RunRegistrations>();
  std::shared_ptr<WorkflowStoreCell> workflow_cell = std::make_shared<WorkflowStoreCell>();
  std::shared_ptr<DbFileWatch> db_file;  // SQLite with a plain path only
  std::shared_ptr<EventsHubSlot> events_hub = std::make_shared<EventsHubSlot>();
  std::shared_ptr<audit::RecorderSlot> audit = std::make_shared<audit::RecorderSlot>();
};

PyTypeObject* new_queue_typeOrRaise(PyObject* module);

// The most threads of a native pool, or children of a prefork pool, one worker run starts: more
// than a host can run, far fewer than would exhaust its memory while they start.
constexpr uint64_t kMaxPoolWorkers = 4096;

// ValueError "<option> must be at most 4096 (...), got <n>" for a pool size above kMaxPoolWorkers.
bool pool_workersOrRaise(const char* option, uint64_t workers);
// `_check_pool_size(workers, option)`: None, or the ValueError of pool_workersOrRaise naming
// `option`, so that the `korvel` package refuses a pool size before it logs a worker's start. The
// module sets it without listing it in `__all__`.
PyMethodDef* check_pool_size_def();

// Runs `body(const Queue&, binding::ModuleState&) -> PyObject*` under a shared access of the
// queue `self`. Call it inside the member's guard.
template <class Body>
PyObject* with_queue(PyObject* self, Body&& body) {
  binding::ModuleState* state = binding::state_ofOrRaise(self);
  if (state == nullptr) return nullptr;
  auto* obj = binding::object_of<Queue>(self);
  auto access = binding::SharedAccess::takeOrRaise(obj->access);
  if (!access) return nullptr;
  return body(static_cast<const Queue&>(obj->record), *state);
}

// The body of a member with one parameter: binds the argument of `params` as a T and runs
// `body(queue, value)` or `body(queue, state, value)` under a shared access of the queue, inside
// the entry guard. The body returns the member's result (a new reference, or null with an error).
template <class T, class Body>
PyObject* with_one_argument(PyObject* self, const binding::Params<1>& params, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames, Body&& body) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(params);
    T value{};
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &value)) return nullptr;
    return with_queue(self, [&](const Queue& q, binding::ModuleState& state) -> PyObject* {
      if constexpr (std::is_invocable_v<Body&, const Queue&, binding::ModuleState&, const T&>) {
        return body(q, state, value);
      } else {
        return body(q, value);
      }
    });
  });
}

// The body of a member without arguments that lists: runs `list(storage)` with the interpreter
// lock released and returns a Python list of `to_row(entry)` for each entry (tuples of engine
// values, converted by binding::to_pythonOrRaise).
template <class List, class ToRow>
PyObject* released_listing(PyObject* self, List&& list, ToRow&& to_row) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [&](const Queue& q, binding::ModuleState&) -> PyObject* {
      auto listed = binding::without_gil([&] { return list(q.storage); });
      if (!listed.ok()) return binding::raise_core_error(listed.error());
      auto entries = std::move(listed).value();
      std::vector<std::invoke_result_t<ToRow&, decltype(std::move(entries.front()))>> rows;
      rows.reserve(entries.size());
      for (auto& entry : entries) rows.push_back(to_row(std::move(entry)));
      return binding::to_pythonOrRaise(rows);
    });
  });
}

// ---- Member groups (each defined in its python/queue_*.cc)

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* queue_repr(PyObject* self);
std::vector<PyMethodDef> run_control_methods();
std::vector<PyMethodDef> job_methods();
std::vector<PyMethodDef> listing_methods();
std::vector<PyMethodDef> stats_methods();
std::vector<PyMethodDef> history_methods();
std::vector<PyMethodDef> enqueue_methods();
std::vector<PyMethodDef> periodic_methods();
std::vector<PyMethodDef> dead_letter_methods();
std::vector<PyMethodDef> purge_methods();
std::vector<PyMethodDef> control_methods();
std::vector<PyMethodDef> contract_methods();
std::vector<PyMethodDef> settings_methods();
std::vector<PyMethodDef> retention_methods();
std::vector<PyMethodDef> lock_methods();
std::vector<PyMethodDef> worker_methods();
std::vector<PyMethodDef> worker_run_methods();
std::vector<PyMethodDef> audit_methods();
std::vector<PyMethodDef> heartbeat_methods();
std::vector<PyMethodDef> metric_methods();
std::vector<PyMethodDef> topic_methods();
std::vector<PyMethodDef> topic_log_methods();
std::vector<PyMethodDef> workflow_methods();         // python/workflows/queue_workflows.cc
std::vector<PyMethodDef> workflow_query_methods();   // python/workflows/queries.cc
std::vector<PyMethodDef> workflow_fanout_methods();  // python/workflows/fanout.cc
std::vector<PyMethodDef> workflow_compensation_methods();  // python/workflows/compensation.cc
std::vector<PyMethodDef> step_methods();  // python/steps/worker_steps.cc

// ---- Helpers the member groups share (python/queue/support.cc)

// (table name, seconds) entries of a retention dict.
using RetentionEntries = std::vector<std::pair<std::string, int64_t>>;

// A dict of table name to whole seconds, or None; the windows themselves are checked by
// retention_from_entriesOrRaise. TypeError for another object, a key that is not a str or a value
// that is not an int.
bool retention_entriesOrRaise(PyObject* obj, std::optional<RetentionEntries>* out);

// A retention configuration from (table name, seconds) entries; nothing for none. ValueError for
// a negative window, one whose milliseconds overflow, or an unknown table name.
bool retention_from_entriesOrRaise(const std::optional<RetentionEntries>& entries, std::optional<RetentionConfig>* out);

// Seconds as whole milliseconds: times 1000, truncated toward zero, clamped to the signed 64-bit
// range. Only for a value that usable_seconds accepts.
int64_t seconds_to_ms(double seconds);
// Finite and not negative (negative zero counts as zero).
bool usable_seconds(double seconds);
// `now` plus `seconds` as milliseconds (seconds_to_ms). ValueError "<name> must be a finite
// non-negative number" for a value usable_seconds refuses, "<name> too large, would overflow" when
// the sum leaves the signed 64-bit range.
bool offset_from_nowOrRaise(const char* name, double seconds, int64_t now, int64_t* out);
// `value` times 1000; ValueError "<name> too large, would overflow" when the product leaves the
// signed 64-bit range.
bool times_thousandOrRaise(const char* name, int64_t value, int64_t* out);
// ValueError "<name> must be non-negative" for a given value below 0.
bool not_negativeOrRaise(const char* name, std::optional<int64_t> value);

// Now minus `seconds` seconds, in epoch milliseconds; the product and the difference saturate at
// the signed 64-bit bounds, and a negative age puts the cutoff in the future.
int64_t age_cutoff_ms(int64_t seconds);

// The absent cursor, or the parsed keyset cursor; ValueError "invalid cursor: <text>" otherwise.
bool parse_after_cursorOrRaise(const std::optional<std::string>& after, std::optional<records::KeysetCursor>* out);

}  // namespace korvel::py_queue
