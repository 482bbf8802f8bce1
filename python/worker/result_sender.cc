// `PyResultSender`: the non-blocking way for the asynchronous executor to report outcomes on the
// run's result channel. Python cannot construct one; the native pool makes one per run.
#include <algorithm>
#include <optional>

#include "core/log/log.h"
#include "core/worker/task_lines.h"
#include "python/binding/args.h"
#include "python/binding/object.h"
#include "python/worker/native_pool.h"
#include "python/worker/classes.h"

namespace korvel::py_worker {

namespace {

using scheduler::JobResult;


// State held inside each Python sender object. An empty `sender` is no error: try_send then treats
// the channel as closed, so the result is logged and dropped.
struct ResultSenderRecord {
  std::optional<worker::ResultSender> sender;
};

// Each report takes, last, the permit the job was submitted with: the result names the attempt and
// claim the job was handed over with.
constexpr auto kSuccess = binding::params("PyResultSender.try_report_success()", 4, "job_id", "task_name", "result",
                                          "wall_time_ns", "permit");
// The 7 counts the required arguments. `permit` is the eighth name and may be left out; it sits at
// index 7, which report reads as `a[N - 1]`, so it must stay last in each of these lists.
constexpr auto kFailure = binding::params("PyResultSender.try_report_failure()", 7, "job_id", "task_name", "error",
                                          "retry_count", "max_retries", "wall_time_ns", "should_retry", "permit");
constexpr auto kCancelled =
    binding::params("PyResultSender.try_report_cancelled()", 3, "job_id", "task_name", "wall_time_ns", "permit");
constexpr auto kSlept = binding::params("PyResultSender.try_report_slept()", 4, "job_id", "task_name", "wake_at",
                                        "wall_time_ns", "permit");

// Clamps before the cast, since a negative value would wrap: -1 would turn into
// 18446744073709551615 ns instead of 0.
uint64_t wall_time(int64_t ns) { return static_cast<uint64_t>(std::max<int64_t>(ns, 0)); }

// False only when the channel is full. A result whose worker has stopped is dropped and logged.
// `timeout_ms` is the job's time-out (0: none), for the task's line.
PyObject* try_send(PyObject* self, JobResult result, int64_t timeout_ms) {
  auto* obj = binding::object_of<ResultSenderRecord>(self);
  auto access = binding::SharedAccess::takeOrRaise(obj->access);
  if (!access) return nullptr;
  // Starting from Closed lets a record without a sender take the same path as a stopped worker.
  scheduler::SendResult sent = scheduler::SendResult::Closed;
  std::optional<worker::TaskLine> line = worker::task_outcome_line(result, timeout_ms);  // the send moves `result`
  if (obj->record.sender) sent = obj->record.sender->try_send(result);
  // Returns before anything is logged, so a caller that retries on `False` gets one task line,
  // from the send that succeeds, and not one per try.
  if (sent == scheduler::SendResult::Full) Py_RETURN_FALSE;
  if (sent == scheduler::SendResult::Sent) worker::log_task_line(kExecutorTarget, line);  // as for synchronous tasks
  if (sent == scheduler::SendResult::Closed) {
    KORVEL_LOG_WARN(kPoolTarget, "[korvel] worker stopped; discarding the result of job {}", scheduler::job_id_of(result));
  }
  // `True` means that no retry is wanted, not that the result was delivered: a closed channel ends
  // here too, as another try could not succeed.
  Py_RETURN_TRUE;
}

// Shared path of the four report methods: bind the arguments, let `build` make the result, stamp
// it with the permit's claim, then drop or send it. `build` answers nullopt only with a Python
// error pending, which the null return passes on. Nothing is kept between calls, so a retry after
// `False` goes through all of this again.
template <size_t N, class Build>
PyObject* report(PyObject* self, const binding::Params<N>& params, PyObject* const* args, Py_ssize_t nargsf,
                 PyObject* kwnames, Build&& build) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(params);
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    std::optional<JobResult> result = build(a);
    if (!result) return nullptr;
    // These defaults stand when there is no permit: the result goes out unstamped, its line is
    // made with no time-out, and `Running` lets it through to the send.
    int64_t timeout_ms = 0;
    AttemptFate fate = AttemptFate::Running;
    if (PyObject* permit = a[N - 1]) {
      binding::ModuleState* state = binding::state_ofOrRaise(self);
      scheduler::ResultClaim claim;
      if (state == nullptr || !job_permit_claimOrRaise(*state, permit, &claim, &timeout_ms, &fate)) return nullptr;
      scheduler::stamp_claim(*result, claim);
    }
    // The fate is read anew on each call. If an attempt is reported while the channel is full and
    // then times out before the retry, that retry ends here: its line is logged, nothing is sent,
    // and `True` stops the caller from trying again.
    if (fate != AttemptFate::Running) {  // the job went on without this attempt: its outcome is dropped here
      worker::log_task_line(kExecutorTarget, worker::timed_out_outcome_line(*result, timeout_ms,
                                                                           fate == AttemptFate::TimedOutRetried));
      Py_RETURN_TRUE;
    }
    return try_send(self, std::move(*result), timeout_ms);
  });
}

