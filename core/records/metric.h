#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel {

// The measurement of one finished execution of a job.
struct MetricEntry {
  std::string id;
  std::string task_name;
  std::string job_id;
  int64_t wall_time_ns = 0;
  int64_t memory_bytes = 0;
  bool succeeded = false;
  int64_t recorded_at = 0;
  std::optional<std::string> ns;  // "namespace"

  // The Redis document: the eight keys in field order, null for an absent namespace. Cannot fail.
  std::string write_json() const;
  // Reads one document (object or array form); every key but `namespace` is required, and an
  // array of seven elements reads with the namespace absent. Fails with CoreError::Json.
  static Result<MetricEntry> read_json(std::string_view document);

  bool operator==(const MetricEntry&) const = default;
};

}  // namespace korvel
