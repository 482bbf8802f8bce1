// Every key, scan pattern and pub/sub channel of the Redis backend, built from the handle's prefix
// ("korvel:") and a list of parts joined by ':'. Parts are used byte for byte, never escaped.
//
// A namespace stands in a key as its segment: "-" for the default namespace, otherwise its length
// in bytes, ':', and the namespace ("7:tenant1"; "0:" for the empty one), so a namespace holding
// ':' cannot be confused with another key. Server-side scripts that rebuild a segment follow the
// same rule.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// The prefix, then the first part, then ':' and each further part. An empty last part leaves a
// trailing ':' (a prefix for a script to append an id to); a part "*" makes a scan pattern.
std::string key(const redis::Store& b, std::initializer_list<std::string_view> parts);

std::string namespace_segment(const std::optional<std::string>& ns);

// "queues:paused" for the default namespace, "queues:paused:<segment>" otherwise.
std::string paused_queues_key(const redis::Store& b, const std::optional<std::string>& ns);
// "notify:<segment>:<queue>".
std::string notify_channel(const redis::Store& b, const std::optional<std::string>& ns, std::string_view queue);
std::vector<std::string> notify_channels(const redis::Store& b, const std::optional<std::string>& ns,
                                         const std::vector<std::string>& queues);

// "<family>:<id>" for each id, in order.
std::vector<std::string> keys_for_ids(const redis::Store& b, std::string_view family,
                                      const std::vector<std::string>& ids);
inline std::vector<std::string> claim_settle_keys(const redis::Store& b, const std::vector<std::string>& ids) {
  return keys_for_ids(b, "claim_settle", ids);
}
inline std::vector<std::string> job_keys(const redis::Store& b, const std::vector<std::string>& ids) {
  return keys_for_ids(b, "job", ids);
}

}  // namespace korvel::storage::redis_backend
