// `RiDevuz` views of the worker side: the registered workers of the queue's namespace, a drain
// request for one of them, every task's circuit breaker, and the event sinks' counters. They give
// the interpreter lock back while storage answers.
#include "core/events/hub.h"
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/binding/dicts.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

constexpr auto kRequestWorkerDrain = binding::params("RiDevuz.request_worker_drain()", 1, "worker_id");

// T is often a const reference, so an entry can point at a row's string instead of copying it.
template <class T>
using Entry = std::pair<const char*, T>;

// The entries refer into `w`, so the row has to outlive this call; dict_list's rows do. Key order
// in the dict is the order written here.
PyObject* worker_dict(const storage::WorkerRow& w) {
  using Text = const std::string&;
  using OptText = const std::optional<std::string>&;
  return binding::ordered_dict(
      Entry<Text>{"worker_id", w.worker_id}, Entry<int64_t>{"last_heartbeat", w.last_heartbeat},
      Entry<Text>{"queues", w.queues}, Entry<Text>{"status", w.status}, Entry<OptText>{"tags", w.tags},
      Entry<OptText>{"resources", w.resources}, Entry<OptText>{"resource_health", w.resource_health},
      Entry<int32_t>{"threads", w.threads}, Entry<const std::optional<int64_t>&>{"started_at", w.started_at},
      Entry<OptText>{"hostname", w.hostname}, Entry<const std::optional<int32_t>&>{"pid", w.pid},
      Entry<OptText>{"pool_type", w.pool_type}, Entry<OptText>{"sdk", w.sdk},
      Entry<OptText>{"sdk_version", w.sdk_version}, Entry<OptText>{"registry_fingerprint", w.registry_fingerprint});
}

// A stored state code outside the three known ones reads as closed.
const char* breaker_state_name(int32_t code) {
  // `code` is a plain integer from storage, so the enum values are cast to compare with it.
  switch (code) {
    case static_cast<int32_t>(CircuitState::Open):
      return "open";
    case static_cast<int32_t>(CircuitState::HalfOpen):
      return "half_open";
    default:
      return "closed";
  }
}

// The numeric state leaves as a word from breaker_state_name. The window and cooldown are in
// milliseconds here, while PyTaskConfig takes its times in seconds.
PyObject* breaker_dict(const CircuitBreakerState& b) {
  using OptTime = const std::optional<int64_t>&;
  return binding::ordered_dict(
      Entry<const std::string&>{"task_name", b.task_name}, Entry<const char*>{"state", breaker_state_name(b.state)},
      Entry<int32_t>{"failure_count", b.failure_count}, Entry<OptTime>{"last_failure_at", b.last_failure_at},
      Entry<OptTime>{"opened_at", b.opened_at}, Entry<int32_t>{"threshold", b.threshold},
      Entry<int64_t>{"window_ms", b.window_ms}, Entry<int64_t>{"cooldown_ms", b.cooldown_ms});
}

PyObject* list_workers(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) {
      // The inner lambda runs without the interpreter lock, so it must touch C++ data only. Its
      // result is complete before dict_list starts, and worker_dict then builds Python objects
      // with the lock held again.
      return binding::dict_list(binding::without_gil([&] { return storage::list_workers(q.storage, q.ns); }),
                                worker_dict);
    });
  });
}

PyObject* request_worker_drain(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kRequestWorkerDrain);
    std::string worker_id;
    // The id is copied into a C++ string before the lock is given up, so the storage call needs no
    // Python object.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &worker_id)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      bool found = false;
      // Two outcomes stay apart here: a storage error raises and returns null, while an unknown
      // worker is a normal result that leaves `found` false and reaches Python as `False`.
      if (!binding::valueOrRaise(
              binding::without_gil([&] { return storage::request_worker_drain(q.storage, worker_id, q.ns); }),
              &found)) {
        return nullptr;
      }
      return binding::to_pythonOrRaise(found);
    });
  });
}

PyObject* list_circuit_breakers(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) {
      // Unlike list_workers, this query is not given `q.ns`, so the namespace does not narrow the
      // list.
      return binding::dict_list(binding::without_gil([&] { return storage::list_circuit_breakers(q.storage); }),
                                breaker_dict);
    });
  });
}

// Drops are reported under four separate keys by cause, so a caller who wants the total has to add
// them up.
PyObject* sink_stats_dict(const events::SinkStatsSnapshot& s) {
  using U = uint64_t;
  return binding::ordered_dict(
      std::pair<const char*, const std::string&>{"name", s.name}, std::pair<const char*, const std::string&>{"kind", s.kind},
      std::pair<const char*, U>{"delivered", s.delivered}, std::pair<const char*, U>{"dropped_buffer_full", s.dropped_buffer_full},
      std::pair<const char*, U>{"dropped_rejected", s.dropped_rejected},
      std::pair<const char*, U>{"dropped_failed", s.dropped_failed},
      std::pair<const char*, U>{"dropped_shutdown", s.dropped_shutdown}, std::pair<const char*, U>{"queued", s.queued});
}

// The counters of the latest worker run's hub: live while it runs, final once it has returned.
PyObject* event_sink_stats(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      std::shared_ptr<events::EventsHub> hub;
      {
        // The mutex covers just the copy of the shared pointer. That copy keeps the hub alive
        // while its counters are read, even if the slot is given another hub meanwhile, and
        // stats() runs without this mutex held.
        std::lock_guard lock(q.events_hub->mu);
        hub = q.events_hub->hub;
      }
      std::vector<events::SinkStatsSnapshot> stats;
      // With no hub the vector stays empty, so Python gets an empty list and not an error.
      if (hub) stats = hub->stats();
      // dict_list expects a Result, so the plain vector is wrapped as a successful one.
      return binding::dict_list(Result<std::vector<events::SinkStatsSnapshot>>(std::move(stats)), sink_stats_dict);
    });
  });
}

}  // namespace

// Gathers the method entries for the worker views. The vector has no null entry at its end, so it
// can be joined with other lists.
std::vector<PyMethodDef> worker_methods() {
  std::vector<PyMethodDef> methods = {
      binding::method_noargs("list_workers", list_workers,
                             "list_workers($self)\n--\n\nList the workers registered in this queue's namespace."),
      binding::method_fastcall("request_worker_drain", request_worker_drain,
                               "request_worker_drain($self, worker_id)\n--\n\n"
                               "Ask a worker in this queue's namespace to drain. `False` when no such\n"
                               "worker is registered there."),
      binding::method_noargs("list_circuit_breakers", list_circuit_breakers,
                             "list_circuit_breakers($self)\n--\n\nList all circuit breaker states."),
      binding::method_noargs("event_sink_stats", event_sink_stats,
                             "event_sink_stats($self)\n--\n\n"
                             "Each event sink's counters for the latest worker started on this\n"
                             "queue, in configuration order: live while it runs, final once it has\n"
                             "returned. Empty until a worker with sinks has started."),
  };
  // The audit methods travel with the worker methods, so a caller of worker_methods must not add
  // them a second time.
  for (PyMethodDef& m : audit_methods()) methods.push_back(m);
  return methods;
}

}  // namespace korvel::py_queue
