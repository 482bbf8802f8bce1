#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel {

// One line of a job's error history: one failed execution.
struct JobError {
  std::string id;
  std::string job_id;
  int32_t attempt = 0;
  std::string error;
  int64_t failed_at = 0;

  // The Redis document: the five keys in field order. Cannot fail.
  std::string write_json() const;
  // Reads one document (object or array form); all five keys are required. Fails with
  // CoreError::Json.
  static Result<JobError> read_json(std::string_view document);

  bool operator==(const JobError&) const = default;
};

}  // namespace korvel
