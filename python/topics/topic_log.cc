// `RiDevuz` topic log reads: messages after a log subscription's cursor and the cursor's advance,
// leases of single messages with their ack and nack, and the lag and backlog snapshots. Each
// releases the interpreter lock around its one storage operation; limits, visibility, cursors and
// message ids go to storage unchecked.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/storage/topics.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

// The number is how many leading parameters are required, and the names after it fix the index
// each value is fetched by. Here all three names are required, so none of them can be left out.
// Reordering the names shifts the indexes `subscription_call` reads.
constexpr auto kRead = binding::params("RiDevuz.read_topic_messages()", 3, "topic", "subscription_name", "limit");
constexpr auto kAckCursor = binding::params("RiDevuz.ack_topic_cursor()", 3, "topic", "subscription_name", "cursor");
// Four names, because this member passes two values after the topic and subscription, `limit` at
// index 2 and `visibility_ms` at index 3.
constexpr auto kLease = binding::params("RiDevuz.lease_topic_messages()", 4, "topic", "subscription_name", "limit",
                                        "visibility_ms");
constexpr auto kAckMessage = binding::params("RiDevuz.ack_message()", 3, "topic", "subscription_name", "message_id");
constexpr auto kNackMessage = binding::params("RiDevuz.nack_message()", 3, "topic", "subscription_name", "message_id");

// (id, payload, metadata, notes, created_at)
using MessageTuple =
    std::tuple<std::string, Bytes, std::optional<std::string>, std::optional<std::string>, int64_t>;

// The body of a member whose arguments are (topic, subscription_name, then the values of
// `Rest...`): binds and converts them with the lock held, runs `op(storage, topic, name, rest...)`
// with it released, and converts the result with `to_python`.
template <class... Rest, size_t N, class Op, class ToPython>
PyObject* subscription_call(PyObject* self, const binding::Params<N>& params, PyObject* const* args,
                            Py_ssize_t nargsf, PyObject* kwnames, Op&& op, ToPython&& to_python) {
  // The first two parameters are the topic and subscription name, and each type in `Rest` accounts
  // for one more. For the lease, N is 4 and `Rest` holds two types. A mismatch stops the build
  // instead of fetching an index that does not exist or ignoring an argument.
  static_assert(N == 2 + sizeof...(Rest));
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(params);
    std::string topic;
    std::string name;
    std::tuple<Rest...> rest;
    // The chain stops at the first failure, whose Python exception is then the one the caller
    // sees. Binding comes first because the fetches read what it stored.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &topic) || !a.getOrRaise(1, &name)) return nullptr;
    bool converted = std::apply(
        [&](auto&... values) {
          // Counting starts at 2 because indexes 0 and 1 were read above.
          size_t i = 2;
          // A fold over `&&` evaluates strictly left to right, so `i++` pairs each tuple element
          // with the next parameter. For the lease, `limit` takes index 2 and `visibility_ms`
          // index 3, and a failed conversion ends the fold before later values are touched.
          return (a.getOrRaise(i++, &values) && ...);
        },
        rest);
    if (!converted) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // Only C++ values are used inside this call: the arguments were converted beforehand and are
      // captured by reference. An `op` passed in must keep to that and not touch Python objects,
      // since the interpreter lock is not held while it runs.
      auto result = binding::without_gil([&] {
        return std::apply([&](const auto&... values) { return op(q.storage, topic, name, values...); }, rest);
      });
      // Raising needs the interpreter lock, so the error is carried out of the released section as
      // a value and becomes an exception only here.
      if (!result.ok()) return binding::raise_core_error(result.error());
      return to_python(std::move(result).value());
    });
  });
}

// Takes the messages by value so that their strings and payloads can be moved into the rows
// instead of copied. No messages gives an empty set of rows, not an error.
PyObject* messages_to_python(std::vector<topics::TopicMessage> messages) {
  std::vector<MessageTuple> rows;
  rows.reserve(messages.size());
  for (topics::TopicMessage& m : messages) {
    // The order must follow `MessageTuple`. `metadata` and `notes` have the same type, so swapping
    // them would still compile and silently change what Python receives.
    rows.emplace_back(std::move(m.id), std::move(m.payload), std::move(m.metadata), std::move(m.notes), m.created_at);
  }
  return binding::to_pythonOrRaise(rows);
}

// A plain function with one signature, because `to_pythonOrRaise` accepts many types and could not
// be passed by name as the `to_python` argument without choosing one.
PyObject* bool_to_python(bool value) { return binding::to_pythonOrRaise(value); }

PyObject* read_topic_messages(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The storage function already takes storage, topic, name and limit in that order, so it is
  // passed directly without an adapter.
  return subscription_call<int64_t>(self, kRead, args, nargsf, kwnames, storage::read_topic_messages,
                                    messages_to_python);
}

PyObject* ack_topic_cursor(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The cursor travels as text and is not parsed here. The boolean from storage is returned to
  // Python as it is.
  return subscription_call<std::string>(self, kAckCursor, args, nargsf, kwnames, storage::ack_topic_cursor,
                                        bool_to_python);
}

