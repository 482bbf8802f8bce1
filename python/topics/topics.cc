// `RiDevuz` topics: publishing, subscriptions, declared topics and the elected sweep of ephemeral
// subscriptions. Every member gives the interpreter lock back while storage answers.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/quota_gate/publish.h"
#include "core/records/fanout.h"
#include "core/records/topic.h"
#include "core/storage/topics.h"
#include "core/worker/reaper.h"
#include "python/binding/args.h"
#include "python/queue/job.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

// Eleven names, of which only `topic` and `payload` are required. `convertOrRaise` fetches them by
// position, so a new name belongs at the end unless every index there is changed too.
constexpr auto kPublish = binding::params("RiDevuz.publish()", 2, "topic", "payload", "idempotency_key", "metadata",
                                          "notes", "priority", "delay_seconds", "max_retries", "timeout", "expires",
                                          "result_ttl");
// The first three names are required. The defaults of the other seven are not part of this list;
// they come from the values `register_subscription` puts in place before converting.
constexpr auto kRegister =
    binding::params("RiDevuz.register_subscription()", 3, "topic", "subscription_name", "task_name", "queue", "durable",
                    "owner_worker_id", "priority", "max_retries", "timeout_ms", "mode");
// Nothing is required: an omitted `topic` leaves the optional empty, which selects the listing of
// all subscriptions.
constexpr auto kListSubscriptions = binding::params("RiDevuz.list_subscriptions()", 0, "topic");
constexpr auto kUnsubscribe = binding::params("RiDevuz.unsubscribe()", 2, "topic", "subscription_name");
constexpr auto kSetActive =
    binding::params("RiDevuz.set_subscription_active()", 3, "topic", "subscription_name", "active");
// `mode` is required here, unlike in `register_subscription`, where it falls back to fanout.
constexpr auto kDeclareTopic = binding::params("RiDevuz.declare_topic()", 2, "name", "mode", "retention_ms");
constexpr auto kReap = binding::params("RiDevuz.reap_ephemeral_subscriptions()", 0, "worker_id");

// Writes `out` only when the text is a known mode. On failure the Python exception is set and the
// result is false, so callers can return null straight away.
bool topic_modeOrRaise(const std::string& text, TopicMode* out) {
  std::optional<TopicMode> mode = topic_mode_from_text(text);
  if (!mode) {
    return binding::raise_validation("unknown subscription mode '" + text + "' (expected 'fanout' or 'log')");
  }
  *out = *mode;
  return true;
}

// The converted arguments of one publish, held as plain C++ values. The optional members keep an
// omitted argument apart from an explicit zero: priority 0 is a choice by the caller, while an
// empty priority leaves room for the queue's default.
struct PublishArgs {
  std::string topic;
  Bytes payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<int32_t> priority;
  std::optional<binding::AnyFloat> delay_seconds;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout;
  std::optional<binding::AnyFloat> expires;
  std::optional<int64_t> result_ttl;
};

// The numbers are positions in `kPublish`. Evaluation stops at the first argument that fails, so
// when several are bad the leftmost one is reported, and the members after it keep their initial
// values.
bool convertOrRaise(const binding::Args<11>& a, PublishArgs* p) {
  return a.getOrRaise(0, &p->topic) && a.getOrRaise(1, &p->payload) && a.getOrRaise(2, &p->idempotency_key) &&
         a.getOrRaise(3, &p->metadata) && a.getOrRaise(4, &p->notes) && a.getOrRaise(5, &p->priority) &&
         a.getOrRaise(6, &p->delay_seconds) && a.getOrRaise(7, &p->max_retries) && a.getOrRaise(8, &p->timeout) &&
         a.getOrRaise(9, &p->expires) && a.getOrRaise(10, &p->result_ttl);
}

