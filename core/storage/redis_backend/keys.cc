/*
 * Builds key and channel names as strings, without asking Redis anything: the other builders all
 * go through `key`, which puts the handle's prefix in front, and namespaces pass through
 * `namespace_segment` first.
 */
#include "core/storage/redis_backend/keys.h"

#include <fmt/format.h>

namespace korvel::storage::redis_backend {

std::string key(const redis::Store& b, std::initializer_list<std::string_view> parts) {
  std::string out = b.prefix;
  // The prefix brings its own separator, so only later parts get a ':': "korvel:" with {"job",
  // "a"} gives "korvel:job:a".
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back(':');
    out.append(p);
    first = false;
  }
  return out;
}

std::string namespace_segment(const std::optional<std::string>& ns) {
  if (!ns) return "-";
  // The length keeps a namespace named "-" ("1:-") apart from the default one ("-").
  return fmt::format("{}:{}", ns->size(), *ns);
}

std::string paused_queues_key(const redis::Store& b, const std::optional<std::string>& ns) {
  if (!ns) return key(b, {"queues", "paused"});
  return key(b, {"queues", "paused", namespace_segment(ns)});
}

std::string notify_channel(const redis::Store& b, const std::optional<std::string>& ns, std::string_view queue) {
  // The queue may hold ':' itself, since the segment before it shows where the namespace ends.
  return key(b, {"notify", namespace_segment(ns), queue});
}

std::vector<std::string> notify_channels(const redis::Store& b, const std::optional<std::string>& ns,
                                         const std::vector<std::string>& queues) {
  std::vector<std::string> out;
  out.reserve(queues.size());
  for (const std::string& q : queues) out.push_back(notify_channel(b, ns, q));
  return out;
}

std::vector<std::string> keys_for_ids(const redis::Store& b, std::string_view family,
                                      const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(key(b, {family, id}));
  return out;
}

}  // namespace korvel::storage::redis_backend
