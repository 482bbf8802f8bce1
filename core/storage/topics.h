// The storage facade's topics: declared topics, subscriptions, the topic message log and its
// consumption by cursor or by lease, and the statistics and purge of both.
//
// Plain dispatchers: the open backend's operation of the same word with the same arguments, its
// value or CoreError returned unchanged. An unknown topic or subscription is never an error: the
// boolean results are false and the lists empty. Every dispatcher runs on the caller's thread;
// each backend operation checks out its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/fanout.h"
#include "core/records/topic.h"
#include "core/records/topic_records.h"
#include "core/storage/handle.h"

namespace korvel::storage {

// ---- Declared topics ----------------------------------------------------------------------------

// Declares or re-declares a log topic (a re-declaration replaces the retention and keeps the
// creation time). CoreError::config for a fanout mode or a negative retention.
Status declare_topic(const Storage& storage, const std::string& name, TopicMode mode,
                     std::optional<int64_t> retention_ms);
Result<std::optional<topics::DeclaredTopic>> get_declared_topic(const Storage& storage, const std::string& name);
Result<std::vector<topics::DeclaredTopic>> list_declared_topics(const Storage& storage);

// Appends one message to the topic's log under a fresh time-ordered id, created now.
Result<topics::TopicMessage> append_topic_message(const Storage& storage, const std::string& topic, Bytes payload,
                                                  std::optional<std::string> metadata,
                                                  std::optional<std::string> notes,
                                                  std::optional<int64_t> expires_at);

// ---- Subscriptions ------------------------------------------------------------------------------

// Inserts the subscription or replaces its settings, keeping a stored one's active flag, creation
// time and cursor.
Status register_subscription(const Storage& storage, const topics::Subscription& values);
// True when a subscription was deleted.
Result<bool> unsubscribe(const Storage& storage, const std::string& topic, const std::string& subscription_name);
// Pauses (false) or resumes (true); true when the subscription was found.
Result<bool> set_subscription_active(const Storage& storage, const std::string& topic,
                                     const std::string& subscription_name, bool active);
// Every subscription of every topic, active or paused.
Result<std::vector<topics::Subscription>> list_subscriptions(const Storage& storage);
// The topic's active subscriptions in fan-out order.
Result<std::vector<topics::Subscription>> topic_subscriptions(const Storage& storage, const std::string& topic);
// Deletes the ephemeral subscriptions whose owner is not among `live_workers` once their grace
// period is over; the number deleted.
Result<int64_t> reap_ephemeral_subscriptions(const Storage& storage, const std::vector<std::string>& live_workers);
// One backlog entry per subscription, over every namespace.
Result<std::vector<topics::BacklogEntry>> topic_backlog_stats(const Storage& storage);

// The topic-log half of a publish, given the topic's active subscriptions: the message appended,
// if any. The fan-out jobs go through the quota gate's enqueue.
Result<std::optional<topics::TopicMessage>> publish_to_log(const Storage& storage, const TopicPublishRequest& request,
                                                           const std::vector<topics::Subscription>& active);

// ---- Consuming the log --------------------------------------------------------------------------

// Up to `limit` messages after the subscription's cursor; the cursor stays.
Result<std::vector<topics::TopicMessage>> read_topic_messages(const Storage& storage, const std::string& topic,
                                                              const std::string& subscription_name, int64_t limit);
// Moves the cursor forward to `cursor`; true when it moved.
Result<bool> ack_topic_cursor(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                              const std::string& cursor);
// Leases up to `limit` messages not leased or whose lease ended by `now`, until now +
// visibility_ms; concurrent leases of one subscription get disjoint messages.
Result<std::vector<topics::TopicMessage>> lease_topic_messages(const Storage& storage, const std::string& topic,
                                                               const std::string& subscription_name, int64_t limit,
                                                               int64_t visibility_ms, int64_t now);
// Acknowledges a leased message for good; true when it did.
Result<bool> ack_message(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id);
// Releases a lease so the message can be leased again at once; true when it did.
Result<bool> nack_message(const Storage& storage, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id);
// One entry per log subscription.
Result<std::vector<topics::LogStats>> topic_log_stats(const Storage& storage);
// Deletes at most `limit` messages that expired by `now` or that every log subscription of their
// topic consumed, with their deliveries; the number deleted.
Result<int64_t> purge_topic_messages(const Storage& storage, int64_t now, int64_t limit);

}  // namespace korvel::storage
