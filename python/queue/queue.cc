/*
 * Holds the stop state shared by a queue and its worker runs, swaps the notifier that carries
 * cancels to a running pool, and assembles the Python type. Each `RunControl` method holds the
 * mutex for its whole body, so the run count, the request and the drain set change together. Three
 * of those methods reach Python through one template wrapper that enters the guard and takes
 * shared access first. For the type, the method groups are joined into one static table, whose
 * address must be in the slots before the spec is used.
 */
#include "python/queue/queue.h"

#include <utility>

namespace korvel::py_queue {

void RunControl::begin_run() {
  std::lock_guard lock(mu_);
  ++live_runs_;
}

void RunControl::end_run() {
  std::lock_guard lock(mu_);
  // The test below uses the count from before the decrement. With two live runs, `live` is 2, 1 is
  // stored and the request stays; the next call reads 1, stores 0 and clears. At 0 the unsigned
  // count would wrap if decremented.
  uint64_t live = live_runs_;
  live_runs_ = live == 0 ? 0 : live - 1;
  if (live <= 1) {
    shutdown_requested_ = false;
    draining_.clear();
  }
}

void RunControl::request_shutdown() {
  std::lock_guard lock(mu_);
  shutdown_requested_ = true;
}

bool RunControl::add_draining(std::string worker_id) {
  std::lock_guard lock(mu_);
  return draining_.insert(std::move(worker_id)).second;
}

void RunControl::remove_draining(std::string_view worker_id) {
  std::lock_guard lock(mu_);
  // `std::less<>` lets `find` compare a `string_view` without building a string. An absent id is a
  // no-op.
  if (auto it = draining_.find(worker_id); it != draining_.end()) draining_.erase(it);
}

bool RunControl::should_stop(std::string_view worker_id) const {
  std::lock_guard lock(mu_);
  return shutdown_requested_ || draining_.find(worker_id) != draining_.end();
}

void set_cancel_route(CancelRoute& route, std::shared_ptr<const CancelNotifier> notifier) {
  // Declared outside the locked block so that the old notifier, if this was its last reference, is
  // destroyed after `mu` is released. Its destructor may run captured code that must not execute
  // under the lock.
  std::shared_ptr<const CancelNotifier> previous;
  {
    std::lock_guard lock(route.mu);
    previous = std::exchange(route.notifier, std::move(notifier));
  }
}

void clear_cancel_route_if(CancelRoute& route, const std::shared_ptr<const CancelNotifier>& notifier) {
  // Locals are destroyed in reverse order, so declaring this before the lock drops the reference
  // after unlocking.
  std::shared_ptr<const CancelNotifier> previous;
  std::lock_guard lock(route.mu);
  // Compares pointers, not callables. If run A installs a notifier and run B replaces it, A's late
  // clear finds B's pointer and leaves it.
  if (route.notifier == notifier) previous = std::exchange(route.notifier, nullptr);
}

namespace {

template <void (RunControl::*Op)()>
PyObject* run_control_op(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, binding::ModuleState&) -> PyObject* {
      (q.run_control.get()->*Op)();
      Py_RETURN_NONE;
    });
  });
}

std::vector<PyMethodDef>& queue_methods() {
  // Static because CPython keeps pointers into the method array for as long as the type lives. It
  // is built once, on the first call.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> all;
    for (auto group : {run_control_methods, enqueue_methods, job_methods, listing_methods, stats_methods,
                       history_methods, periodic_methods, dead_letter_methods, purge_methods, control_methods,
                       contract_methods, settings_methods, retention_methods, lock_methods, worker_methods,
                       worker_run_methods, heartbeat_methods, metric_methods, topic_methods, topic_log_methods,
                       workflow_methods, workflow_fanout_methods, workflow_compensation_methods,
                       workflow_query_methods, step_methods}) {
      std::vector<PyMethodDef> entries = group();
      all.insert(all.end(), entries.begin(), entries.end());
    }
    // CPython reads entries until a null name, so this terminator must come after every group.
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  return table;
}

}  // namespace

std::vector<PyMethodDef> run_control_methods() {
  return {
      binding::method_noargs(
          "begin_run", run_control_op<&RunControl::begin_run>,
          "begin_run($self)\n--\n\nRegister a `run_worker` call as live.\n\nCalled from Python at the top of "
          "`run_worker`, not from the loop below:\na run still in its Python startup must not be invisible "
          "here, or a\nsibling could finish, clear the request as the apparent last run, and\nleave the "
          "starting one with nothing to find."),
      binding::method_noargs(
          "end_run", run_control_op<&RunControl::end_run>,
          "end_run($self)\n--\n\nRetire a `run_worker` call, clearing the request once the last one "
          "ends.\n\nOnly the last run out clears it: while siblings are still live the\nrequest is still "
          "theirs to act on. Clearing it then also means the next\n`run_worker` starts unstopped."),
      binding::method_noargs(
          "request_shutdown", run_control_op<&RunControl::request_shutdown>,
          "request_shutdown($self)\n--\n\nSignal the worker to shut down gracefully.\n\nHeld until the runs "
          "it was aimed at have finished, so it is safe to call\nat any point in a worker's life \u2014 "
          "including while one is still starting,\nwhich is a window callers reach easily (the Python half "
          "registers\nperiodic schedules and builds the registry before the loop exists)."),
  };
}

namespace {

PyType_Slot queue_slots[] = {
    binding::type_slot(Py_tp_doc,
                       "RiDevuz(db_path=\".korvel/korvel.db\", workers=0, default_retry=3, default_timeout=300, "
                       "default_priority=0, result_ttl=None, backend=\"sqlite\", db_url=None, schema=\"korvel\", "
                       "pool_size=None, scheduler_poll_interval_ms=50, scheduler_reap_interval=100, "
                       "scheduler_cleanup_interval=1200, scheduler_batch_size=None, namespace=None, "
                       "push_dispatch=None, dlq_auto_retry_delay=None, dlq_auto_retry_max=1, retention=None, "
                       "auto_migrate=True, event_sinks=None, event_sinks_drain=5.0)\n--\n\n"
                       "The core queue engine exposed to Python."),
    binding::type_slot(Py_tp_new, queue_new),
    binding::type_slot(Py_tp_repr, queue_repr),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<Queue, /*release_lock=*/true>),
    {Py_tp_methods, nullptr},
    {0, nullptr},
};

PyType_Spec queue_spec = {
    KORVEL_BUILTIN_CLASS_NAME("RiDevuz"),
    static_cast<int>(sizeof(binding::Object<Queue>)),
    0,
    Py_TPFLAGS_DEFAULT,
    queue_slots,
};

}  // namespace

PyTypeObject* new_queue_typeOrRaise(PyObject* module) {
  // Finds the slot by its id, so the slots can be reordered freely. Repeated calls store the same
  // pointer.
  for (PyType_Slot& slot : queue_slots) {
    if (slot.slot == Py_tp_methods) slot.pfunc = queue_methods().data();
  }
  return binding::new_typeOrRaise(module, &queue_spec);
}

}  // namespace korvel::py_queue
