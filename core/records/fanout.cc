/*
 * Turns one published message into enqueue requests, one per subscription that is not a log, and
 * reads the routing back out of a job's notes. fanout_jobs copies a subscription's fields into a
 * FanoutSubscription and passes it to fanout_job, which settles the overrides and has the notes
 * rebuilt with the two routing members. notes_topic_subscription recovers those members, while the
 * pipe helpers stand apart and split paired texts.
 */
#include "core/records/fanout.h"

#include <fmt/format.h>

#include "core/records/json_object_text.h"

namespace korvel::records {
namespace {

// Copies the bytes into the document's allocator, so the value does not depend on `s` staying
// alive.
rapidjson::Value string_value(std::string_view s, rapidjson::Document& doc) {
  return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), doc.GetAllocator());
}

std::string fanout_notes(const std::optional<std::string>& notes, std::string_view topic,
                         std::string_view subscription) {
  std::optional<rapidjson::Document> parsed;
  if (notes) parsed = parse_json_object(*notes);
  rapidjson::Document doc;
  if (parsed) {
    doc = std::move(*parsed);
  } else {
    doc.SetObject();
  }
  // The routing members win over the publisher's own: notes of {"topic":"x","k":1} keep "k" but
  // lose "x".
  set_member(doc, "topic", string_value(topic, doc));
  set_member(doc, "subscription", string_value(subscription, doc));
  return write_sorted_object(doc);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> notes_topic_subscription(
    const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  std::optional<rapidjson::Document> doc = parse_json_object(*notes);
  if (!doc) return std::nullopt;
  const rapidjson::Value* topic = last_member(*doc, "topic");
  const rapidjson::Value* subscription = last_member(*doc, "subscription");
  if (!topic || !topic->IsString() || !subscription || !subscription->IsString()) return std::nullopt;
  return std::pair{std::string(topic->GetString(), topic->GetStringLength()),
                   std::string(subscription->GetString(), subscription->GetStringLength())};
}

NewJob fanout_job(const TopicPublishRequest& request, const FanoutSubscription& subscription) {
  NewJob job;
  job.queue = subscription.queue;
  job.task_name = subscription.task_name;
  job.payload = request.payload;
  job.ns = request.ns;
  job.expires_at = request.expires_at;
  job.result_ttl_ms = request.result_ttl_ms;
  job.scheduled_at = request.scheduled_at;
  job.metadata = request.metadata;
  // The two lengths keep the joined names unambiguous: with key "k", topic "ab" and subscription
  // "c" give "k::2:1:abc", while "a" and "bc" give "k::1:2:abc". Without a key, unique_key stays
  // absent.
  if (request.idempotency_key) {
    job.unique_key = fmt::format("{}::{}:{}:{}{}", *request.idempotency_key, request.topic.size(),
                                 subscription.name.size(), request.topic, subscription.name);
  }
  // An explicit 0 still counts, since value_or tests presence and not the number: no override, a
  // subscription value of 0 and a default of 5 give 0.
  job.priority = request.priority.value_or(subscription.priority.value_or(request.default_priority));
  job.max_retries = request.max_retries.value_or(subscription.max_retries.value_or(request.default_max_retries));
  job.timeout_ms = request.timeout_ms.value_or(subscription.timeout_ms.value_or(request.default_timeout_ms));
  job.notes = fanout_notes(request.notes, request.topic, subscription.name);
  return job;
}

std::optional<std::pair<std::string, std::string>> split_at_pipe(std::string_view text) {
  // Later bars stay in the second part: "a|b|c" gives "a" and "b|c", and "a|" gives "a" and an
  // empty text.
  size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, bar)), std::string(text.substr(bar + 1))};
}

std::vector<NewJob> fanout_jobs(const TopicPublishRequest& request, const std::vector<topics::Subscription>& active) {
  std::vector<NewJob> out;
  for (const topics::Subscription& s : active) {
    if (s.log) continue;
    FanoutSubscription f;
    f.name = s.subscription_name;
    f.task_name = s.task_name;
    f.queue = s.queue;
    f.priority = s.priority;
    f.max_retries = s.max_retries;
    f.timeout_ms = s.timeout_ms;
    out.push_back(fanout_job(request, f));
  }
  return out;
}

}  // namespace korvel::records

namespace korvel::redis_backend {

std::vector<std::pair<std::string, std::string>> split_pipe_pairs(const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& text : texts) {
    if (auto pair = records::split_at_pipe(text)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

}  // namespace korvel::redis_backend
