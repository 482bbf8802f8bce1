/*
 * Gives a worker its entry point to durable steps: a handle holding an owner id, a storage handle
 * and an optional namespace, from which sessions for single job attempts are opened. A process
 * spawned with a claim gets the handle through the queue method `inherited_worker_steps`, which
 * reads the owner from the environment and returns None if there is no usable one.
 * `open_step_session` then passes the handle's three values to the core and wraps the session it
 * gets back. `derive_step_key` stands apart and needs neither handle nor session.
 */
#include "python/steps/worker_steps.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/step/key.h"
#include "core/step/worker_store.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/object.h"
#include "python/queue/queue.h"
#include "python/steps/errors.h"
#include "python/steps/session.h"

namespace korvel::py_worker_steps {

namespace {

using binding::ModuleState;

constexpr const char* kClaimOwnerVariable = "KORVEL_CLAIM_OWNER";

// Both arguments of `open_step_session` are required, while `derive_step_key` can be called with a
// name alone.
constexpr auto kOpenStepSession = binding::params("WorkerSteps.open_step_session()", 2, "job_id", "attempt");
constexpr auto kDeriveStepKey = binding::params("derive_step_key()", 1, "name", "key", "occurrence");

// Converts the arguments before the record is read, so a bad job id or an attempt outside 32 bits
// raises without reaching storage. The resulting session is a Python object of its own, wrapped by
// `new_session_object`.
PyObject* open_step_session(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    ModuleState* state = binding::state_ofOrRaise(self);
    if (state == nullptr) return nullptr;
    binding::Args a(kOpenStepSession);
    std::string job_id;
    int32_t attempt = 0;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &job_id) || !a.getOrRaise(1, &attempt)) {
      return nullptr;
    }
    return binding::read_shared<WorkerStepsRecord>(self, [&](const WorkerStepsRecord& r) -> PyObject* {
      // Opening reads the job from storage, so the interpreter lock is released to let other
      // Python threads run meanwhile. The lambda uses only C++ values; building the exception or
      // the session object waits until the lock is held again.
      auto opened = binding::without_gil(
          [&] { return step::open_worker_session(r.storage, r.owner, r.ns, job_id, attempt); });
      if (!opened.ok()) return py_queue::step_error_to_python(opened.error());
      return new_session_object(*state, std::move(opened).value());
    });
  });
}

PyMethodDef worker_steps_methods[] = {
    binding::method_fastcall("open_step_session", open_step_session,
                             "open_step_session($self, job_id, attempt)\n--\n\n"
                             "Open the durable steps of one attempt of a job.\n\n"
                             "`attempt` is the `retry_count` the job was dispatched with."),
    {nullptr, nullptr, 0, nullptr},
};

