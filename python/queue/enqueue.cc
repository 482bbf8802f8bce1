// `RiDevuz.enqueue` and `RiDevuz.enqueue_batch`: requests built from the arguments and the queue's
// defaults, handed to the quota gate. Both give the interpreter lock back while storage answers.
#include "python/queue/queue.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/records/debounce.h"
#include "core/quota_gate/quota_gate.h"
#include "python/binding/args.h"
#include "python/queue/job.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using binding::PyRef;

// The largest signed 64-bit millisecond count divided by 1000, as the nearest double.
constexpr double kMaxSeconds = 9223372036854776.0;

// Turns Python arguments into NewJob requests, sends them through the quota gate and returns the
// stored jobs as Python objects. Both entry points bind, convert into a plain struct, build their
// requests with the interpreter lock held, and release it just for the gate call. The single path
// raises on values it cannot use, while the batch path mostly caps them or falls back to defaults.
// A parameter's position in these lists is the index convertOrRaise reads, so list, indices and
// docstring must change together.
constexpr auto kEnqueue =
    binding::params("RiDevuz.enqueue()", 2, "task_name", "payload", "queue", "priority", "delay_seconds", "max_retries",
                    "timeout", "unique_key", "metadata", "notes", "depends_on", "expires", "result_ttl", "debounce_key",
                    "debounce_window_ms", "debounce_max_wait_ms", "debounce_replace_payload", "debounce_max_pending");

// Twelve names, matching the Args<12> overload of convertOrRaise; adding one changes that type as
// well.
constexpr auto kEnqueueBatch = binding::params(
    "RiDevuz.enqueue_batch()", 2, "task_names", "payloads", "queues", "priorities", "max_retries_list", "timeouts",
    "delay_seconds_list", "unique_keys", "metadata_list", "notes_list", "expires_list", "result_ttl_list");

// The single enqueue also refuses a finite offset beyond the range of milliseconds outright.
bool offset_timeOrRaise(const char* name, double seconds, int64_t now, int64_t* out) {
  // Catches offsets whose millisecond count would not fit in 64 bits: 1e16 seconds is above the
  // bound and raises "delay_seconds too large". Values that usable_seconds turns down skip this
  // test and are left to offset_from_nowOrRaise.
  if (usable_seconds(seconds) && seconds > kMaxSeconds) {
    return binding::raise_validation(std::string(name) + " too large");
  }
  return offset_from_nowOrRaise(name, seconds, now, out);
}

// An optional field separates "not given" from a given zero. A priority of 0 is kept as 0, and
// only a missing one takes the queue's default.
struct EnqueueArgs {
  std::string task_name;
  binding::BytesLike payload;
  // Stays in force when the argument is omitted, and has to agree with the signature in the
  // docstring.
  std::string queue = "default";
  std::optional<int32_t> priority;
  std::optional<binding::AnyFloat> delay_seconds;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<double> expires;
  std::optional<int64_t> result_ttl;
  std::optional<std::string> debounce_key;
  std::optional<int64_t> debounce_window_ms;
  std::optional<int64_t> debounce_max_wait_ms;
  bool debounce_replace_payload = false;
  std::optional<int64_t> debounce_max_pending;
};

// The && chain stops at the first argument that fails, so later ones are not converted while an
// exception is pending.
bool convertOrRaise(const binding::Args<18>& a, EnqueueArgs* e) {
  return a.getOrRaise(0, &e->task_name) && a.getOrRaise(1, &e->payload) && a.getOrRaise(2, &e->queue) &&
         a.getOrRaise(3, &e->priority) && a.getOrRaise(4, &e->delay_seconds) && a.getOrRaise(5, &e->max_retries) &&
         a.getOrRaise(6, &e->timeout) && a.getOrRaise(7, &e->unique_key) && a.getOrRaise(8, &e->metadata) &&
         a.getOrRaise(9, &e->notes) && a.getOrRaise(10, &e->depends_on) && a.getOrRaise(11, &e->expires) &&
         a.getOrRaise(12, &e->result_ttl) && a.getOrRaise(13, &e->debounce_key) &&
         a.getOrRaise(14, &e->debounce_window_ms) && a.getOrRaise(15, &e->debounce_max_wait_ms) &&
         a.getOrRaise(16, &e->debounce_replace_payload) && a.getOrRaise(17, &e->debounce_max_pending);
}

