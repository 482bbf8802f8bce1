#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel {

// The five retention windows in milliseconds; an absent window is not purged by age.
struct RetentionConfig {
  std::optional<int64_t> archived_jobs_ttl_ms;
  std::optional<int64_t> dead_letter_ttl_ms;
  std::optional<int64_t> task_logs_ttl_ms;
  std::optional<int64_t> task_metrics_ttl_ms;
  std::optional<int64_t> job_errors_ttl_ms;

  // The five keys in field order, an absent window as null. Cannot fail.
  std::string write_json() const;
  // Every key may be missing or null (absent); the array form needs all five positions. Fails
  // with CoreError::Json.
  static Result<RetentionConfig> read_json(std::string_view document);

  bool operator==(const RetentionConfig&) const = default;
};

// The retention the elected cleaner of one namespace enforces, as it publishes it.
struct EffectiveRetention {
  bool enabled = false;
  bool defaulted = false;
  std::string ns;  // "namespace"; "default" for a queue without one
  int64_t reported_at = 0;
  RetentionConfig windows;

  // The published report: the five keys in field order, `windows` as a nested object. Cannot
  // fail.
  std::string write_json() const;
  // All five keys are required. Fails with CoreError::Json.
  static Result<EffectiveRetention> read_json(std::string_view document);

  bool operator==(const EffectiveRetention&) const = default;
};

}  // namespace korvel
