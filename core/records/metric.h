#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

  bool operator==(const MetricEntry&) const = default;
};

}  // namespace korvel
