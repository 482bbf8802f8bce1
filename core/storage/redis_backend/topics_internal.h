// What the topic operations on Redis share: their keys, the name check and the subscription
// document's reads and writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/topic.h"
#include "core/records/topic_records.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {

inline std::string stream_key(const redis::Store& b, const std::string& topic) { return key(b, {"topic", topic}); }
inline std::string markers_key(const redis::Store& b, const std::string& topic, const std::string& name) {
  return key(b, {"pmdeliv", topic, name});
}
std::string sub_key(const redis::Store& b, const std::string& topic, const std::string& name);
// "sub:<role>:<topic>:<name>": the subscription's "pending", "running" or "dead" job index set.
inline std::string job_set_key(const redis::Store& b, std::string_view role, const std::string& topic,
                               const std::string& name) {
  return key(b, {"sub", role, topic, name});
}

// `CoreError::Config` for a topic (or subscription) name holding ':' or '|'.
Status check_topic_names(std::string_view topic, std::optional<std::string_view> name);

topics::Subscription to_subscription(SubEntry s);
// The stored document of (topic, name); none when absent. One that cannot be read (not UTF-8 text,
// not a subscription document, a key of another type) fails as the unreadable record
// "topic subscription <topic>/<name>" (core/records/unreadable.h).
Result<std::optional<SubEntry>> read_sub(const redis::Store& b, redis::Connection& c, const std::string& topic,
                                         const std::string& name);
Status write_sub(const redis::Store& b, redis::Connection& c, const SubEntry& s);
// The stored documents of the pairs that have one, in pair order (one pipeline of GETs); one that
// cannot be read is passed over and logged.
Result<std::vector<SubEntry>> load_subscriptions(const redis::Store& b, redis::Connection& c,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvel::storage::redis_backend
