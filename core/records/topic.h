#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

enum class TopicMode : uint8_t { Fanout, Log };
std::string_view topic_mode_text(TopicMode m);
std::optional<TopicMode> topic_mode_from_text(std::string_view s);

// A declared topic (Redis document).
struct TopicEntry {
  std::string mode;  // a TopicMode text; the topic is a log topic exactly when this is "log"
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;

  bool operator==(const TopicEntry&) const = default;
};

// One subscription of a topic (Redis document).
struct SubEntry {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = true;
  bool durable = true;
  std::optional<std::string> owner_worker_id;
  int64_t created_at = 0;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::string mode = "fanout";
  std::optional<std::string> cursor;

  bool operator==(const SubEntry&) const = default;
};

}  // namespace korvel
