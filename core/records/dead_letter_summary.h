#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/bytes.h"

namespace korvel {

// The listing form of a dead letter: what the dead-letter listings and the automatic-retry read
// return. The SQL backends leave `payload` empty; there is no shed flag, job_metadata or
// enqueued_by (see `DeadJobEntry` for the stored form).
struct DeadJobSummary {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::optional<std::string> error;
  int32_t retry_count = 0;
  int64_t failed_at = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t priority = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;  // "namespace"
  int32_t dlq_retry_count = 0;
  std::optional<std::string> origin_job_id;

  bool operator==(const DeadJobSummary&) const = default;
};

}  // namespace korvel