// Everything after the conversion: the checks in order, the request, the gate operation.
std::optional<Job> enqueue_oneOrRaise(const Queue& q, EnqueueArgs e) {
  bool has_key = e.debounce_key.has_value();
  // Comparing both window values with has_key demands all three or none. A key and a window
  // without a maximum wait fail the second test, and a window alone fails the first.
  if (has_key != e.debounce_window_ms.has_value() || has_key != e.debounce_max_wait_ms.has_value()) {
    binding::raise_validation("debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together");
    return std::nullopt;
  }
  // By now a missing key means the whole window is missing. An explicit False for
  // debounce_replace_payload looks the same as an omitted one and passes.
  if (!has_key && (e.debounce_replace_payload || e.debounce_max_pending.has_value())) {
    binding::raise_validation(
        "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
        "debounce_max_wait_ms");
    return std::nullopt;
  }
  // The clock is read once, so start and expiry are measured from the same instant. With now at
  // 1000000, a delay of 5 and an expiry of 60 seconds give 1005000 and 1060000.
  int64_t now = clock::now_ms();
  NewJob request;
  // Without a delay the job is due at once; offset_timeOrRaise overwrites this only when a delay
  // was given.
  request.scheduled_at = now;
  if (e.delay_seconds && !offset_timeOrRaise("delay_seconds", e.delay_seconds->value, now, &request.scheduled_at)) {
    return std::nullopt;
  }
  if (e.expires) {
    int64_t expires_at = 0;
    if (!offset_timeOrRaise("expires", *e.expires, now, &expires_at)) return std::nullopt;
    request.expires_at = expires_at;
  }
  // A negative duration or count means nothing a run could use (a timeout of 0 is no deadline).
  if (!not_negativeOrRaise("result_ttl", e.result_ttl) || !not_negativeOrRaise("timeout", e.timeout) ||
      !not_negativeOrRaise("max_retries", e.max_retries)) {
    return std::nullopt;
  }
  // Seconds become milliseconds, so 300 is stored as 300000. An omitted value leaves the request's
  // field as NewJob initialises it.
  if (e.result_ttl) {
    int64_t ttl_ms = 0;
    if (!times_thousandOrRaise("result_ttl", *e.result_ttl, &ttl_ms)) return std::nullopt;
    request.result_ttl_ms = ttl_ms;
  }
  // The queue's default_timeout passes through the same multiplication, so it is in seconds like
  // the argument: 30 becomes 30000.
  if (!times_thousandOrRaise("timeout", e.timeout.value_or(q.default_timeout), &request.timeout_ms)) {
    return std::nullopt;
  }
  request.priority = e.priority.value_or(q.default_priority);
  request.max_retries = e.max_retries.value_or(q.default_retry);
  request.queue = std::move(e.queue);
  request.task_name = std::move(e.task_name);
  request.payload = std::move(e.payload.bytes);
  request.unique_key = std::move(e.unique_key);
  request.metadata = std::move(e.metadata);
  request.notes = std::move(e.notes);
  request.ns = q.ns;
  // An omitted depends_on and an empty list end up the same, as no dependencies.
  request.depends_on = std::move(e.depends_on).value_or(std::vector<std::string>{});
  request.debounce_key = std::move(e.debounce_key);

  // Everything captured here is already a C++ value, so the lambda needs no Python object while
  // the lock is released. Its return type is spelled out because the branches return different
  // types, a Job among them.
  Result<Job> stored = binding::without_gil([&]() -> Result<Job> {
    if (has_key) {
      // Both dereferences are valid because the first check guarantees the two values whenever
      // has_key is true. That flag was taken before debounce_key was moved into the request.
      records::DebounceWindow window{e.debounce_max_pending, *e.debounce_window_ms, *e.debounce_max_wait_ms,
                                     e.debounce_replace_payload};
      return quota_gate::enqueue_debounced_gated(q.storage, std::move(request), window);
    }
    // Tested second, so a request with both a debounce key and a unique key takes the debounced
    // route, still carrying its unique key.
    if (request.unique_key) {
      // On failure the macro returns the error from the lambda, not from the enclosing function,
      // so it surfaces in stored and is raised below with the lock held.
      KORVEL_ASSIGN_OR_RETURN(storage::UniqueOutcome outcome,
                              quota_gate::enqueue_unique_gated(q.storage, std::move(request)));
      return std::move(outcome.job);
    }
    return quota_gate::enqueue_gated(q.storage, std::move(request));
  });
  Job job;
  if (!binding::valueOrRaise(std::move(stored), &job)) return std::nullopt;
  return job;
}

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [&](const Queue& q, ModuleState& state) -> PyObject* {
      binding::Args a(kEnqueue);
      EnqueueArgs e;
      // Binding and conversion happen while the lock is held, and nothing has been sent to storage
      // if either fails.
      if (!a.bindOrRaise(args, nargsf, kwnames) || !convertOrRaise(a, &e)) return nullptr;
      std::optional<Job> job = enqueue_oneOrRaise(q, std::move(e));
      if (!job) return nullptr;
      return new_job_object(state, std::move(*job));
    });
  });
}