PyObject* lease_topic_messages(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // An adapter is needed because the storage call takes the current time as a last argument that
  // Python does not supply. The clock is read inside the released section, right before the lease,
  // so time spent converting arguments or waiting does not make it stale.
  auto lease = [](const storage::Storage& storage, const std::string& topic, const std::string& name, int64_t limit,
                  int64_t visibility_ms) {
    return storage::lease_topic_messages(storage, topic, name, limit, visibility_ms, clock::now_ms());
  };
  return subscription_call<int64_t, int64_t>(self, kLease, args, nargsf, kwnames, lease, messages_to_python);
}

PyObject* ack_message(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Shares the path of `ack_topic_cursor`, but its one string names a single message instead of a
  // cursor position.
  return subscription_call<std::string>(self, kAckMessage, args, nargsf, kwnames, storage::ack_message,
                                        bool_to_python);
}

PyObject* nack_message(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return subscription_call<std::string>(self, kNackMessage, args, nargsf, kwnames, storage::nack_message,
                                        bool_to_python);
}

// (topic, subscription, cursor, lag, oldest_unacked_age_ms)
using LogStatsTuple =
    std::tuple<std::string, std::string, std::optional<std::string>, int64_t, std::optional<int64_t>>;
// (topic, subscription, task_name, queue, active, durable, pending, running, dead, oldest_pending_age_ms)
using BacklogTuple = std::tuple<std::string, std::string, std::string, std::string, bool, bool, int64_t, int64_t,
                                int64_t, std::optional<int64_t>>;

PyObject* topic_log_stats(PyObject* self, PyObject*) {
  // `released_listing` gets two callables: one that reads storage and one that turns a single
  // entry into a tuple. The second takes its entry by value so the strings can be moved out.
  return released_listing(
      self, [](const storage::Storage& storage) { return storage::topic_log_stats(storage); },
      [](topics::LogStats s) {
        // The cursor and the age stay optional in the tuple, so a missing value remains distinct
        // from an empty text or a zero age.
        return LogStatsTuple(std::move(s.topic), std::move(s.subscription_name), std::move(s.cursor), s.lag,
                             s.oldest_unacked_age_ms);
      });
}

PyObject* topic_backlog_stats(PyObject* self, PyObject*) {
  return released_listing(
      self, [](const storage::Storage& storage) { return storage::topic_backlog_stats(storage); },
      [](topics::BacklogEntry e) {
        // Two flags and then three counts sit side by side with equal types, so a swapped pair
        // would compile. Keep this order in step with `BacklogTuple` and with the tuple described
        // in the docstring below.
        return BacklogTuple(std::move(e.topic), std::move(e.subscription_name), std::move(e.task_name),
                            std::move(e.queue), e.active, e.durable, e.pending, e.running, e.dead,
                            e.oldest_pending_age_ms);
      });
}

}  // namespace

// The list has no closing null entry, which CPython requires at the end of a method table, so it
// cannot serve as one by itself. CPython takes the part of each docstring before `--` as the
// signature shown by introspection. That text does not affect binding, so a renamed parameter must
// change both there and in its constant above.
std::vector<PyMethodDef> topic_log_methods() {
  return {
      binding::method_fastcall(
          "read_topic_messages", read_topic_messages,
          "read_topic_messages($self, topic, subscription_name, limit)\n--\n\n"
          "Messages after a log subscription's cursor, oldest first, `<= limit`:\n"
          "`(id, payload, metadata, notes, created_at)`. Cursor resolved server-side."),
      binding::method_fastcall("ack_topic_cursor", ack_topic_cursor,
                               "ack_topic_cursor($self, topic, subscription_name, cursor)\n--\n\n"
                               "Advance a log subscription's cursor to `cursor` (monotonic). Returns\n"
                               "false when nothing advanced."),
      binding::method_fastcall(
          "lease_topic_messages", lease_topic_messages,
          "lease_topic_messages($self, topic, subscription_name, limit, visibility_ms)\n--\n\n"
          "Lease up to `limit` available messages for `visibility_ms`, tracking\n"
          "per-message state so a nack or lease timeout redelivers just that message.\n"
          "Returns `(id, payload, metadata, notes, created_at)` tuples."),
      binding::method_fastcall(
          "ack_message", ack_message,
          "ack_message($self, topic, subscription_name, message_id)\n--\n\n"
          "Ack one leased message \u2014 done, never redelivered. False if nothing to ack."),
      binding::method_fastcall(
          "nack_message", nack_message,
          "nack_message($self, topic, subscription_name, message_id)\n--\n\n"
          "Nack one leased message \u2014 redeliver it now. False if nothing to nack."),
      binding::method_noargs("topic_log_stats", topic_log_stats,
                             "topic_log_stats($self)\n--\n\n"
                             "Per-log-subscription lag snapshot:\n"
                             "`(topic, subscription, cursor, lag, oldest_unacked_age_ms)`."),
      binding::method_noargs("topic_backlog_stats", topic_backlog_stats,
                             "topic_backlog_stats($self)\n--\n\n"
                             "Backlog/lag snapshot per subscription:\n"
                             "`(topic, subscription, task_name, queue, active, durable, pending,\n"
                             "running, dead, oldest_pending_age_ms)`."),
  };
}

}  // namespace korvel::py_queue