// Only the owner is visible to Python; the storage handle and the namespace have no getter.
PyGetSetDef worker_steps_getset[] = {
    binding::member_ro<WorkerStepsRecord, &WorkerStepsRecord::owner>(
        "owner", "The worker id every step opened here is fenced on."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike the session types, this one is deallocated with `release_lock` set: its record owns a
// storage handle, which is then dropped without the interpreter lock.
PyType_Slot worker_steps_slots[] = {
    binding::type_slot(Py_tp_doc, "The storage handle and execution claim one worker opens its steps under."),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<WorkerStepsRecord, /*release_lock=*/true>),
    binding::type_slot(Py_tp_methods, worker_steps_methods),
    binding::type_slot(Py_tp_getset, worker_steps_getset),
    {0, nullptr},
};

PyType_Spec worker_steps_spec = {
    KORVEL_MODULE_CLASS_NAME("WorkerSteps"),
    static_cast<int>(sizeof(binding::Object<WorkerStepsRecord>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    worker_steps_slots,
};

// For the name `charge` and occurrence 2 the identity is `charge#2`; adding the key `o7` makes it
// `charge:o7`, whatever the occurrence. The occurrence is unsigned, so a negative number has no
// valid conversion. A refusal by the core is raised as a step exception, as it is for session
// calls.
PyObject* derive_step_key(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(module, [&]() -> PyObject* {
    binding::Args a(kDeriveStepKey);
    std::string name;
    std::optional<std::string> key;
    uint32_t occurrence = 0;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &name) || !a.getOrRaise(1, &key) ||
        !a.getOrRaise(2, &occurrence)) {
      return nullptr;
    }
    auto identity = step::derive_step_key(name, key, occurrence);
    if (!identity.ok()) return py_queue::step_error_to_python(identity.error());
    return binding::to_pythonOrRaise(*identity);
  });
}

PyMethodDef derive_step_key_method = binding::method_fastcall(
    "derive_step_key", derive_step_key,
    "derive_step_key(name, key=None, occurrence=0)\n--\n\n"
    "Derive a step's identity under the core's rules, without a session.\n\n"
    "With a key the identity is `name:key` and `occurrence` is ignored; without one it is\n"
    "`name#occurrence`.");

// A valid UTF-8 value: the interpreter's strict decoder is the check.
bool is_utf8(const char* value) {
  // The interpreter lock must be held here. Any failure counts as invalid, and the error is
  // cleared because the caller reports a plain absence; leaving it set would clash with the None
  // that Python is given later.
  PyObject* decoded = PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(std::strlen(value)), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

}  // namespace

PyTypeObject* new_worker_steps_typeOrRaise(PyObject* module) {
  return binding::new_typeOrRaise(module, &worker_steps_spec);
}

PyObject* new_worker_steps_object(binding::ModuleState& state, WorkerStepsRecord record) {
  return binding::new_object(state.worker_steps_type, std::move(record));
}

// The order of the checks matters: null is ruled out before the first character is read, and the
// decoder sees only a non-empty string. The owner is copied into the record, so later changes to
// the environment do not affect it. If nothing is returned, the storage handle passed in is simply
// released.
std::optional<WorkerStepsRecord> inherited_step_handle(storage::Storage storage, std::optional<std::string> ns) {
  const char* owner = std::getenv(kClaimOwnerVariable);
  if (owner == nullptr || *owner == '\0' || !is_utf8(owner)) return std::nullopt;
  return WorkerStepsRecord{owner, std::move(storage), std::move(ns)};
}

// Points to a static definition, as CPython keeps the pointer for as long as the function object
// exists.
PyMethodDef* derive_step_key_def() { return &derive_step_key_method; }

}  // namespace korvel::py_worker_steps

namespace korvel::py_queue {

namespace {

// A constant answer that looks at neither the queue nor its storage.
PyObject* supports_steps(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* { Py_RETURN_TRUE; });
}

PyObject* inherited_worker_steps(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, binding::ModuleState& state) -> PyObject* {
      // The backend is cloned so that the new record owns a storage handle of its own and does not
      // borrow the queue's. This happens before the environment is checked, so without an owner
      // the clone is discarded again.
      auto handle = py_worker_steps::inherited_step_handle(storage::clone_backend(q.storage), q.ns);
      if (!handle) Py_RETURN_NONE;
      return py_worker_steps::new_worker_steps_object(state, std::move(*handle));
    });
  });
}

}  // namespace

// The list carries no terminating null entry, unlike the static tables above, so it cannot serve
// as a type's method table as it stands.
std::vector<PyMethodDef> step_methods() {
  return {
      binding::method_noargs("supports_steps", supports_steps,
                             "supports_steps($self)\n--\n\n"
                             "Whether this backend implements a step store at all.\n\n"
                             "Exposed so the shell can answer \"can this task use steps\" without\n"
                             "opening a session, which costs a job read."),
      binding::method_noargs(
          "inherited_worker_steps", inherited_worker_steps,
          "inherited_worker_steps($self)\n--\n\n"
          "The step handle this process was spawned with, if it holds a claim.\n\n"
          "A prefork child's only route to one: its parent won the claim and passed\n"
          "the owner on the spawn. `None` in every other process \u2014 a plain\n"
          "enqueue-side `Queue`, or an attached executor \u2014 and durable steps refuse\n"
          "rather than run un-memoized."),
  };
}

}  // namespace korvel::py_queue