// The request of one publish: the time checks in order (delay, expiry, result ttl, timeout), then
// the queue's defaults and namespace.
std::optional<TopicPublishRequest> publish_requestOrRaise(const Queue& q, PublishArgs p) {
  // One clock reading serves both the delay and the expiry, so the two are measured from the same
  // instant and their distance does not depend on how long this function takes.
  const int64_t now = clock::now_ms();
  TopicPublishRequest r;
  // Without a delay the jobs are due immediately. With one, the helper overwrites this value.
  r.scheduled_at = now;
  if (p.delay_seconds && !offset_from_nowOrRaise("delay_seconds", p.delay_seconds->value, now, &r.scheduled_at)) {
    return std::nullopt;
  }
  if (p.expires) {
    // The helper writes to a plain integer, so the request's field is set only after the check has
    // passed. When `expires` is omitted, the field keeps the request's own initial value.
    int64_t expires_at = 0;
    if (!offset_from_nowOrRaise("expires", p.expires->value, now, &expires_at)) return std::nullopt;
    r.expires_at = expires_at;
  }
  if (p.result_ttl) {
    int64_t ttl_ms = 0;
    // The argument is in seconds and the request in milliseconds, so 60 becomes 60000. A product
    // that does not fit raises an error naming `result_ttl` instead of wrapping around.
    if (!times_thousandOrRaise("result_ttl", *p.result_ttl, &ttl_ms)) return std::nullopt;
    r.result_ttl_ms = ttl_ms;
  }
  if (p.timeout) {
    int64_t timeout_ms = 0;
    // This is the last check that can fail. Reordering the four changes which error a caller sees
    // when several values are bad.
    if (!times_thousandOrRaise("timeout", *p.timeout, &timeout_ms)) return std::nullopt;
    r.timeout_ms = timeout_ms;
  }
  // From here nothing can be rejected, so the strings and payload are moved out of `p`, which this
  // function owns as a by-value parameter.
  r.topic = std::move(p.topic);
  r.payload = std::move(p.payload);
  r.idempotency_key = std::move(p.idempotency_key);
  r.metadata = std::move(p.metadata);
  r.notes = std::move(p.notes);
  // The caller's optional values travel next to the queue's defaults set below. The choice between
  // them is not made here.
  r.priority = p.priority;
  r.max_retries = p.max_retries;
  r.ns = q.ns;
  // The queue keeps its timeout in seconds, so 300 becomes 300000. A setting too large for the
  // multiplication is held at the limit, whereas a caller's own `timeout` of that size raises.
  r.default_timeout_ms = saturating_mul(q.default_timeout, 1000);
  r.default_priority = q.default_priority;
  r.default_max_retries = q.default_retry;
  return r;
}

PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kPublish);
    PublishArgs p;
    // Arguments are bound and converted before the queue is looked at, so a bad argument is
    // reported first.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !convertOrRaise(a, &p)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState& state) -> PyObject* {
      // Built with the interpreter lock held, because a failed time check sets a Python exception.
      // `p` is moved from, so this callback can run only once per call.
      std::optional<TopicPublishRequest> request = publish_requestOrRaise(q, std::move(p));
      if (!request) return nullptr;
      std::vector<Job> jobs;
      // The gated publish is the only step run with the interpreter lock released. It reads the
      // request by reference, which stays valid because the call finishes before this scope ends.
      Result<std::vector<Job>> published =
          binding::without_gil([&] { return quota_gate::publish_gated(q.storage, *request); });
      // Either fills `jobs` or raises the storage or quota error. An empty list is a success and
      // is returned as an empty result.
      if (!binding::valueOrRaise(std::move(published), &jobs)) return nullptr;
      return new_job_list(state, std::move(jobs));
    });
  });
}

