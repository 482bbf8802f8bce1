#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// One line of a job's error history: one failed execution.
struct JobError {
  std::string id;
  std::string job_id;
  int32_t attempt = 0;
  std::string error;
  int64_t failed_at = 0;

  bool operator==(const JobError&) const = default;
};

}  // namespace korvel