// The outer optional means the whole list was omitted, the inner one that a single entry is None.
// queues has no inner optional, so its entries must all be strings.
struct BatchArgs {
  std::vector<std::string> task_names;
  std::vector<binding::BytesLike> payloads;
  std::optional<std::vector<std::string>> queues;
  std::optional<std::vector<std::optional<int32_t>>> priorities;
  std::optional<std::vector<std::optional<int32_t>>> max_retries;
  std::optional<std::vector<std::optional<int64_t>>> timeouts;
  std::optional<std::vector<std::optional<double>>> delays;
  std::optional<std::vector<std::optional<std::string>>> unique_keys;
  std::optional<std::vector<std::optional<std::string>>> metadata;
  std::optional<std::vector<std::optional<std::string>>> notes;
  std::optional<std::vector<std::optional<double>>> expires;
  std::optional<std::vector<std::optional<int64_t>>> result_ttls;
};

bool convertOrRaise(const binding::Args<12>& a, BatchArgs* b) {
  return a.getOrRaise(0, &b->task_names) && a.getOrRaise(1, &b->payloads) && a.getOrRaise(2, &b->queues) &&
         a.getOrRaise(3, &b->priorities) && a.getOrRaise(4, &b->max_retries) && a.getOrRaise(5, &b->timeouts) &&
         a.getOrRaise(6, &b->delays) && a.getOrRaise(7, &b->unique_keys) && a.getOrRaise(8, &b->metadata) &&
         a.getOrRaise(9, &b->notes) && a.getOrRaise(10, &b->expires) && a.getOrRaise(11, &b->result_ttls);
}

// Element i of an optional per-entry list, when the list is given and long enough.
template <class T>
std::optional<T> entry(std::optional<std::vector<std::optional<T>>>& list, size_t i) {
  // A list shorter than task_names is accepted, and the jobs past its end get the defaults. The
  // element is moved out, so each position may be read only once.
  if (!list || i >= list->size()) return std::nullopt;
  return std::move((*list)[i]);
}