PyObject* register_subscription(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kRegister);
    topics::Subscription s;
    // `queue` and `mode` get their defaults before conversion, which relies on an omitted argument
    // leaving its target untouched. `durable` is not set here, so omitting it keeps the initial
    // value that `topics::Subscription` gives it.
    s.queue = "default";
    std::string mode = "fanout";
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &s.topic) || !a.getOrRaise(1, &s.subscription_name) ||
        !a.getOrRaise(2, &s.task_name) || !a.getOrRaise(3, &s.queue) || !a.getOrRaise(4, &s.durable) ||
        !a.getOrRaise(5, &s.owner_worker_id) || !a.getOrRaise(6, &s.priority) || !a.getOrRaise(7, &s.max_retries) ||
        !a.getOrRaise(8, &s.timeout_ms) || !a.getOrRaise(9, &mode)) {
      return nullptr;
    }
    // The sweep of ephemeral subscriptions goes by their owning worker, so one without an owner
    // could not be matched to a worker that has gone. A durable subscription passes with or
    // without an owner.
    if (!s.durable && !s.owner_worker_id) {
      return binding::raise_validation("an ephemeral subscription (durable=false) requires owner_worker_id");
    }
    // Stamped on every call, so registering an existing subscription again also hands storage a
    // new time.
    s.created_at = clock::now_ms();
    TopicMode parsed = TopicMode::Fanout;
    if (!topic_modeOrRaise(mode, &parsed)) return nullptr;
    // The record stores the mode as one flag: "fanout" gives false and "log" gives true. A third
    // mode would need more than this comparison.
    s.log = parsed == TopicMode::Log;
    // Registration has no argument for this and asks for an active subscription each time. Pausing
    // goes through `set_subscription_active`.
    s.active = true;
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      return binding::result_to_pythonOrRaise(
          binding::without_gil([&] { return storage::register_subscription(q.storage, s); }));
    });
  });
}

using SubscriptionTuple = std::tuple<std::string, std::string, std::string, std::string, bool, bool>;

PyObject* list_subscriptions(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::optional<std::string>>(
      self, kListSubscriptions, args, nargsf, kwnames,
      [](const Queue& q, const std::optional<std::string>& topic) -> PyObject* {
        std::vector<topics::Subscription> found;
        Result<std::vector<topics::Subscription>> listed = binding::without_gil([&] {
          // The test is whether a topic was given, not what its text is. Both branches produce the
          // same result type, so one released section covers either query.
          return topic ? storage::topic_subscriptions(q.storage, *topic) : storage::list_subscriptions(q.storage);
        });
        if (!binding::valueOrRaise(std::move(listed), &found)) return nullptr;
        std::vector<SubscriptionTuple> rows;
        rows.reserve(found.size());
        for (topics::Subscription& s : found) {
          // Only six fields are passed on. The mode, owner and delivery settings in the
          // subscription are left out of this listing, and the two flags at the end have the same
          // type, so their order matters.
          rows.emplace_back(std::move(s.topic), std::move(s.subscription_name), std::move(s.task_name),
                            std::move(s.queue), s.active, s.durable);
        }
        return binding::to_pythonOrRaise(rows);
      });
}

PyObject* unsubscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kUnsubscribe);
    std::string topic;
    std::string name;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &topic) || !a.getOrRaise(1, &name)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      // Storage's result or its error is converted after `without_gil` has returned, when the
      // interpreter lock is held again.
      return binding::result_to_pythonOrRaise(
          binding::without_gil([&] { return storage::unsubscribe(q.storage, topic, name); }));
    });
  });
}

PyObject* set_subscription_active(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kSetActive);
    std::string topic;
    std::string name;
    // This initial value is overwritten on success, since `active` is a required argument.
    bool active = true;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &topic) || !a.getOrRaise(1, &name) ||
        !a.getOrRaise(2, &active)) {
      return nullptr;
    }
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      // One call handles both directions: false pauses the subscription and true resumes it. The
      // returned value comes from storage.
      return binding::result_to_pythonOrRaise(
          binding::without_gil([&] { return storage::set_subscription_active(q.storage, topic, name, active); }));
    });
  });
}

PyObject* declare_topic(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kDeclareTopic);
    std::string name;
    std::string mode;
    // Stays empty when omitted, and otherwise goes to storage as given, in milliseconds and
    // without a range check here.
    std::optional<int64_t> retention_ms;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &name) || !a.getOrRaise(1, &mode) ||
        !a.getOrRaise(2, &retention_ms)) {
      return nullptr;
    }
    TopicMode parsed = TopicMode::Fanout;
    // An unknown mode is rejected before the queue is reached, so nothing is sent to storage for
    // it.
    if (!topic_modeOrRaise(mode, &parsed)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      Status declared = binding::without_gil([&] { return storage::declare_topic(q.storage, name, parsed, retention_ms); });
      return binding::result_to_pythonOrRaise(declared);
    });
  });
}

