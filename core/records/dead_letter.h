#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/bytes.h"

namespace korvel {

// A job that left the live queue for good and waits in the dead-letter list.
struct DeadJobEntry {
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
  bool shed = false;
  std::optional<std::string> origin_job_id;
  std::optional<std::string> job_metadata;
  std::optional<std::string> enqueued_by;

  bool operator==(const DeadJobEntry&) const = default;
};

}  // namespace korvel
