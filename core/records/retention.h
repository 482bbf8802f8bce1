#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// The five retention windows in milliseconds; an absent window is not purged by age.
struct RetentionConfig {
  std::optional<int64_t> archived_jobs_ttl_ms;
  std::optional<int64_t> dead_letter_ttl_ms;
  std::optional<int64_t> task_logs_ttl_ms;
  std::optional<int64_t> task_metrics_ttl_ms;
  std::optional<int64_t> job_errors_ttl_ms;

  bool operator==(const RetentionConfig&) const = default;
};

// The retention the elected cleaner of one namespace enforces, as it publishes it.
struct EffectiveRetention {
  bool enabled = false;
  bool defaulted = false;
  std::string ns;  // "namespace"; "default" for a queue without one
  int64_t reported_at = 0;
  RetentionConfig windows;

  bool operator==(const EffectiveRetention&) const = default;
};

}  // namespace korvel
