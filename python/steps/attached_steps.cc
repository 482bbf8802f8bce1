/*
 * Gives a job running in an attached executor its durable steps, without direct access to the step
 * store. Building the Python object decodes the dispatch frame into a Job and keeps it with the
 * snapshot of recorded steps. open_step_session checks that the caller means that same dispatch,
 * then opens a step::Session over an AttachedStepStore. The store answers loads from the snapshot
 * and sends commits to the Python relay object through relay_call. Relay and context are shared
 * pointers, so a session can outlive the object that opened it.
 */
#include "python/steps/attached_steps.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/relay/jobs.h"
#include "core/relay/messages.h"
#include "core/relay/snapshot.h"
#include "core/step/session.h"
#include "core/step/store.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/object.h"
#include "python/binding/ref.h"
#include "python/binding/python_calls.h"
#include "python/steps/errors.h"
#include "python/steps/session.h"

namespace korvel::py_worker_steps {

namespace {

using binding::PyRef;

// attached_steps_new reads these by position: 0 relay, 1 job_frame, 2 snapshot, 3 supported.
constexpr auto kNew = binding::params("AttachedSteps()", 4, "relay", "job_frame", "snapshot", "supported");
constexpr auto kOpen = binding::params("AttachedSteps.open_step_session()", 2, "job_id", "attempt");

// The dispatched job and the snapshot in front of it, shared by the object and its stores.
struct AttachedContext {
  // The context is shared as const once built, so the object and its stores can read it without a
  // lock.
  Job job;
  // Empty bytes mean that no step has been recorded yet.
  Bytes snapshot;
};

// A strong reference that may be dropped on any thread: it takes the interpreter lock to let go.
struct RelayRef {
  // Taking the reference needs the interpreter lock, which the constructor expects its caller to
  // hold; only the destructor takes it itself.
  explicit RelayRef(PyObject* obj) : obj(Py_NewRef(obj)) {}
  ~RelayRef() {
    // PyGILState_Ensure also works when this thread already holds the lock, so the last owner may
    // be Python code or a worker thread.
    PyGILState_STATE g = PyGILState_Ensure();
    Py_DECREF(obj);
    PyGILState_Release(g);
  }
  // A copied struct would drop the same reference twice, so sharing goes through shared_ptr.
  RelayRef(const RelayRef&) = delete;
  RelayRef& operator=(const RelayRef&) = delete;
  PyObject* obj;
};

struct AttachedStepsRecord {
  std::shared_ptr<RelayRef> relay;
  std::shared_ptr<const AttachedContext> context;
  bool supported = false;
};

// The defaults describe a refusal without a reason: an answer counts as accepted only when it
// carries a true `ok`.
struct RelayAck {
  bool ok = false;
  bool already = false;
  std::optional<int64_t> wake_at;
  std::optional<std::string> error;
  std::optional<relay::StepFailure> failure;
};

// The acknowledgement's key, or none when the lookup fails or the value is None.
PyObject* ack_item(PyObject* ack, const char* key) {
  PyObject* value = PyMapping_GetItemString(ack, key);
  if (value == nullptr) {
    // The failed lookup leaves an exception set, which would disturb the Python calls that follow.
    PyErr_Clear();
    return nullptr;
  }
  // PyMapping_GetItemString returns a new reference, so None has to be released too.
  if (value == Py_None) {
    Py_DECREF(value);
    return nullptr;
  }
  return value;
}

template <class T>
bool read_ack_item(PyObject* ack, const char* key, std::optional<T>* out) {
  PyRef value(ack_item(ack, key));
  // A missing key is a success that leaves `out` as it was; only a value of the wrong type fails.
  if (!value) return true;
  T v{};
  if (!binding::from_pythonOrRaise(value.get(), &v)) return false;
  *out = std::move(v);
  return true;
}

// Calls relay.commit(...) and reads its answer; the interpreter lock is taken for the call.
Result<RelayAck> relay_call(PyObject* relay_obj, const std::string& job_id, int32_t seq, const std::string& identity,
                            const char* kind, std::optional<int64_t> wake_at, const Bytes& payload) {
  PyGILState_STATE g = PyGILState_Ensure();
  // The inner lambda makes the PyRefs drop their references when it returns, before the
  // interpreter lock is released below. Early error returns inside it pass through the same
  // release.
  Result<RelayAck> out = [&]() -> Result<RelayAck> {
    PyRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()),
                                          static_cast<Py_ssize_t>(payload.size())));
    // A run commit has no deadline and passes None in this position.
    PyRef wake(wake_at ? PyLong_FromLongLong(*wake_at) : Py_NewRef(Py_None));
    // The format gives commit() six arguments: job id, seq, identity, kind, wake_at and payload.
    // Each `s#` reads a pointer and a Py_ssize_t, so the casts are needed in this variadic call.
    // If building the bytes or the deadline failed, the call is skipped and the error branch below
    // reports it.
    PyRef ack(bytes && wake ? PyObject_CallMethod(relay_obj, "commit", "s#iss#OO", job_id.data(),
                                                  static_cast<Py_ssize_t>(job_id.size()), seq, identity.c_str(), kind,
                                                  static_cast<Py_ssize_t>(std::strlen(kind)), wake.get(), bytes.get())
                            : nullptr);
    if (!ack) {
      const std::string text = py_worker::raised_display_text();
      return CoreError::other(
          fmt::format("step '{}' of job {} could not be committed through the executor: {}", identity, job_id, text));
    }
    RelayAck r;
    std::optional<bool> ok, already;
    std::optional<std::string> failure;
    // Reading stops at the first value that cannot be converted, and its exception text goes into
    // the error.
    if (!read_ack_item(ack.get(), "ok", &ok) || !read_ack_item(ack.get(), "already", &already) ||
        !read_ack_item(ack.get(), "wake_at", &r.wake_at) || !read_ack_item(ack.get(), "error", &r.error) ||
        !read_ack_item(ack.get(), "failure", &failure)) {
      const std::string text = py_worker::raised_display_text();
      return CoreError::other("the executor returned an unreadable step ack: " + text);
    }
    r.ok = ok.value_or(false);
    r.already = already.value_or(false);
    // An absent or unknown word matches none of the three and leaves `failure` empty, which
    // refusal_error treats as a general error.
    if (failure == "retryable") r.failure = relay::StepFailure::Retryable;
    if (failure == "permanent") r.failure = relay::StepFailure::Permanent;
    if (failure == "superseded") r.failure = relay::StepFailure::Superseded;
    return r;
  }();
  PyGILState_Release(g);
  return out;
}

