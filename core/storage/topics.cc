// The plain dispatchers of topics, subscriptions and the topic message log.
#include "core/storage/topics.h"

#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/sql_common/topic_log.h"
#include "core/storage/sql_common/topics.h"

namespace korvel::storage {

// ---- Declared topics ----------------------------------------------------------------------------

Status declare_topic(const Storage& storage, const std::string& name, TopicMode mode,
                     std::optional<int64_t> retention_ms) {
  // The SqlPool callable serves the SQL backends and the other one Redis; every dispatcher in this
  // namespace has this shape. Both capture by reference, so they borrow this call's parameters and
  // must have run before it returns.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::declare_topic(p, name, mode, retention_ms); }, [&](const RedisBackend& b) { return redis_backend::declare_topic(b, name, mode, retention_ms); });
}

// Callers test two layers: the Result for a failed backend call, then the optional for a name that
// has no declaration.
Result<std::optional<topics::DeclaredTopic>> get_declared_topic(const Storage& storage, const std::string& name) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_declared_topic(p, name); }, [&](const RedisBackend& b) { return redis_backend::get_declared_topic(b, name); });
}

// There is no limit or filter, so the whole list is built in memory at once. Nothing here sorts
// it, so its order is the backend's own.
Result<std::vector<topics::DeclaredTopic>> list_declared_topics(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_declared_topics(p); }, [&](const RedisBackend& b) { return redis_backend::list_declared_topics(b); });
}

// `payload`, `metadata` and `notes` are taken by value so that they can be moved into the backend;
// a caller that still needs them passes copies. An absent `expires_at` is handed on as absent: no
// expiry is worked out here from the topic's retention.
Result<topics::TopicMessage> append_topic_message(const Storage& storage, const std::string& topic, Bytes payload,
                                                  std::optional<std::string> metadata,
                                                  std::optional<std::string> notes,
                                                  std::optional<int64_t> expires_at) {
  // Both callables move from the same three parameters. That holds because only the open backend's
  // callable runs, and runs once; a second run would append a message from moved-from values.
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::append_topic_message(p, topic, std::move(payload), std::move(metadata), std::move(notes),
                                        expires_at);
  }, [&](const RedisBackend& b) { return redis_backend::append_topic_message(b, topic, std::move(payload), std::move(metadata), std::move(notes), expires_at); });
}

// ---- Subscriptions ------------------------------------------------------------------------------

Status register_subscription(const Storage& storage, const topics::Subscription& values) {
  // Because a stored active flag and cursor are kept, registering again neither resumes a paused
  // subscription nor rewinds it. Use set_subscription_active to resume.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::register_subscription(p, values); }, [&](const RedisBackend& b) { return redis_backend::register_subscription(b, values); });
}

// The topic and the name together identify the subscription. Repeating the call for a pair already
// deleted gives false, not an error.
Result<bool> unsubscribe(const Storage& storage, const std::string& topic, const std::string& subscription_name) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::unsubscribe(p, topic, subscription_name); }, [&](const RedisBackend& b) { return redis_backend::unsubscribe(b, topic, subscription_name); });
}

// The result tells whether the subscription exists, not whether the flag changed: pausing one that
// is already paused still gives true.
Result<bool> set_subscription_active(const Storage& storage, const std::string& topic,
                                     const std::string& subscription_name, bool active) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::set_subscription_active(p, topic, subscription_name, active);
  }, [&](const RedisBackend& b) { return redis_backend::set_subscription_active(b, topic, subscription_name, active); });
}

// Paused subscriptions are included, so this list must not be passed to publish_to_log as
// `active`; topic_subscriptions gives the right one.
Result<std::vector<topics::Subscription>> list_subscriptions(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_subscriptions(p); }, [&](const RedisBackend& b) { return redis_backend::list_subscriptions(b); });
}

// The list is a snapshot: a subscription paused or added after this read does not show in it.
Result<std::vector<topics::Subscription>> topic_subscriptions(const Storage& storage, const std::string& topic) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::topic_subscriptions(p, topic); }, [&](const RedisBackend& b) { return redis_backend::topic_subscriptions(b, topic); });
}

