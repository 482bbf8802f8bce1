/*
 * Exposes one attempt's durable steps to Python as three classes backed by C++ records. A step
 * starts in `begin_run`, which returns either a stored result or a decision carrying a pending
 * slot; the caller runs its closure in the second case and passes that same decision to
 * `commit_run` with the encoded bytes. Sleeps go to the session in a single call and return an
 * outcome object. The session methods other than `finish` pass through `with_session`, which does
 * the core work without the interpreter lock and builds the Python result after taking it back.
 * The types must be stored in the module state before an object of theirs is created.
 */
#include "python/steps/session.h"

#include <utility>
#include <variant>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/step/key.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/object.h"
#include "python/steps/errors.h"

namespace korvel::py_worker_steps {

namespace {

using binding::ModuleState;

// The number counts the parameters that must be given; the rest are optional, in line with the
// signatures in the method docs. For `begin_run` it is 1, so `key` may be left out, while
// `commit_run` needs both of its arguments.
constexpr auto kBeginRun = binding::params("StepSession.begin_run()", 1, "name", "key");
constexpr auto kCommitRun = binding::params("StepSession.commit_run()", 2, "decision", "encoded");
constexpr auto kSleepFor = binding::params("StepSession.sleep_for()", 1, "duration_ms", "name", "key");
constexpr auto kSleepUntil = binding::params("StepSession.sleep_until()", 1, "wake_at", "name", "key");
constexpr auto kIdempotencyKey = binding::params("StepSession.idempotency_key()", 1, "step_key");

// Runs `op(step::Session&) -> Result<T>` on the session of `self` with the interpreter lock
// released, then `done(ModuleState&, T) -> PyObject*` with it held; step errors become the
// package's step exceptions.
template <class Op, class Done>
PyObject* with_session(PyObject* self, Op&& op, Done&& done) {
  // Fetched while the interpreter lock is held, since `done` needs the module state to find the
  // type of the object it creates.
  ModuleState* state = binding::state_ofOrRaise(self);
  if (state == nullptr) return nullptr;
  return binding::read_shared<StepSessionRecord>(self, [&](const StepSessionRecord& r) -> PyObject* {
    step::LockedSession& locked = *r.session;
    // The session mutex is taken inside the unlocked region, so a thread waiting for it does not
    // stall the rest of the interpreter. For the same reason `op` must not touch Python objects:
    // callers convert their arguments to C++ values first. Capturing those by reference is fine
    // because this call finishes before their stack frame goes away.
    auto result = binding::without_gil([&] { return locked.with(op); });
    if (!result.ok()) return py_queue::step_error_to_python(result.error());
    return done(*state, std::move(result).value());
  });
}

// The `done` step shared by `run_key` and `idempotency_key`, whose results are plain text and need
// no module state.
PyObject* text_result(ModuleState&, std::string text) { return binding::to_pythonOrRaise(text); }

// Asks the session about the step and flattens its two-way answer into one record. Nothing is run
// here: if the step has no stored result, running the closure and calling `commit_run` is up to
// the caller.
PyObject* begin_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kBeginRun);
    std::string name;
    std::optional<std::string> key;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &name) || !a.getOrRaise(1, &key)) return nullptr;
    return with_session(
        self,
        [&](step::Session& s) -> Result<StepDecisionRecord> {
          KORVEL_ASSIGN_OR_RETURN(step::RunDecision decided, s.begin_run(name, key));
          StepDecisionRecord d;
          // Exactly one of `memoized` and `pending` gets filled. Python tells the cases apart by
          // `memoized`, `commit_run` by `pending`, so both must keep matching the variant.
          if (auto* memoized = std::get_if<step::Memoized>(&decided)) {
            d.step_key = std::move(memoized->identity);
            d.memoized = std::move(memoized->result);
          } else {
            d.pending = std::get<step::MustRun>(decided).step;
            // Copied and not moved, because the slot must keep its identity for the later commit.
            d.step_key = d.pending->identity;
          }
          // Must come after both branches, as it is built from the step key they set. With run key
          // `j1` and step key `charge#0` the result is `j1:charge#0`.
          d.idempotency_key = step::idempotency_key(s.run_key(), d.step_key);
          return d;
        },
        [](ModuleState& state, StepDecisionRecord d) { return new_step_decision_object(state, std::move(d)); });
  });
}