using DeclaredTupleRow = std::tuple<std::string, std::string, std::optional<int64_t>, int64_t>;

PyObject* list_declared_topics(PyObject* self, PyObject*) {
  return released_listing(
      self, [](const storage::Storage& storage) { return storage::list_declared_topics(storage); },
      [](topics::DeclaredTopic t) {
        // Storage reports the mode as a flag, and this turns it back into the text that
        // `declare_topic` accepts. An owned string is built because the tuple outlives the entry.
        std::string mode(topic_mode_text(t.log ? TopicMode::Log : TopicMode::Fanout));
        return DeclaredTupleRow(std::move(t.name), std::move(mode), t.retention_ms, t.created_at);
      });
}

PyObject* reap_ephemeral_subscriptions(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return with_one_argument<std::optional<std::string>>(
      self, kReap, args, nargsf, kwnames, [](const Queue& q, const std::optional<std::string>& worker_id) {
        Result<int64_t> removed =
            binding::without_gil([&] { return worker::reap_ephemeral_subscriptions_elected(q.storage, worker_id); });
        return binding::result_to_pythonOrRaise(std::move(removed));
      });
}

}  // namespace

// As with the topic log's list, there is no closing null entry. The defaults written in these
// signatures are only what introspection shows; the effective ones are set in the functions above.
// Changing `queue="default"` or `mode="fanout"` therefore means editing both places.
std::vector<PyMethodDef> topic_methods() {
  return {
      binding::method_fastcall(
          "publish", publish,
          "publish($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
          "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)\n--\n\n"
          "Publish a payload to a topic: one job per active subscription.\n"
          "Returns the created jobs \u2014 empty when nothing is subscribed."),
      binding::method_fastcall(
          "register_subscription", register_subscription,
          "register_subscription($self, topic, subscription_name, task_name, queue=\"default\", durable=True, "
          "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode=\"fanout\")\n--\n\n"
          "Insert or update a topic subscription (idempotent on topic + name).\n\n"
          "`priority`/`max_retries`/`timeout_ms` (already in milliseconds) persist\n"
          "the subscriber task's own delivery settings so a producer-only process\n"
          "can apply them without loading the task."),
      binding::method_fastcall("list_subscriptions", list_subscriptions,
                               "list_subscriptions($self, topic=None)\n--\n\n"
                               "List subscriptions \u2014 all of them, or only a topic's active ones."),
      binding::method_fastcall("unsubscribe", unsubscribe,
                               "unsubscribe($self, topic, subscription_name)\n--\n\n"
                               "Remove a subscription. Returns false if none matched."),
      binding::method_fastcall("set_subscription_active", set_subscription_active,
                               "set_subscription_active($self, topic, subscription_name, active)\n--\n\n"
                               "Pause (false) or resume (true) a subscription without unregistering it."),
      binding::method_fastcall(
          "declare_topic", declare_topic,
          "declare_topic($self, name, mode, retention_ms=None)\n--\n\n"
          "Declare a topic (idempotent). A declared log topic retains its publishes\n"
          "even with no subscriber; `retention_ms` bounds a sub-less backlog."),
      binding::method_noargs("list_declared_topics", list_declared_topics,
                             "list_declared_topics($self)\n--\n\n"
                             "Every declared topic: `(name, mode, retention_ms, created_at)`."),
      binding::method_fastcall(
          "reap_ephemeral_subscriptions", reap_ephemeral_subscriptions,
          "reap_ephemeral_subscriptions($self, worker_id=None)\n--\n\n"
          "Drop ephemeral subscriptions whose owning worker is gone. Runs on the\n"
          "heartbeat cadence, after `reap_dead_workers` has pruned the registry.\n\n"
          "Gated behind the same reaper election as the dead-worker reap: only the\n"
          "leader sweeps, so the scan runs once per cluster rather than once per\n"
          "worker. A non-leader returns 0. `worker_id` is the election owner."),
  };
}

}  // namespace korvel::py_queue