// `live_workers` has to be the complete list of running workers, since a missing owner counts as
// gone. With an empty list, every ephemeral subscription past its grace period is deleted.
Result<int64_t> reap_ephemeral_subscriptions(const Storage& storage, const std::vector<std::string>& live_workers) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::reap_ephemeral_subscriptions(p, live_workers); }, [&](const RedisBackend& b) { return redis_backend::reap_ephemeral_subscriptions(b, live_workers); });
}

// No namespace is taken, so a caller interested in one has to pick out its entries itself.
Result<std::vector<topics::BacklogEntry>> topic_backlog_stats(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::topic_backlog_stats(p); }, [&](const RedisBackend& b) { return redis_backend::topic_backlog_stats(b); });
}

// The caller reads `active` beforehand, with topic_subscriptions. A successful result holding an
// empty optional means that nothing was appended to the log, which is different from a failed
// publish.
Result<std::optional<topics::TopicMessage>> publish_to_log(const Storage& storage, const TopicPublishRequest& request,
                                                           const std::vector<topics::Subscription>& active) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::publish_to_log(p, request, active); }, [&](const RedisBackend& b) { return redis_backend::publish_to_log(b, request, active); });
}

// ---- Consuming the log --------------------------------------------------------------------------

Result<std::vector<topics::TopicMessage>> read_topic_messages(const Storage& storage, const std::string& topic,
                                                              const std::string& subscription_name, int64_t limit) {
  // Since reading leaves the cursor in place, a second read without an ack_topic_cursor in between
  // can return the same messages again.
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::read_topic_messages(p, topic, subscription_name, limit); }, [&](const RedisBackend& b) { return redis_backend::read_topic_messages(b, topic, subscription_name, limit); });
}

// False covers both an unknown subscription and a cursor that is not ahead of the stored one, so
// repeating an acknowledgement gives false.
Result<bool> ack_topic_cursor(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                              const std::string& cursor) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::ack_topic_cursor(p, topic, subscription_name, cursor); }, [&](const RedisBackend& b) { return redis_backend::ack_topic_cursor(b, topic, subscription_name, cursor); });
}

// The caller supplies `now`; no clock is read here. With `now` 1000 and `visibility_ms` 30000 the
// lease runs until 31000, and a call with `now` 31000 can lease the message again if it was not
// acknowledged. A consumer slower than its lease may therefore see its message handed to another.
Result<std::vector<topics::TopicMessage>> lease_topic_messages(const Storage& storage, const std::string& topic,
                                                               const std::string& subscription_name, int64_t limit,
                                                               int64_t visibility_ms, int64_t now) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::lease_topic_messages(p, topic, subscription_name, limit, visibility_ms, now);
  }, [&](const RedisBackend& b) { return redis_backend::lease_topic_messages(b, topic, subscription_name, limit, visibility_ms, now); });
}

// Settles a single message taken by lease_topic_messages, whereas ack_topic_cursor moves a whole
// position.
Result<bool> ack_message(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::ack_message(p, topic, subscription_name, message_id); }, [&](const RedisBackend& b) { return redis_backend::ack_message(b, topic, subscription_name, message_id); });
}

// Without this call, a message that could not be handled stays hidden until its lease runs out.
Result<bool> nack_message(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::nack_message(p, topic, subscription_name, message_id); }, [&](const RedisBackend& b) { return redis_backend::nack_message(b, topic, subscription_name, message_id); });
}

Result<std::vector<topics::LogStats>> topic_log_stats(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::topic_log_stats(p); }, [&](const RedisBackend& b) { return redis_backend::topic_log_stats(b); });
}

// `limit` bounds one call, so a full purge takes repeated calls: with 250 messages to delete and a
// limit of 100, they delete 100, 100 and 50. A result equal to `limit` means more may be left.
Result<int64_t> purge_topic_messages(const Storage& storage, int64_t now, int64_t limit) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_topic_messages(p, now, limit); }, [&](const RedisBackend& b) { return redis_backend::purge_topic_messages(b, now, limit); });
}

}  // namespace korvel::storage
