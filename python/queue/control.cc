// `RiDevuz` controls over whole queues and tasks: pausing and resuming dispatch from a queue (in
// the queue's own namespace, matched exactly: none means the paused state stored without one),
// listing the paused queues, and cancelling every pending job of a queue or a task (in every
// namespace). They give the interpreter lock back while storage answers.
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

// Maps five Python calls onto one storage function each. The four that name a queue or task go
// through with_one_argument, which hands the callback the queue and the converted string, while
// the listing takes no argument and uses guard and with_queue itself. Pausing, resuming and
// listing pass the queue's namespace, whereas purging and revoking pass only a name.
constexpr auto kPauseQueue = binding::params("RiDevuz.pause_queue()", 1, "queue_name");
constexpr auto kResumeQueue = binding::params("RiDevuz.resume_queue()", 1, "queue_name");
constexpr auto kPurgeQueue = binding::params("RiDevuz.purge_queue()", 1, "queue_name");
constexpr auto kRevokeTask = binding::params("RiDevuz.revoke_task()", 1, "task_name");

PyObject* pause_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kPauseQueue, args, nargsf, kwnames, [](const Queue& q, const std::string& name) {
        // The lambda may capture by reference because without_gil runs it before returning. The
        // result is converted outside it, since creating a Python object needs the lock.
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return storage::pause_queue(q.storage, name, q.ns); }));
      });
}

PyObject* resume_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kResumeQueue, args, nargsf, kwnames, [](const Queue& q, const std::string& name) {
        // Must pass the same name and namespace pair as pause_queue, otherwise it would address a
        // different paused state from the one that was stored.
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return storage::resume_queue(q.storage, name, q.ns); }));
      });
}

PyObject* list_paused_queues(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      std::vector<std::string> names;
      // On failure the exception is already set and names is not used, so an error cannot be
      // mistaken for an empty list.
      if (!binding::valueOrRaise(binding::without_gil([&] { return storage::list_paused_queues(q.storage, q.ns); }),
                                 &names)) {
        return nullptr;
      }
      return binding::to_pythonOrRaise(names);
    });
  });
}

PyObject* purge_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kPurgeQueue, args, nargsf, kwnames, [](const Queue& q, const std::string& name) {
        // No q.ns here, unlike the pause calls: a queue object bound to one namespace also cancels
        // jobs belonging to others.
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return storage::purge_queue(q.storage, name); }));
      });
}

PyObject* revoke_task(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::string>(
      self, kRevokeTask, args, nargsf, kwnames, [](const Queue& q, const std::string& name) {
        // As in purge_queue the namespace is left out, so the task name alone selects the jobs.
        return binding::result_to_pythonOrRaise(
            binding::without_gil([&] { return storage::revoke_task(q.storage, name); }));
      });
}

}  // namespace

std::vector<PyMethodDef> control_methods() {
  using binding::method_fastcall;
  // The entries point at string literals and functions, so copying the vector is harmless. It
  // holds no null entry at the end, which a CPython method table needs as its terminator, and
  // CPython keeps pointers to the entries it registers, so the final table must outlive the
  // methods made from it.
  return {
      method_fastcall("pause_queue", pause_queue,
                      "pause_queue($self, queue_name)\n--\n\nPause a queue in this queue's namespace (no jobs will "
                      "be dispatched\nfrom it)."),
      method_fastcall("resume_queue", resume_queue,
                      "resume_queue($self, queue_name)\n--\n\nResume a paused queue in this queue's namespace."),
      binding::method_noargs("list_paused_queues", list_paused_queues,
                             "list_paused_queues($self)\n--\n\nList this namespace's paused queues."),
      method_fastcall("purge_queue", purge_queue,
                      "purge_queue($self, queue_name)\n--\n\nCancel all pending jobs in a queue. Returns count "
                      "cancelled."),
      method_fastcall("revoke_task", revoke_task,
                      "revoke_task($self, task_name)\n--\n\nCancel all pending jobs for a task name. Returns count "
                      "cancelled."),
  };
}

}  // namespace korvel::py_queue
