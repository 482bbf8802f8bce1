// Topics on SQLite: declared topics, appends to a topic's message log, subscriptions, the sweep of
// ephemeral subscriptions, backlog statistics per subscription, and the publishing step that
// fans a payload out to the active "fanout" subscriptions.
//
// Every operation checks out one connection and runs single statements in autocommit, the append
// one statement or one write transaction (the publishing step is a sequence of such operations,
// each with its own checkout). Failures:
// CoreError::pool (no connection), CoreError::storage (SQL), and the two CoreError::config
// refusals of declare_topic. A topic or subscription that does not exist is never an error: the
// boolean results are false, the lists empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/fanout.h"
#include "core/records/job.h"
#include "core/records/topic.h"
#include "core/records/topic_records.h"
#include "core/sql/connection.h"
#include "core/sql/statements/row_read.h"
#include "core/sql/statements/topics.h"

namespace korvel::topics {

// Inputs of merge_backlog_stats, one row per (topic, subscription_name) group of the jobs and
// dead-letter tables.
struct SubscriptionStatusCount {
  std::string topic;
  std::string subscription_name;
  JobStatus status = JobStatus::Pending;
  int64_t count = 0;
};
struct SubscriptionOldestPending {
  std::string topic;
  std::string subscription_name;
  std::optional<int64_t> min_created_at;
};
struct SubscriptionDeadCount {
  std::string topic;
  std::string subscription_name;
  int64_t count = 0;
};

// One entry per subscription, in no defined order, starting from zero counts and no age. A
// Running count sets `running`, a Pending count `pending` (other statuses are ignored);
// `oldest_pending_age_ms` is now (read once) minus the oldest pending creation time, at least 0;
// `dead` is the dead-letter count. Rows of pairs that are not a subscription are ignored.
std::vector<BacklogEntry> merge_backlog_stats(const std::vector<Subscription>& subscriptions,
                                              const std::vector<SubscriptionStatusCount>& status_counts,
                                              const std::vector<SubscriptionOldestPending>& oldest_pending,
                                              const std::vector<SubscriptionDeadCount>& dead_counts);

}  // namespace korvel::topics

namespace korvel::sql_common {

inline constexpr int64_t kEphemeralSubscriptionGraceMs = 60000;

// ---- Declared topics ----------------------------------------------------------------------------

// Declares (or re-declares) a log topic. A re-declaration replaces the retention (absent clears
// it) and keeps the first created_at. Refused before any checkout with CoreError::config:
// `only "log" topics are declarable, got Fanout` for a fanout mode, "topic retention_ms must be
// non-negative" for a negative retention.
Status declare_topic(const sql::SqlPool& pool, const std::string& name, TopicMode mode,
                     std::optional<int64_t> retention_ms);
Result<std::optional<topics::DeclaredTopic>> get_declared_topic(const sql::SqlPool& pool, const std::string& name);
// Every declared topic, in the database's order.
Result<std::vector<topics::DeclaredTopic>> list_declared_topics(const sql::SqlPool& pool);

// Appends one message to `topic`'s log under a fresh time-ordered id, created now. The topic
// need not be declared or subscribed. The id is above the topic's last id and the cursors of its
// log subscriptions that have the id form below the id space's last millisecond, as read inside
// the inserting write (under SQLite's write lock; under the topic's advisory lock on PostgreSQL,
// so appends to one topic take turns), so ids grow in the order the appends commit and a cursor
// reader never finds a message committed behind its cursor. A cursor moved past every id the
// topic can make bounds nothing: only its own reader passes the later messages. The count never
// wraps round: with no id left after the floor the append fails.
Result<topics::TopicMessage> append_topic_message(const sql::SqlPool& pool, const std::string& topic, Bytes payload,
                                                  std::optional<std::string> metadata,
                                                  std::optional<std::string> notes,
                                                  std::optional<int64_t> expires_at);

// ---- Subscriptions ------------------------------------------------------------------------------

// Inserts the subscription, or replaces task_name, queue, durable, owner_worker_id, priority,
// max_retries, timeout_ms and mode of the stored one of the same (topic, subscription_name) with
// exactly the values given (absent ones become NULL). `active`, `created_at` and `cursor` of a
// stored subscription are kept (a paused one stays paused); `cursor` of `values` is ignored.
Status register_subscription(const sql::SqlPool& pool, const topics::Subscription& values);
// Whether a subscription was deleted. Its delivery rows stay until their messages are purged.
Result<bool> unsubscribe(const sql::SqlPool& pool, const std::string& topic, const std::string& subscription_name);
// Pauses (false) or resumes (true); whether a subscription was found.
Result<bool> set_subscription_active(const sql::SqlPool& pool, const std::string& topic,
                                     const std::string& subscription_name, bool active);
// Every subscription of every topic, active or paused, in the database's order.
Result<std::vector<topics::Subscription>> list_subscriptions(const sql::SqlPool& pool);
// The topic's active subscriptions, created_at ascending, then name ascending (bytewise): the
// order in which a publish fans out.
Result<std::vector<topics::Subscription>> topic_subscriptions(const sql::SqlPool& pool, const std::string& topic);

// Deletes the ephemeral subscriptions (durable false) whose owner is not among `live_workers`
// and that were created more than kEphemeralSubscriptionGraceMs before now; the number deleted.
// Durable subscriptions and subscriptions without an owner are never swept. Safe to run from
// several processes at once.
Result<int64_t> reap_ephemeral_subscriptions(const sql::SqlPool& pool, const std::vector<std::string>& live_workers);

// One backlog entry per subscription (merge_backlog_stats over four reads, in every namespace).
Result<std::vector<topics::BacklogEntry>> topic_backlog_stats(const sql::SqlPool& pool);

// ---- Publishing ---------------------------------------------------------------------------------

// The topic-log half of a publish, given the topic's active subscriptions: when one of them is a
// "log" subscription the message is appended with the request's expires_at; otherwise, when the
// topic is declared as a log topic, with the request's expires_at, else now + the topic's
// retention_ms when it has one, else no expiry; otherwise nothing is appended. Returns the
// appended message, if any.
Result<std::optional<topics::TopicMessage>> publish_to_log(const sql::SqlPool& pool, const TopicPublishRequest& request,
                                                           const std::vector<topics::Subscription>& active);

struct Published {
  // One per active fanout subscription, in fan-out order; with an idempotency key, the job
  // already holding a subscription's unique key stands in for a new one.
  std::vector<Job> jobs;
  std::optional<topics::TopicMessage> message;
};

// The whole publishing step on this database: topic_subscriptions, publish_to_log, then one
// enqueue_batch (enqueue_unique_batch with an idempotency key) of the fan-out requests, all or
// none of them. It applies no namespace admission and wakes no scheduler; a caller that needs
// those runs the three parts itself and enqueues through the quota gate. A failure after the
// append leaves the appended message in place.
Result<Published> publish(const sql::SqlPool& pool, const TopicPublishRequest& request);

// ---- Row readers, shared with the log operations ---------------------------------------------

// A row of sql::topic_subscription_columns().
Result<topics::Subscription> read_subscription(const sql::Row& row);
// A row of sql::topic_message_columns().
Result<topics::TopicMessage> read_topic_message(const sql::Row& row);

}  // namespace korvel::sql_common
