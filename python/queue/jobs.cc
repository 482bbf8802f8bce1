// `RiDevuz` members that read or change one job named by its id. They give the interpreter lock
// back while storage answers.
#include "core/clock/clock.h"
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/queue/job.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

constexpr auto kGetJob = binding::params("RiDevuz.get_job()", 1, "job_id");
constexpr auto kCancelJob = binding::params("RiDevuz.cancel_job()", 1, "job_id");
constexpr auto kRequestCancel = binding::params("RiDevuz.request_cancel()", 1, "job_id");
constexpr auto kIsCancelRequested = binding::params("RiDevuz.is_cancel_requested()", 1, "job_id");
constexpr auto kGetDependencies = binding::params("RiDevuz.get_dependencies()", 1, "job_id");
constexpr auto kGetDependents = binding::params("RiDevuz.get_dependents()", 1, "job_id");
// The positions used with `getOrRaise` in `update_progress` follow the order of these names: 0 is
// the job id and 1 the progress.
constexpr auto kUpdateProgress = binding::params("RiDevuz.update_progress()", 2, "job_id", "progress");
constexpr auto kRequeueJob = binding::params("RiDevuz.requeue_job()", 1, "job_id");

// A missing job gives None here, not an exception, so callers can probe for an id. A storage
// failure still raises, which keeps "not there" and "could not ask" apart.
PyObject* get_job(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(self, kGetJob, args, nargsf, kwnames,
                                        [](const Queue& q, ModuleState& state, const std::string& id) -> PyObject* {
                                          std::optional<Job> job;
                                          // Storage fills a plain C++ optional while the lock is
                                          // released; the Python object is created further down,
                                          // once the lock is held again.
                                          if (!binding::valueOrRaise(binding::without_gil([&] {
                                                                       return storage::get_job(q.storage, id, q.ns);
                                                                     }),
                                                                     &job)) {
                                            return nullptr;
                                          }
                                          if (!job) Py_RETURN_NONE;
                                          // The job is moved out of the optional, so its payload
                                          // and result buffers end up in the Python object without
                                          // a copy. The module state is passed because it holds
                                          // the `PyJob` type.
                                          return new_job_object(state, std::move(*job));
                                        });
}

// Goes through `cancel_on_backend`, not storage directly, because Python gets a plain bool while
// storage reports a fuller outcome. The bool or the storage error is converted after the lock has
// been taken back.
PyObject* cancel_job(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kCancelJob, args, nargsf, kwnames, [](const Queue& q, ModuleState&, const std::string& id) {
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return cancel_on_backend(q.storage, id, q.ns); }));
      });
}

// Works in two steps whose order matters: the request is first recorded in storage, then the
// notifier, if one is set, is told. A pool that reacts to the notice at once will therefore find
// the flag already stored.
PyObject* request_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kRequestCancel, args, nargsf, kwnames,
      [](const Queue& q, ModuleState&, const std::string& id) -> PyObject* {
        bool requested = false;
        if (!binding::valueOrRaise(binding::without_gil([&] { return storage::request_cancel(q.storage, id, q.ns); }),
                                   &requested)) {
          return nullptr;
        }
        // When storage did not accept the request, nobody is notified, so a pool never hears of a
        // cancel through this method that storage does not know about.
        if (!requested) Py_RETURN_FALSE;
        // The shared pointer is copied under the mutex and called after the mutex is released. The
        // copy keeps the notifier alive even if the route is changed in the meantime, and calling
        // it outside the lock means a slow notifier, or one that uses the route itself, does not
        // block on `mu`.
        std::shared_ptr<const CancelNotifier> notifier;
        {
          std::lock_guard lock(q.cancel_route->mu);
          notifier = q.cancel_route->notifier;
        }
        // With no notifier set the method still returns True, since the stored flag alone is
        // enough for whoever checks storage.
        if (notifier) (*notifier)(id);
        Py_RETURN_TRUE;
      });
}

// Reads the stored flag within the queue's namespace. It does not consult the notifier, so the
// answer does not depend on a pool running in this process.
PyObject* is_cancel_requested(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kIsCancelRequested, args, nargsf, kwnames, [](const Queue& q, ModuleState&, const std::string& id) {
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return storage::is_cancel_requested(q.storage, id, q.ns); }));
      });
}