std::optional<std::vector<Job>> enqueue_manyOrRaise(const Queue& q, BatchArgs b) {
  // Only these two lists must match in length; the others go through bounds checks in the loop,
  // and their surplus entries are ignored.
  if (b.task_names.size() != b.payloads.size()) {
    binding::raise_validation("task_names and payloads must have the same length");
    return std::nullopt;
  }
  // One clock reading serves the whole batch, so jobs with equal delays get equal start times.
  int64_t now = clock::now_ms();
  std::vector<NewJob> requests;
  requests.reserve(b.task_names.size());
  for (size_t i = 0; i < b.task_names.size(); ++i) {
    NewJob request;
    std::optional<double> delay = entry(b.delays, i);
    // Unlike the single call, an unusable delay does not raise here but means "now", and a huge
    // one is capped by the saturating arithmetic. With now at 1000000, a delay of 2 seconds gives
    // 1002000.
    request.scheduled_at = delay && usable_seconds(*delay) ? saturating_add(now, seconds_to_ms(*delay)) : now;
    // An expiry that is missing or unusable leaves expires_at unset instead of failing the batch.
    if (std::optional<double> expiry = entry(b.expires, i); expiry && usable_seconds(*expiry)) {
      request.expires_at = saturating_add(now, seconds_to_ms(*expiry));
    }
    if (std::optional<int64_t> ttl = entry(b.result_ttls, i)) request.result_ttl_ms = saturating_mul(*ttl, 1000);
    // A timeout that cannot be converted does abort the batch. No job has been stored by then,
    // since the gate is called only after the loop.
    if (!times_thousandOrRaise("timeout", entry(b.timeouts, i).value_or(q.default_timeout), &request.timeout_ms)) {
      return std::nullopt;
    }
    // Cannot use entry() because these elements are plain strings, so the bounds check is repeated
    // here. A missing list or a position past its end gives "default".
    request.queue = b.queues && i < b.queues->size() ? std::move((*b.queues)[i]) : "default";
    request.task_name = std::move(b.task_names[i]);
    request.payload = std::move(b.payloads[i].bytes);
    request.priority = entry(b.priorities, i).value_or(q.default_priority);
    request.max_retries = entry(b.max_retries, i).value_or(q.default_retry);
    request.unique_key = entry(b.unique_keys, i);
    request.metadata = entry(b.metadata, i);
    request.notes = entry(b.notes, i);
    request.ns = q.ns;
    requests.push_back(std::move(request));
  }
  std::vector<Job> jobs;
  if (!binding::valueOrRaise(
          binding::without_gil([&] { return quota_gate::enqueue_batch_gated(q.storage, std::move(requests)); }),
          &jobs)) {
    return std::nullopt;
  }
  return jobs;
}

PyObject* enqueue_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [&](const Queue& q, ModuleState& state) -> PyObject* {
      binding::Args a(kEnqueueBatch);
      BatchArgs b;
      if (!a.bindOrRaise(args, nargsf, kwnames) || !convertOrRaise(a, &b)) return nullptr;
      std::optional<std::vector<Job>> jobs = enqueue_manyOrRaise(q, std::move(b));
      if (!jobs) return nullptr;
      // The new list starts with null slots, so it must not reach Python code before the loop has
      // filled them. On an early return the PyRef frees it, which CPython allows with slots still
      // empty.
      PyRef list(PyList_New(static_cast<Py_ssize_t>(jobs->size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < jobs->size(); ++i) {
        PyObject* item = new_job_object(state, std::move((*jobs)[i]));
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference, which is why item is not held in a PyRef.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      // Hands the list's reference to the caller; otherwise the PyRef would drop it on return.
      return list.release();
    });
  });
}

}  // namespace

std::vector<PyMethodDef> enqueue_methods() {
  // The defaults written in these signatures are text only. The working ones come from the
  // argument structs, the queue's own defaults and the fallbacks in the loop above, so both sides
  // must be kept in step.
  return {
      binding::method_fastcall(
          "enqueue", enqueue,
          "enqueue($self, task_name, payload, queue=\"default\", priority=None, delay_seconds=None, "
          "max_retries=None, timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, "
          "expires=None, result_ttl=None, debounce_key=None, debounce_window_ms=None, "
          "debounce_max_wait_ms=None, debounce_replace_payload=False, debounce_max_pending=None)\n--\n\n"
          "Enqueue a job.\n\n"
          "The three ``debounce_*`` window arguments travel together: supplying all of\n"
          "them routes the write through the debounced insert instead of a plain\n"
          "insert, so that a burst on one key collapses into a single run. Supplying\n"
          "only some of them is a caller error rather than a partially applied\n"
          "window, since an absent ``max_wait_ms`` would mean an unbounded debounce\n"
          "that starves the job.\n\n"
          "``debounce_max_pending`` is the target queue's admission cap. Only a\n"
          "debounced enqueue carries it, because only storage knows whether the\n"
          "call adds a pending row or slides an open window."),
      binding::method_fastcall(
          "enqueue_batch", enqueue_batch,
          "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, "
          "timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, "
          "expires_list=None, result_ttl_list=None)\n--\n\nEnqueue multiple jobs in a single transaction."),
  };
}

}  // namespace korvel::py_queue