PyObject* try_report_success(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return report(self, kSuccess, args, nargsf, kwnames, [](auto& a) -> std::optional<JobResult> {
    scheduler::JobSuccess r;
    int64_t ns = 0;
    // The indexes follow the order of names in kSuccess, so the two must change together. The
    // chain stops at the first argument that fails to convert, leaving that one's error pending.
    if (!a.getOrRaise(0, &r.job_id) || !a.getOrRaise(1, &r.task_name) || !a.getOrRaise(2, &r.result) ||
        !a.getOrRaise(3, &ns)) {
      return std::nullopt;
    }
    r.wall_time_ns = wall_time(ns);
    return JobResult(std::move(r));
  });
}

PyObject* try_report_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return report(self, kFailure, args, nargsf, kwnames, [](auto& a) -> std::optional<JobResult> {
    scheduler::JobFailure r;
    int64_t ns = 0;
    if (!a.getOrRaise(0, &r.job_id) || !a.getOrRaise(1, &r.task_name) || !a.getOrRaise(2, &r.error) ||
        !a.getOrRaise(3, &r.retry_count) || !a.getOrRaise(4, &r.max_retries) || !a.getOrRaise(5, &ns) ||
        !a.getOrRaise(6, &r.should_retry)) {
      return std::nullopt;
    }
    r.wall_time_ns = wall_time(ns);
    // The caller has no argument for a time-out. An attempt that timed out is recognised in report
    // by its permit's fate, and its failure is dropped there.
    r.timed_out = false;
    return JobResult(std::move(r));
  });
}

// There is neither a result nor an error text to carry, so the wall time is already at index 2 and
// the permit at index 3.
PyObject* try_report_cancelled(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return report(self, kCancelled, args, nargsf, kwnames, [](auto& a) -> std::optional<JobResult> {
    scheduler::JobCancelled r;
    int64_t ns = 0;
    if (!a.getOrRaise(0, &r.job_id) || !a.getOrRaise(1, &r.task_name) || !a.getOrRaise(2, &ns)) return std::nullopt;
    r.wall_time_ns = wall_time(ns);
    return JobResult(std::move(r));
  });
}

// `wake_at` is passed on just as the caller gave it; only the wall time is clamped.
PyObject* try_report_slept(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return report(self, kSlept, args, nargsf, kwnames, [](auto& a) -> std::optional<JobResult> {
    scheduler::JobSlept r;
    int64_t ns = 0;
    if (!a.getOrRaise(0, &r.job_id) || !a.getOrRaise(1, &r.task_name) || !a.getOrRaise(2, &r.wake_at) ||
        !a.getOrRaise(3, &ns)) {
      return std::nullopt;
    }
    r.wall_time_ns = wall_time(ns);
    return JobResult(std::move(r));
  });
}

// CPython takes the part of each doc string before `--` as the signature shown by `inspect`, so it
// has to be kept in step with the parameter lists above by hand. The null entry ends the table.
PyMethodDef sender_methods[] = {
    binding::method_fastcall("try_report_success", try_report_success,
                             "try_report_success($self, job_id, task_name, result, wall_time_ns, permit=None)\n--\n\n"
                             "Report a successful task execution. `False` means the channel is full: retry."),
    binding::method_fastcall("try_report_failure", try_report_failure,
                             "try_report_failure($self, job_id, task_name, error, retry_count, max_retries, "
                             "wall_time_ns, should_retry, permit=None)\n--\n\n"
                             "Report a failed task execution. `False` means the channel is full: retry."),
    binding::method_fastcall("try_report_cancelled", try_report_cancelled,
                             "try_report_cancelled($self, job_id, task_name, wall_time_ns, permit=None)\n--\n\n"
                             "Report a cancelled task. `False` means the channel is full: retry."),
    binding::method_fastcall(
        "try_report_slept", try_report_slept,
        "try_report_slept($self, job_id, task_name, wake_at, wall_time_ns, permit=None)\n--\n\n"
        "Report an attempt that ended in a `step.sleep`.\n\n"
        "Neither a success nor a failure: by the time it is reported the sleep is\n"
        "committed, the claim released and the job already pending at `wake_at`.\n"
        "`wake_at` is the deadline storage settled on, which on a replay need not be\n"
        "the one the attempt proposed. `False` means the channel is full: retry."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot sender_slots[] = {
    binding::type_slot(Py_tp_doc,
                       "The sender through which async tasks report their results into the same\n"
                       "result channel that synchronous tasks use.\n\n"
                       "Async callers must use the `try_report_*` methods: a blocking report would\n"
                       "park the event-loop thread while it holds the interpreter lock, and the\n"
                       "result loop, which needs that lock to drain the channel, could then never\n"
                       "make room."),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<ResultSenderRecord>),
    binding::type_slot(Py_tp_methods, sender_methods),
    {0, nullptr},
};

// Because of the disallow flag, calling the type from Python raises TypeError, so instances come
// from new_result_senderOrRaise. Without the base-type flag it cannot be subclassed either.
PyType_Spec sender_spec = {
    KORVEL_BUILTIN_CLASS_NAME("PyResultSender"),
    static_cast<int>(sizeof(binding::Object<ResultSenderRecord>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    sender_slots,
};

}  // namespace

PyTypeObject* new_result_sender_typeOrRaise(PyObject* module) {
  return binding::new_typeOrRaise(module, &sender_spec);
}

// Needs `state.result_sender_type` to be set already. The sender is moved into the new object, so
// a caller that still wants to send passes a clone, as the worker run does.
PyObject* new_result_senderOrRaise(binding::ModuleState& state, worker::ResultSender sender) {
  return binding::new_object(state.result_sender_type, ResultSenderRecord{std::move(sender)});
}

}  // namespace korvel::py_worker
