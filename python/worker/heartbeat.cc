// `RiDevuz.worker_heartbeat`, `RiDevuz.set_worker_status` and `RiDevuz.request_drain`: a running
// worker's proof of life, the drain read-back and request, and the elected dead-worker sweep. The
// storage calls run with the interpreter lock released: during an outage each may wait out a pool
// time-out, and the worker's own thread must keep running Python's signal handlers meanwhile.
#include <sys/stat.h>

#include <utility>

#include "core/log/log.h"
#include "core/scheduler/state.h"
#include "core/storage/control.h"
#include "core/storage/storage.h"
#include "core/worker/reaper.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"
#include "python/worker/run.h"

namespace korvel::py_queue {

namespace {

constexpr auto kHeartbeat = binding::params("RiDevuz.worker_heartbeat()", 1, "worker_id", "resource_health");
constexpr auto kSetStatus = binding::params("RiDevuz.set_worker_status()", 2, "worker_id", "status");
constexpr auto kRequestDrain = binding::params("RiDevuz.request_drain()", 1, "worker_id");

// The record of storage found away during the drain of `worker_id`'s run here; null when no run of
// that worker is live in this queue.
std::shared_ptr<scheduler::ShutdownProbe> storage_away_of(const Queue& q, const std::string& worker_id) {
  std::lock_guard lock(q.registrations->mu);
  auto it = q.registrations->by_id.find(worker_id);
  return it == q.registrations->by_id.end() ? nullptr : it->second.storage_away;
}

// The storage call `call` made for a worker's run, through the run's record of storage found away
// during its drain when it has one.
template <class Call>
auto unless_away(const std::shared_ptr<scheduler::ShutdownProbe>& away, Call&& call) -> decltype(call()) {
  return away ? away->unless_away(std::forward<Call>(call)) : call();
}

// Puts `worker_id` in the queue's stop entries: its run here drains.
void add_draining(const Queue& q, const std::string& worker_id) {
  if (q.run_control->add_draining(worker_id)) {
    KORVEL_LOG_INFO(py_worker::kRunTarget, "[korvel] drain requested: finishing running tasks, then stopping");
  }
}

// A live run of this queue whose row has gone (reaped while it could not beat) registers again, so
// other workers stop recovering its running jobs; an ended run does not.
void register_again(const Queue& q, const std::string& worker_id,
                    const std::shared_ptr<scheduler::ShutdownProbe>& away) {
  std::optional<WorkerRegistration> reg;
  {
    std::lock_guard lock(q.registrations->mu);
    auto it = q.registrations->by_id.find(worker_id);
    if (it != q.registrations->by_id.end() && !it->second.ended) reg = it->second.reg;
  }
  if (!reg) return;
  if (Status st = unless_away(away, [&] { return storage::register_worker(q.storage, *reg); }); !st.ok()) {
    KORVEL_LOG_WARN(py_worker::kRunTarget, "[korvel] could not register worker {} again: {}", worker_id,
                    st.error().to_string());
  } else {
    KORVEL_LOG_WARN(py_worker::kRunTarget, "[korvel] worker {} had no row; registered it again", worker_id);
  }
}

// Logs once when the queue's database file is gone from its path or another file is there now.
void check_db_file(const Queue& q) {
  DbFileWatch* watch = q.db_file.get();
  if (watch == nullptr || watch->reported.load()) return;
  struct stat st {};
  const bool gone = ::stat(watch->path.c_str(), &st) != 0;
  if (!gone && st.st_dev == watch->device && st.st_ino == watch->inode) return;
  if (watch->reported.exchange(true)) return;
  KORVEL_LOG_ERROR(py_worker::kRunTarget,
                   "[korvel] the database file {} was {} after this queue opened it: this worker goes on with "
                   "the old file, which no other process sees",
                   watch->path, gone ? "deleted" : "replaced by another file");
}

// The beat, watched by the handle's answer watch: a beat storage did not answer, or answers late,
// holds back the dead-worker sweeps of this process.
Result<std::optional<bool>> noted_beat(const storage::Storage& storage, const std::string& worker_id,
                                       const std::optional<std::string>& health) {
  return storage::watched(*storage.answers, [&] { return storage::worker_heartbeat(storage, worker_id, health); });
}

PyObject* worker_heartbeat(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kHeartbeat);
    std::string worker_id;
    std::optional<std::string> health;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &worker_id) || !a.getOrRaise(1, &health)) {
      return nullptr;
    }
    return with_queue(self, [&](const Queue& q, binding::ModuleState&) -> PyObject* {
      const std::shared_ptr<scheduler::ShutdownProbe> away = storage_away_of(q, worker_id);
      std::optional<bool> draining;
      Result<std::optional<bool>> beat = binding::without_gil([&] {
        return unless_away(away, [&] { return noted_beat(q.storage, worker_id, health); });
      });
      if (!binding::valueOrRaise(std::move(beat), &draining)) return nullptr;
      if (draining && *draining) add_draining(q, worker_id);
      check_db_file(q);
      return binding::to_pythonOrRaise(binding::without_gil([&] {
        if (!draining) register_again(q, worker_id, away);
        // A draining run sweeps no dead workers: each call could wait out a storage time-out.
        if (away && away->armed()) return std::vector<std::string>{};
        return worker::reap_dead_workers_elected(q.storage, worker_id);
      }));
    });
  });
}

