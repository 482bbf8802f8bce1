// Topics on Redis: a topic's message log is the stream "topic:<topic>", declared topics are the
// fields of the hash "topics", and a subscription is the JSON document "sub:<topic>:<name>" with
// its members in "subs:all" and "subs:by_owner:<owner>" ("<topic>|<name>") and in
// "subs:by_topic:<topic>" (the name). A log subscription's lease markers are the hash
// "pmdeliv:<topic>:<name>" (message id to lease deadline, "0" after a nack, "acked"); its jobs'
// index sets are "sub:pending|running|dead:<topic>:<name>".
//
// Topic and subscription names holding ':' or '|' are refused with `CoreError::Config` before any
// write: they would collide with other keys and index members. A failing command is
// `CoreError::Redis`, a stored document that does not decode `CoreError::Json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/fanout.h"
#include "core/records/job.h"
#include "core/records/topic.h"
#include "core/records/topic_records.h"
#include "core/redis/pipeline.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// A stream entry id as (milliseconds, sequence): the text before the first '-' and the text after
// it, each an unsigned decimal with an optional leading '+'; a part that is empty, holds another
// character or overflows reads as 0, and an id without '-' has sequence 0. Never fails.
std::pair<uint64_t, uint64_t> parse_stream_id(std::string_view id);

// ---- Declared topics and the stream ----

Status declare_topic(const redis::Store& b, const std::string& name, TopicMode mode,
                     std::optional<int64_t> retention_ms);
Result<std::optional<topics::DeclaredTopic>> get_declared_topic(const redis::Store& b, const std::string& name);
Result<std::vector<topics::DeclaredTopic>> list_declared_topics(const redis::Store& b);
// XADD of the message, created now; the server picks the id.
Result<topics::TopicMessage> append_topic_message(const redis::Store& b, const std::string& topic, Bytes payload,
                                                  std::optional<std::string> metadata,
                                                  std::optional<std::string> notes,
                                                  std::optional<int64_t> expires_at);
// Appends the publish to the log when an active subscription reads it or the topic is declared.
Result<std::optional<topics::TopicMessage>> publish_to_log(const redis::Store& b, const TopicPublishRequest& request,
                                                           const std::vector<topics::Subscription>& active);

// ---- Subscriptions ----

Status register_subscription(const redis::Store& b, const topics::Subscription& values);
Result<bool> unsubscribe(const redis::Store& b, const std::string& topic, const std::string& name);
Result<bool> set_subscription_active(const redis::Store& b, const std::string& topic, const std::string& name,
                                     bool active);
// Every subscription, in the order of "subs:all"; members whose document is gone are skipped.
Result<std::vector<topics::Subscription>> list_subscriptions(const redis::Store& b);
// The topic's active subscriptions by created_at, then name (byte order).
Result<std::vector<topics::Subscription>> topic_subscriptions(const redis::Store& b, const std::string& topic);
// Deletes the non-durable subscriptions whose owner is not in `live_workers` and that were created
// more than 60 s ago; the number deleted.
Result<int64_t> reap_ephemeral_subscriptions(const redis::Store& b, const std::vector<std::string>& live_workers);
Result<std::vector<topics::BacklogEntry>> topic_backlog_stats(const redis::Store& b);

// ---- Reading the log ----

Result<std::vector<topics::TopicMessage>> read_topic_messages(const redis::Store& b, const std::string& topic,
                                                              const std::string& name, int64_t limit);
Result<bool> ack_topic_cursor(const redis::Store& b, const std::string& topic, const std::string& name,
                              const std::string& cursor);
// Leases, in one server-side script, up to `limit` messages that are neither acked nor leased
// past `now`, until now + visibility_ms (saturating).
Result<std::vector<topics::TopicMessage>> lease_topic_messages(const redis::Store& b, const std::string& topic,
                                                               const std::string& name, int64_t limit,
                                                               int64_t visibility_ms, int64_t now);
Result<bool> ack_message(const redis::Store& b, const std::string& topic, const std::string& name,
                         const std::string& message_id);
Result<bool> nack_message(const redis::Store& b, const std::string& topic, const std::string& name,
                          const std::string& message_id);
Result<std::vector<topics::LogStats>> topic_log_stats(const redis::Store& b);
// Removes the entries at or before the slowest cursor of every log-subscribed topic, then among
// the oldest `limit` entries those expired by `now` and those every log subscription acked (with
// their markers); the number removed. Topics without log subscriptions keep every entry.
Result<int64_t> purge_topic_messages(const redis::Store& b, int64_t now, int64_t limit);

// ---- Subscription job index sets ----

// Appends (replies ignored) the moves of a subscription job into the index set of `status`; adds
// nothing for a job that no subscription delivered.
void reindex_job(const redis::Store& b, redis::Pipeline& p, const Job& job, JobStatus status);
// The moves of every job in one pipeline of their own (no request when none is a subscription job);
// a failure is only logged.
void reindex_job_logged(const redis::Store& b, redis::Connection& c, const std::vector<Job>& jobs, JobStatus status);
// The pending index set of the subscription that delivered `job`; none for other jobs.
std::optional<std::string> subscription_pending_key(const redis::Store& b, const Job& job);
// Appends the removal of a dead-lettered subscription job from its dead set.
void forget_dead_job(const redis::Store& b, redis::Pipeline& p, const std::optional<std::string>& notes,
                     const std::string& job_id);

}  // namespace korvel::storage::redis_backend