// Turns a refusal into the error kind the session acts on. A superseded commit becomes claim_lost,
// which carries the job id in place of the relay's text. A retryable or unnamed failure becomes a
// general error.
CoreError refusal_error(const std::string& job_id, const RelayAck& ack) {
  const std::string text =
      ack.error.value_or(fmt::format("a step commit for job {} was refused without saying why", job_id));
  if (ack.failure == relay::StepFailure::Permanent) return CoreError::permanent(text);
  if (ack.failure == relay::StepFailure::Superseded) return CoreError::claim_lost(job_id);
  return CoreError::other(text);
}

class AttachedStepStore final : public step::StepStore {
 public:
  AttachedStepStore(std::shared_ptr<RelayRef> relay, std::shared_ptr<const AttachedContext> context)
      : relay_(std::move(relay)), context_(std::move(context)) {}

  // Support was already decided in open_step_session, which returns an error before a store is
  // made when `supported` is false.
  bool supports_steps(const Job&) override { return true; }

  Result<std::vector<RecordedStep>> load_steps(const std::string& job_id, const std::optional<std::string>&) override {
    // Empty bytes are not passed to the decoder; they simply mean a first run with nothing to
    // replay.
    if (context_->snapshot.empty()) return std::vector<RecordedStep>{};
    return relay::decode_frame(job_id, context_->snapshot);
  }

  // The limits and the optional string are not used or sent to the relay. A step without a result
  // is sent as empty bytes.
  Result<bool> commit_run(const PendingStep& step, StepLimits, const std::optional<std::string>&) override {
    auto ack = relay_call(relay_->obj, step.job_id, step.seq, step.step_key, "run", std::nullopt,
                          step.result.value_or(Bytes{}));
    // Two failures are kept apart: the call itself went wrong, or the relay answered and refused.
    if (!ack.ok()) return std::move(ack).error();
    if (!ack.value().ok) return refusal_error(step.job_id, ack.value());
    return ack.value().already;
  }

  Result<SleepCommit> commit_sleep(const PendingStep& step, int64_t wake_at, StepLimits,
                                   const std::optional<std::string>&) override {
    auto ack = relay_call(relay_->obj, step.job_id, step.seq, step.step_key, "sleep", wake_at, Bytes{});
    if (!ack.ok()) return std::move(ack).error();
    if (!ack.value().ok) return refusal_error(step.job_id, ack.value());
    // The deadline comes from the acknowledgement, not from the argument. If 5000 is requested and
    // the answer is `already` with 4000, the sleep ends at 4000, so an answer without a deadline
    // cannot be used.
    if (!ack.value().wake_at) {
      return CoreError::other(fmt::format("the sleep of job {} was acknowledged without a deadline", step.job_id));
    }
    return SleepCommit{ack.value().already, *ack.value().wake_at};
  }