PyObject* commit_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    ModuleState* state = binding::state_ofOrRaise(self);
    if (state == nullptr) return nullptr;
    binding::Args a(kCommitRun);
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    // Has to precede `read_shared` below, which treats the object as holding a
    // `StepDecisionRecord`; an object of another type has a different layout.
    if (!PyObject_TypeCheck(a[0], state->step_decision_type)) {
      binding::raise_type_mismatch(a[0], "StepDecision");
      binding::add_note_to_raised("while processing 'decision'");
      return nullptr;
    }
    // Only `bytes` and its subclasses pass. A `str` or `bytearray` is refused here with a note
    // naming the argument, before the session is involved.
    if (!PyBytes_Check(a[1])) {
      binding::raise_type_mismatch(a[1], "PyBytes");
      binding::add_note_to_raised("while processing 'encoded'");
      return nullptr;
    }
    // The slot is copied out so that the commit can run without the interpreter lock and without
    // holding on to the decision's record. The decision itself is left unchanged, so passing it a
    // second time reaches the session again with the same slot.
    std::optional<step::StepSlot> pending;
    PyObject* got = binding::read_shared<StepDecisionRecord>(a[0], [&](const StepDecisionRecord& d) -> PyObject* {
      pending = d.pending;
      Py_RETURN_NONE;
    });
    // The None returned by the callback only signals success and is dropped at once; null means
    // the read failed and an exception is already set.
    if (got == nullptr) return nullptr;
    Py_DECREF(got);
    // Empty when `begin_run` found a stored result, since it fills the slot only for a step that
    // must run.
    if (!pending) {
      PyErr_SetString(PyExc_RuntimeError, "commit_run was given a memoized decision, which has nothing to commit");
      return nullptr;
    }
    Bytes encoded;
    if (!binding::from_pythonOrRaise(a[1], &encoded)) return nullptr;
    return with_session(
        self, [&](step::Session& s) -> Result<bool> {
          // A failed commit leaves the lambda here and becomes a step exception. The `true` after
          // it is a placeholder, because `with_session` expects a value to pass on; Python
          // receives None.
          KORVEL_TRY(s.commit_run(*pending, encoded));
          return true;
        },
        [](ModuleState&, bool) -> PyObject* { Py_RETURN_NONE; });
  });
}

// sleep_for and sleep_until: the deadline from the first argument and the clock read once.
template <bool Relative>
PyObject* sleep_call(PyObject* self, const binding::Params<3>& params, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
  // `when` is a duration for `sleep_for` and an absolute instant for `sleep_until`, both in
  // milliseconds. The name and key stay absent when omitted, and it is the session that works out
  // the step's identity from them.
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(params);
    int64_t when = 0;
    std::optional<std::string> name;
    std::optional<std::string> key;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &when) || !a.getOrRaise(1, &name) ||
        !a.getOrRaise(2, &key)) {
      return nullptr;
    }
    return with_session(
        self,
        [&](step::Session& s) {
          // Read inside the operation, so time spent waiting for the session mutex does not eat
          // into a relative sleep. One reading serves both the deadline and the session's check:
          // at 1000, a duration of 5000 gives a deadline of 6000 compared against 1000. A very
          // large duration is clamped by the saturating addition, where a plain signed sum could
          // overflow.
          const int64_t now = clock::now_ms();
          return s.sleep(name, key, Relative ? saturating_add(now, when) : when, now);
        },
        [](ModuleState& state, step::SleepOutcome o) { return new_sleep_outcome_object(state, std::move(o)); });
  });
}

PyObject* sleep_for(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return sleep_call<true>(self, kSleepFor, args, nargsf, kwnames);
}

PyObject* sleep_until(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return sleep_call<false>(self, kSleepUntil, args, nargsf, kwnames);
}

PyObject* run_key(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_session(
        self, [](step::Session& s) -> Result<std::string> { return s.run_key(); }, text_result);
  });
}

// Combines the given key with the run key and does not look the step up, so it also works for a
// key that `begin_run` has not seen.
PyObject* idempotency_key(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kIdempotencyKey);
    std::string step_key;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &step_key)) return nullptr;
    return with_session(
        self,
        [&](step::Session& s) -> Result<std::string> { return step::idempotency_key(s.run_key(), step_key); },
        text_result);
  });
}

// Bypasses `with_session`: the call goes to the `LockedSession` itself with the interpreter lock
// held, and there is no result to translate into a step exception.
PyObject* finish(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return binding::read_shared<StepSessionRecord>(self, [](const StepSessionRecord& r) -> PyObject* {
      r.session->finish();
      Py_RETURN_NONE;
    });
  });
}

// The text before `--` in each doc string is parsed by CPython as the method's signature, so it
// must be kept in step with the parameter lists above. The type's descriptors point into this
// table, which therefore needs static storage, and the null entry ends it.
PyMethodDef session_methods[] = {
    binding::method_fastcall("begin_run", begin_run,
                             "begin_run($self, name, key=None)\n--\n\n"
                             "Decide what this step must do, without running anything."),
    binding::method_fastcall("commit_run", commit_run,
                             "commit_run($self, decision, encoded)\n--\n\n"
                             "Commit the encoded result of the step `begin_run` handed out."),
    binding::method_fastcall("sleep_for", sleep_for,
                             "sleep_for($self, duration_ms, name=None, key=None)\n--\n\n"
                             "Sleep for `duration_ms`, ending the attempt if the deadline is ahead."),
    binding::method_fastcall("sleep_until", sleep_until,
                             "sleep_until($self, wake_at, name=None, key=None)\n--\n\n"
                             "Sleep until an absolute instant, in Unix milliseconds."),
    binding::method_noargs("run_key", run_key,
                           "run_key($self)\n--\n\n"
                           "The id the durable run began under: the origin job of a dead-letter retry, else the "
                           "job's own."),
    binding::method_fastcall("idempotency_key", idempotency_key,
                             "idempotency_key($self, step_key)\n--\n\n"
                             "The run key, ':', and the given step key."),
    binding::method_noargs("finish", finish,
                           "finish($self)\n--\n\n"
                           "Close the attempt: warn about recorded steps this attempt did not reach. Never "
                           "raises."),
    {nullptr, nullptr, 0, nullptr},
};