// Looks up the edges that point from this job to the ones it waits for; `get_dependents` follows
// the same edges the other way. If B depends on A, asking here about B gives A, and asking there
// about A gives B.
PyObject* get_dependencies(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kGetDependencies, args, nargsf, kwnames, [](const Queue& q, ModuleState&, const std::string& id) {
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return storage::get_dependencies(q.storage, id, q.ns); }));
      });
}

PyObject* get_dependents(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kGetDependents, args, nargsf, kwnames, [](const Queue& q, ModuleState&, const std::string& id) {
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return storage::get_dependents(q.storage, id, q.ns); }));
      });
}

// Takes two arguments, so it cannot use `with_one_argument` and does the same steps by hand: bind,
// convert, check, then reach the queue. Bad arguments are rejected before the queue is touched.
PyObject* update_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kUpdateProgress);
    std::string job_id;
    int32_t progress = 0;
    // The checks run left to right and stop at the first failure, so the exception that reaches
    // Python belongs to that failure. The arguments must be bound before they can be fetched by
    // position.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &job_id) || !a.getOrRaise(1, &progress)) {
      return nullptr;
    }
    // The cast to unsigned covers both bounds in one comparison: -1 becomes 4294967295 and is
    // refused like 101, while 0 and 100 pass.
    if (static_cast<uint32_t>(progress) > 100) return binding::raise_validation("progress must be between 0 and 100");
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // The update has no value to hand back, so success is reported as None and a storage error
      // as an exception. The captured `job_id` and `progress` are plain C++ values and may be read
      // without the interpreter lock.
      if (!binding::okOrRaise(
              binding::without_gil([&] { return storage::update_progress(q.storage, job_id, progress, q.ns); }))) {
        return nullptr;
      }
      Py_RETURN_NONE;
    });
  });
}

// Storage gets the current time along with the id, and the clock is read inside the released
// section, right before the call. The bool it answers with goes back to Python as it is.
PyObject* requeue_job(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kRequeueJob, args, nargsf, kwnames, [](const Queue& q, ModuleState&, const std::string& id) {
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return storage::requeue_job(q.storage, id, clock::now_ms()); }));
      });
}

}  // namespace

// Defined outside the unnamed namespace, so other source files can link to it. It takes the
// storage and namespace instead of a queue and makes no Python calls, which lets it run while the
// interpreter lock is released.
Result<bool> cancel_on_backend(const storage::Storage& storage, const std::string& job_id,
                               const std::optional<std::string>& ns) {
  // An error returns from here unchanged, so a false result means that storage answered and did
  // not cancel the job, never that the call failed.
  KORVEL_ASSIGN_OR_RETURN(storage::CancelOutcome outcome, storage::cancel_job(storage, job_id, ns));
  return outcome.cancelled;
}

std::vector<PyMethodDef> job_methods() {
  using binding::method_fastcall;
  // The name given here, the one in the signature line of the text and the one in the `params`
  // constant are separate strings that nothing compares, so a rename has to touch all three. As in
  // `history_methods`, there is no closing null entry.
  return {
      method_fastcall("get_job", get_job, "get_job($self, job_id)\n--\n\nGet a job by ID."),
      method_fastcall("cancel_job", cancel_job,
                      "cancel_job($self, job_id)\n--\n\nCancel a pending job. Returns True if cancelled, False if "
                      "not pending."),
      method_fastcall("request_cancel", request_cancel,
                      "request_cancel($self, job_id)\n--\n\nRequest cancellation of a running job. Returns True if "
                      "cancel was requested.\n\nSets the storage cancel flag and, if a worker pool is currently "
                      "running,\nnotifies it via a side channel so out-of-process pools (prefork) can\nobserve the "
                      "cancel without polling storage."),
      method_fastcall("is_cancel_requested", is_cancel_requested,
                      "is_cancel_requested($self, job_id)\n--\n\nCheck if cancellation has been requested for a "
                      "job."),
      method_fastcall("get_dependencies", get_dependencies,
                      "get_dependencies($self, job_id)\n--\n\nGet the IDs of jobs that a given job depends on."),
      method_fastcall("get_dependents", get_dependents,
                      "get_dependents($self, job_id)\n--\n\nGet the IDs of jobs that depend on a given job."),
      method_fastcall("update_progress", update_progress,
                      "update_progress($self, job_id, progress)\n--\n\nUpdate progress for a running job (0-100)."),
      method_fastcall("requeue_job", requeue_job,
                      "requeue_job($self, job_id)\n--\n\nForce a stuck Running job back to Pending, releasing its "
                      "execution\nclaim. Returns false when the job is missing or not Running."),
  };
}

}  // namespace korvel::py_queue