PyObject* set_worker_status(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kSetStatus);
    std::string worker_id;
    std::string status;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &worker_id) || !a.getOrRaise(1, &status)) {
      return nullptr;
    }
    if (status != "draining" && status != "active") {
      return binding::raise_validation("unknown worker status '" + status +
                                       "' (expected 'active' or 'draining')");
    }
    return with_queue(self, [&](const Queue& q, binding::ModuleState&) -> PyObject* {
      const std::shared_ptr<scheduler::ShutdownProbe> away = storage_away_of(q, worker_id);
      return binding::result_to_pythonOrRaise(binding::without_gil([&] {
        return unless_away(away,
                           [&] { return storage::set_worker_status(q.storage, worker_id, status == "draining"); });
      }));
    });
  });
}

PyObject* request_drain(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kRequestDrain);
    std::string worker_id;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &worker_id)) return nullptr;
    return with_queue(self, [&](const Queue& q, binding::ModuleState&) -> PyObject* {
      add_draining(q, worker_id);
      Py_RETURN_NONE;
    });
  });
}

}  // namespace

std::vector<PyMethodDef> heartbeat_methods() {
  return {
      binding::method_fastcall(
          "worker_heartbeat", worker_heartbeat,
          "worker_heartbeat($self, worker_id, resource_health=None)\n--\n\n"
          "Update the heartbeat for a running worker. Called from Python every 5s.\n"
          "Returns a list of worker IDs that were reaped as dead.\n\n"
          "Only the elected reaper sweeps: every worker running this every 5s makes\n"
          "the dead-worker scan O(N) per cluster, and each returns the same dead ids\n"
          "so a `WORKER_OFFLINE` webhook fires N times per death. A non-leader\n"
          "returns an empty list and emits nothing.\n\n"
          "The beat also reads back the row's status. `Draining` \u2014 an operator's\n"
          "drain request, or this worker's own SIGTERM \u2014 stops this worker's run\n"
          "the way `request_shutdown` stops every run: no new claims, running jobs\n"
          "finish within the drain timeout, then the row is unregistered."),
      binding::method_fastcall("set_worker_status", set_worker_status,
                               "set_worker_status($self, worker_id, status)\n--\n\n"
                               "Update the status of a worker. An unrecognized status is a caller error \u2014\n"
                               "coercing it would silently un-drain a worker."),
      binding::method_fastcall("request_drain", request_drain,
                               "request_drain($self, worker_id)\n--\n\n"
                               "Drain this process's run of a worker at once, as a `Draining` status read\n"
                               "back by its heartbeat does, without touching storage (a SIGTERM handler\n"
                               "must not wait for storage)."),
  };
}

}  // namespace korvel::py_queue