 private:
  std::shared_ptr<RelayRef> relay_;
  std::shared_ptr<const AttachedContext> context_;
};

PyObject* attached_steps_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return binding::guard(nullptr, [&]() -> PyObject* {
    binding::Args a(kNew);
    std::string frame;
    Bytes snapshot;
    bool supported = false;
    if (!a.bindOrRaise(args, kwargs) || !a.getOrRaise(1, &frame)) return nullptr;
    // Text gets its own message here, before the general conversion to bytes is tried.
    if (PyUnicode_Check(a[2])) {
      PyErr_SetString(PyExc_TypeError, "snapshot must be bytes or bytearray, not str");
      return nullptr;
    }
    if (!a.getOrRaise(2, &snapshot) || !a.getOrRaise(3, &supported)) return nullptr;
    auto decoded = relay::decode_scheduler_header(frame);
    if (!decoded.ok()) {
      return binding::raise_validation("the dispatch frame could not be read back: " + decoded.error().to_string());
    }
    // The header decodes to one of several frame kinds, and only a job frame holds the Job that
    // sessions are opened for.
    const auto* job = std::get_if<relay::JobFrame>(&decoded.value());
    if (!job) return binding::raise_validation("durable steps need the job's own dispatch frame, not a control frame");
    auto context = std::make_shared<const AttachedContext>(AttachedContext{relay::job_from_frame(*job, {}), std::move(snapshot)});
    // The relay is stored without a type check, so an object lacking commit() shows up at the
    // first commit. Its reference is taken here, with the interpreter lock held.
    return binding::new_object(type, AttachedStepsRecord{std::make_shared<RelayRef>(a[0]), std::move(context), supported});
  });
}

PyObject* open_step_session(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::ModuleState* state = binding::state_ofOrRaise(self);
    if (state == nullptr) return nullptr;
    binding::Args a(kOpen);
    std::string job_id;
    int32_t attempt = 0;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &job_id) || !a.getOrRaise(1, &attempt)) {
      return nullptr;
    }
    return binding::read_shared<AttachedStepsRecord>(self, [&](const AttachedStepsRecord& r) -> PyObject* {
      const Job& job = r.context->job;
      // Tested before the dispatch is compared, so an attached scheduler without a step store is
      // reported whatever id was passed.
      if (!r.supported) {
        return py_queue::step_error_to_python(CoreError::other(fmt::format(
            "job {} uses durable steps, but the scheduler this executor is attached to offers no step store", job_id)));
      }
      // Both the id and the attempt must match. If the job was dispatched with retry_count 2, a
      // call with attempt 1 gets claim_lost and opens no session.
      if (job_id != job.id || attempt != job.retry_count) {
        return py_queue::step_error_to_python(CoreError::claim_lost(
            fmt::format("{} attempt {} is not the dispatch this executor is running (job {} attempt {})", job_id,
                        attempt, job.id, job.retry_count)));
      }
      // The store receives copies of the shared pointers, so the relay and snapshot stay alive as
      // long as the session does.
      auto opened = step::Session::open(std::make_unique<AttachedStepStore>(r.relay, r.context), job, step::kSessionLimits);
      if (!opened.ok()) return py_queue::step_error_to_python(opened.error());
      return new_session_object(*state, std::move(opened).value());
    });
  });
}

PyMethodDef attached_steps_methods[] = {
    binding::method_fastcall("open_step_session", open_step_session,
                             "open_step_session($self, job_id, attempt)\n--\n\n"
                             "Open the durable steps of the dispatched attempt.\n\n"
                             "`attempt` is the `retry_count` the job was dispatched with."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot attached_steps_slots[] = {
    binding::type_slot(Py_tp_doc,
                       "AttachedSteps(relay, job_frame, snapshot, supported)\n--\n\n"
                       "The channel one attached job opens its durable steps over."),
    binding::type_slot(Py_tp_new, attached_steps_new),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<AttachedStepsRecord>),
    binding::type_slot(Py_tp_methods, attached_steps_methods),
    {0, nullptr},
};

// The size includes the record with its shared pointers, which dealloc_object for the same record
// type must clean up.
PyType_Spec attached_steps_spec = {
    KORVEL_MODULE_CLASS_NAME("AttachedSteps"),
    static_cast<int>(sizeof(binding::Object<AttachedStepsRecord>)),
    0,
    Py_TPFLAGS_DEFAULT,
    attached_steps_slots,
};

}  // namespace

PyTypeObject* new_attached_steps_typeOrRaise(PyObject* module) {
  return binding::new_typeOrRaise(module, &attached_steps_spec);
}

}  // namespace korvel::py_worker_steps
