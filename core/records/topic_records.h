// The topic records every backend exchanges: declared topics, log messages, subscriptions and the
// statistics of their backlogs and log positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/bytes.h"

namespace korvel::topics {

// A declared topic. Only "log" topics can be declared, so `log` is false only for a record some
// other writer stored with another mode.
struct DeclaredTopic {
  std::string name;
  bool log = true;
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;

  bool operator==(const DeclaredTopic&) const = default;
};

// One stored message of a topic's log. Ids are time-ordered UUID texts: id order is publish order.
struct TopicMessage {
  std::string id;
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int64_t created_at = 0;  // epoch ms
  std::optional<int64_t> expires_at;

  bool operator==(const TopicMessage&) const = default;
};

// A subscription as stored. `log` is true exactly for mode "log" (any other text is "fanout").
// `cursor` is the id of the last log message acknowledged by cursor, absent before the first.
struct Subscription {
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
  bool log = false;
  std::optional<std::string> cursor;

  bool operator==(const Subscription&) const = default;
};

// The work waiting for one subscription: its fan-out jobs by status and its dead letters.
struct BacklogEntry {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = true;
  bool durable = true;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t dead = 0;
  std::optional<int64_t> oldest_pending_age_ms;

  bool operator==(const BacklogEntry&) const = default;
};

// How far a log subscription lags behind its topic.
struct LogStats {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;
  int64_t lag = 0;  // messages after the cursor (every stored message without one)
  // now minus the creation time of the oldest message after the cursor, at least 0; absent when
  // there is none.
  std::optional<int64_t> oldest_unacked_age_ms;

  bool operator==(const LogStats&) const = default;
};

}  // namespace korvel::topics
