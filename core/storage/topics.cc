// The plain dispatchers of topics, subscriptions and the topic message log.
#include "core/storage/topics.h"

#include "core/storage/dispatch.h"
#include "core/storage/sql_common/topic_log.h"
#include "core/storage/sql_common/topics.h"

namespace korvel::storage {

// ---- Declared topics ----------------------------------------------------------------------------

Status declare_topic(const Storage& storage, const std::string& name, TopicMode mode,
                     std::optional<int64_t> retention_ms) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::declare_topic(p, name, mode, retention_ms); }, not_on_redis("declare_topic"));
}

Result<std::optional<topics::DeclaredTopic>> get_declared_topic(const Storage& storage, const std::string& name) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_declared_topic(p, name); }, not_on_redis("get_declared_topic"));
}

Result<std::vector<topics::DeclaredTopic>> list_declared_topics(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_declared_topics(p); }, not_on_redis("list_declared_topics"));
}

Result<topics::TopicMessage> append_topic_message(const Storage& storage, const std::string& topic, Bytes payload,
                                                  std::optional<std::string> metadata,
                                                  std::optional<std::string> notes,
                                                  std::optional<int64_t> expires_at) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::append_topic_message(p, topic, std::move(payload), std::move(metadata), std::move(notes),
                                        expires_at);
  }, not_on_redis("append_topic_message"));
}

// ---- Subscriptions ------------------------------------------------------------------------------

Status register_subscription(const Storage& storage, const topics::Subscription& values) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::register_subscription(p, values); }, not_on_redis("register_subscription"));
}

Result<bool> unsubscribe(const Storage& storage, const std::string& topic, const std::string& subscription_name) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::unsubscribe(p, topic, subscription_name); }, not_on_redis("unsubscribe"));
}

Result<bool> set_subscription_active(const Storage& storage, const std::string& topic,
                                     const std::string& subscription_name, bool active) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::set_subscription_active(p, topic, subscription_name, active);
  }, not_on_redis("set_subscription_active"));
}

Result<std::vector<topics::Subscription>> list_subscriptions(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_subscriptions(p); }, not_on_redis("list_subscriptions"));
}

Result<std::vector<topics::Subscription>> topic_subscriptions(const Storage& storage, const std::string& topic) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::topic_subscriptions(p, topic); }, not_on_redis("topic_subscriptions"));
}

Result<int64_t> reap_ephemeral_subscriptions(const Storage& storage, const std::vector<std::string>& live_workers) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::reap_ephemeral_subscriptions(p, live_workers); }, not_on_redis("reap_ephemeral_subscriptions"));
}

Result<std::vector<topics::BacklogEntry>> topic_backlog_stats(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::topic_backlog_stats(p); }, not_on_redis("topic_backlog_stats"));
}

Result<std::optional<topics::TopicMessage>> publish_to_log(const Storage& storage, const TopicPublishRequest& request,
                                                           const std::vector<topics::Subscription>& active) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::publish_to_log(p, request, active); }, not_on_redis("publish_to_log"));
}

// ---- Consuming the log --------------------------------------------------------------------------

Result<std::vector<topics::TopicMessage>> read_topic_messages(const Storage& storage, const std::string& topic,
                                                              const std::string& subscription_name, int64_t limit) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::read_topic_messages(p, topic, subscription_name, limit); }, not_on_redis("read_topic_messages"));
}

Result<bool> ack_topic_cursor(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                              const std::string& cursor) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::ack_topic_cursor(p, topic, subscription_name, cursor); }, not_on_redis("ack_topic_cursor"));
}

Result<std::vector<topics::TopicMessage>> lease_topic_messages(const Storage& storage, const std::string& topic,
                                                               const std::string& subscription_name, int64_t limit,
                                                               int64_t visibility_ms, int64_t now) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::lease_topic_messages(p, topic, subscription_name, limit, visibility_ms, now);
  }, not_on_redis("lease_topic_messages"));
}

Result<bool> ack_message(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::ack_message(p, topic, subscription_name, message_id); }, not_on_redis("ack_message"));
}

Result<bool> nack_message(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::nack_message(p, topic, subscription_name, message_id); }, not_on_redis("nack_message"));
}

Result<std::vector<topics::LogStats>> topic_log_stats(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::topic_log_stats(p); }, not_on_redis("topic_log_stats"));
}

Result<int64_t> purge_topic_messages(const Storage& storage, int64_t now, int64_t limit) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_topic_messages(p, now, limit); }, not_on_redis("purge_topic_messages"));
}

}  // namespace korvel::storage
