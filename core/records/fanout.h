// Topic fan-out: the job request of one subscription's delivery of a published message, and the
// routing members ("topic", "subscription") that such a job carries in its notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/bytes.h"
#include "core/records/job.h"
#include "core/records/topic_records.h"

namespace korvel {

// One publish, with the publishing queue's defaults and namespace filled in.
struct TopicPublishRequest {
  std::string topic;
  Bytes payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  int64_t scheduled_at = 0;
  std::optional<std::string> ns;  // "namespace"
  int64_t default_timeout_ms = 0;
  int32_t default_priority = 0;
  int32_t default_max_retries = 0;
};

// What a fan-out needs of one active subscription.
struct FanoutSubscription {
  std::string name;
  std::string task_name;
  std::string queue;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
};

}  // namespace korvel

namespace korvel::records {

// The (topic, subscription) a job was delivered for: present only when the notes are a JSON
// object whose members "topic" and "subscription" are both strings. Never fails.
std::optional<std::pair<std::string, std::string>> notes_topic_subscription(
    const std::optional<std::string>& notes);

// The enqueue request of one subscription's delivery. Priority, retries and timeout come from
// the request's override, else the subscription, else the request's default. With an
// idempotency key the unique key is key "::" len(topic) ":" len(subscription) ":" topic
// subscription (byte lengths in decimal). The notes are the request's notes object (an empty
// object when absent or not a JSON object) with "topic" and "subscription" set, written compact
// with members in ascending byte order of their names. Never fails.
NewJob fanout_job(const TopicPublishRequest& request, const FanoutSubscription& subscription);

// One fanout_job per "fanout" subscription of `active` (log subscriptions get none), in its order:
// the jobs of one publish. Never fails.
std::vector<NewJob> fanout_jobs(const TopicPublishRequest& request, const std::vector<topics::Subscription>& active);

// The text before and after the first '|'; absent when the text has none.
std::optional<std::pair<std::string, std::string>> split_at_pipe(std::string_view text);

}  // namespace korvel::records

namespace korvel::redis_backend {

// Each text that holds a '|', split at its first '|', in list order; the others are skipped.
std::vector<std::pair<std::string, std::string>> split_pipe_pairs(const std::vector<std::string>& texts);

}  // namespace korvel::redis_backend
