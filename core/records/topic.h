#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel {

enum class TopicMode : uint8_t { Fanout, Log };
// "fanout" or "log".
std::string_view topic_mode_text(TopicMode m);
// The exact texts only.
std::optional<TopicMode> topic_mode_from_text(std::string_view s);

// A declared topic (Redis document).
struct TopicEntry {
  std::string mode;  // a TopicMode text; the topic is a log topic exactly when this is "log"
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;

  // Appends the document to `out`: "mode", "retention_ms" (null when absent), "created_at".
  // Cannot fail.
  void write_json(std::string& out) const;
  // Reads one document (object form, or an array of exactly three values); "retention_ms" may be
  // missing. Fails with CoreError::Json.
  static Result<TopicEntry> read_json(std::string_view document);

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

  // Appends the document to `out`: the thirteen keys in field order, absent values as null.
  // Cannot fail.
  void write_json(std::string& out) const;
  // Reads one document (object form, or an array of exactly thirteen values). Required: topic,
  // subscription_name, task_name, queue, active, durable, created_at; a missing "mode" reads as
  // "fanout" (null is refused); the other keys may be missing. Fails with CoreError::Json.
  static Result<SubEntry> read_json(std::string_view document);

  bool operator==(const SubEntry&) const = default;
};

namespace records {

// Acknowledges the log position `position` (a stream entry id: decimal milliseconds, '-', decimal
// sequence number) on a subscription. The cursor moves only on a "log" subscription and only
// forward: to a position after the stored one, comparing the milliseconds first and the sequence
// second as unsigned 64-bit numbers; a subscription without a cursor (or with one that is not a
// position) takes any position. A `position` that is not a stream entry id changes nothing.
// Returns whether the cursor changed.
bool advance_sub_cursor(SubEntry& sub, std::string_view position);

}  // namespace records

}  // namespace korvel
