#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"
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

  // The Redis document: the 20 keys in field order, null for absent values, `payload` as an array
  // of byte values, `metadata` and `job_metadata` as strings holding their text. Cannot fail.
  std::string write_json() const;
  // Reads one document (object or array form). Required: id, original_job_id, queue, task_name,
  // payload, retry_count, failed_at, priority, max_retries, timeout_ms. Missing `dlq_retry_count`
  // reads as 0 and `shed` as false; `notes`, `namespace`, `origin_job_id`, `job_metadata` and
  // `enqueued_by` default to absent, so an array of 15 elements still reads. Fails with
  // CoreError::Json.
  static Result<DeadJobEntry> read_json(std::string_view document);

  bool operator==(const DeadJobEntry&) const = default;
};

}  // namespace korvel
