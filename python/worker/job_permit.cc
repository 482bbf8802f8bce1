// `PyJobPermit`: one slot of a worker's asynchronous budget. Only the native pool makes them; the
// slot goes back on `release()` or when the object is collected, whichever comes first.
#include "python/binding/object.h"
#include "python/worker/classes.h"

namespace korvel::py_worker {

namespace {

// The record inside each Python permit object. `claim` and `timeout_ms` are set at creation and
// not changed here; `release()` empties `permit`, and the pool writes through `fate`.
struct JobPermit {
  worker::Permit permit;
  scheduler::ResultClaim claim;  // the attempt and claim the job was handed over with
  int64_t timeout_ms = 0;        // the job's time-out (0: none)
  // Shared with the pool, which stores the reap's verdict here while the coroutine still holds the
  // permit. A null pointer reads as `Running`.
  SharedFate fate;
};

AttemptFate fate_of(const JobPermit& p) { return p.fate ? p.fate->load() : AttemptFate::Running; }

// Exclusive access comes first because the record is changed; when it can't be had, the exception
// goes to the caller and the slot stays held. Only the slot is given up: the claim, time-out and
// fate remain readable through the object afterwards.
PyObject* release(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    auto* obj = binding::object_of<JobPermit>(self);
    auto access = binding::ExclusiveAccess::takeOrRaise(obj->access);
    if (!access) return nullptr;
    obj->record.permit.release();
    Py_RETURN_NONE;
  });
}

// Only reads, so shared access is enough. An attempt the reap has not failed leaves the switch by
// `break` and gives None.
PyObject* timed_out(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return binding::read_shared<JobPermit>(self, [](const JobPermit& p) -> PyObject* {
      switch (fate_of(p)) {
        case AttemptFate::TimedOutRetried:
          return PyUnicode_FromString("retried");
        case AttemptFate::TimedOutDeadLettered:
          return PyUnicode_FromString("dead-lettered");
        case AttemptFate::Running:
          break;
      }
      Py_RETURN_NONE;
    });
  });
}

PyMethodDef permit_methods[] = {
    binding::method_noargs("release", release,
                           "release($self)\n--\n\nGive the slot back now rather than waiting for the frame to be "
                           "collected.\nIdempotent; dropping the handle does the same thing."),
    binding::method_noargs("timed_out", timed_out,
                           "timed_out($self)\n--\n\nWhen the reap failed this attempt as timed out, what became of "
                           "the job\n('retried' or 'dead-lettered'); otherwise None."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot permit_slots[] = {
    binding::type_slot(
        Py_tp_doc,
        "An async-dispatch slot, held by the Python coroutine that is using it.\n\n"
        "The pool acquires a permit before handing a job to the Python executor, so the\n"
        "number of async jobs in flight stays bounded. The permit has to outlive the\n"
        "`submit_job` call \u2014 dispatch returns as soon as the coroutine is scheduled, long\n"
        "before it runs \u2014 so ownership passes to the coroutine frame itself. CPython then\n"
        "reclaims it on *every* exit path, including the ones that report nothing: an\n"
        "escaping `CancelledError`, a loop stopped mid-flight, or a future dropped before\n"
        "the coroutine ever ran. Releasing from the result-report path instead would leak a\n"
        "slot permanently on each of those."),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<JobPermit>),
    binding::type_slot(Py_tp_methods, permit_methods),
    {0, nullptr},
};

// Instantiation from Python is disallowed, so a permit object can't come into being without the
// slot and claim that `new_job_permitOrRaise` puts in it.
PyType_Spec permit_spec = {
    KORVEL_BUILTIN_CLASS_NAME("PyJobPermit"),
    static_cast<int>(sizeof(binding::Object<JobPermit>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    permit_slots,
};

}  // namespace

PyTypeObject* new_job_permit_typeOrRaise(PyObject* module) { return binding::new_typeOrRaise(module, &permit_spec); }

// The slot's ownership passes in with the call: when no object can be made, the moved permit is
// destroyed with the temporary record and the slot is free again.
PyObject* new_job_permitOrRaise(PyTypeObject* type, worker::Permit permit, scheduler::ResultClaim claim,
                                int64_t timeout_ms, SharedFate fate) {
  return binding::new_object(type, JobPermit{std::move(permit), claim, timeout_ms, std::move(fate)});
}

// Copies claim, time-out and fate out under one shared access. On false a Python exception is set
// and the outputs must not be used.
bool job_permit_claimOrRaise(binding::ModuleState& state, PyObject* obj, scheduler::ResultClaim* out,
                             int64_t* timeout_ms, AttemptFate* fate) {
  // The type check must come before the read, which treats `obj` as an object holding a
  // `JobPermit`.
  if (!PyObject_TypeCheck(obj, state.job_permit_type)) {
    binding::raise_type_mismatch(obj, "PyJobPermit");
    binding::add_note_to_raised("while processing 'permit'");
    return false;
  }
  // The reader has to return a Python object, so None stands for success and its reference is
  // dropped below; null means the access failed with an exception set.
  PyObject* read = binding::read_shared<JobPermit>(obj, [&](const JobPermit& p) -> PyObject* {
    *out = p.claim;
    *timeout_ms = p.timeout_ms;
    *fate = fate_of(p);
    Py_RETURN_NONE;
  });
  if (read == nullptr) return false;
  Py_DECREF(read);
  return true;
}

}  // namespace korvel::py_worker