// The custom deallocator is what destroys the C++ record inside the object; for a session that
// also frees the heap-allocated `LockedSession`.
PyType_Slot session_slots[] = {
    binding::type_slot(Py_tp_doc, "One attempt's durable steps."),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<StepSessionRecord>),
    binding::type_slot(Py_tp_methods, session_methods),
    {0, nullptr},
};

// The size covers the Python header together with the record. Calling the class from Python raises
// TypeError because instantiation is disallowed, and without the base-type flag it cannot be
// subclassed either.
PyType_Spec session_spec = {
    KORVEL_MODULE_CLASS_NAME("StepSession"),
    static_cast<int>(sizeof(binding::Object<StepSessionRecord>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    session_slots,
};

using binding::member_ro;

// `pending` has no entry here, so to Python a decision is an opaque token: it can be handed back
// to `commit_run`, but its slot can be neither read nor altered.
PyGetSetDef decision_getset[] = {
    member_ro<StepDecisionRecord, &StepDecisionRecord::memoized>(
        "memoized", "The step's stored result, or `None` when the closure must run."),
    member_ro<StepDecisionRecord, &StepDecisionRecord::step_key>(
        "step_key", "Identity of this step \u2014 `name#occurrence`, or the explicit key."),
    member_ro<StepDecisionRecord, &StepDecisionRecord::idempotency_key>(
        "idempotency_key", "The key to hand the downstream service for this step."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decision_slots[] = {
    binding::type_slot(Py_tp_doc, "What `begin_run` decided, and the token `commit_run` needs back."),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<StepDecisionRecord>),
    binding::type_slot(Py_tp_getset, decision_getset),
    {0, nullptr},
};

PyType_Spec decision_spec = {
    KORVEL_MODULE_CLASS_NAME("StepDecision"),
    static_cast<int>(sizeof(binding::Object<StepDecisionRecord>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    decision_slots,
};

// These getters read the core's `SleepOutcome` directly, with no record in between, so a change to
// those fields in the core changes the Python attributes too.
PyGetSetDef outcome_getset[] = {
    member_ro<step::SleepOutcome, &step::SleepOutcome::elapsed>("elapsed"),
    member_ro<step::SleepOutcome, &step::SleepOutcome::step_key>("step_key"),
    member_ro<step::SleepOutcome, &step::SleepOutcome::wake_at>("wake_at"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot outcome_slots[] = {
    binding::type_slot(Py_tp_doc,
                       "Outcome of a sleep, as the shell sees it.\n\n"
                       "`elapsed` means the deadline had already passed and the attempt carries on.\n"
                       "Otherwise the job is Pending at `wake_at` and the task body must unwind at\n"
                       "once: anything it does past this point runs unclaimed, and runs again on wake."),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<step::SleepOutcome>),
    binding::type_slot(Py_tp_getset, outcome_getset),
    {0, nullptr},
};

PyType_Spec outcome_spec = {
    KORVEL_MODULE_CLASS_NAME("StepSleepOutcome"),
    static_cast<int>(sizeof(binding::Object<step::SleepOutcome>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    outcome_slots,
};

}  // namespace

PyTypeObject* new_step_session_typeOrRaise(PyObject* module) { return binding::new_typeOrRaise(module, &session_spec); }
PyTypeObject* new_step_decision_typeOrRaise(PyObject* module) {
  return binding::new_typeOrRaise(module, &decision_spec);
}
PyTypeObject* new_sleep_outcome_typeOrRaise(PyObject* module) {
  return binding::new_typeOrRaise(module, &outcome_spec);
}

// Takes over the session and moves it to the heap, where the mutex beside it keeps a fixed address
// even when the record is moved into the Python object.
PyObject* new_session_object(binding::ModuleState& state, step::Session session) {
  return binding::new_object(state.step_session_type,
                             StepSessionRecord{std::make_unique<step::LockedSession>(std::move(session))});
}

PyObject* new_step_decision_object(binding::ModuleState& state, StepDecisionRecord decision) {
  return binding::new_object(state.step_decision_type, std::move(decision));
}

PyObject* new_sleep_outcome_object(binding::ModuleState& state, step::SleepOutcome outcome) {
  return binding::new_object(state.step_sleep_outcome_type, std::move(outcome));
}

}  // namespace korvel::py_worker_steps
