// The retention windows a queue enforces, and the report its elected cleaner publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/retention.h"
#include "core/records/retention_counts.h"

namespace korvel::retention {

// Windows used when a queue sets neither an explicit configuration nor a single window.
inline constexpr int64_t kDefaultArchivedJobsTtlMs = 604800000;   // 7 days
inline constexpr int64_t kDefaultDeadLetterTtlMs = 2592000000;    // 30 days
inline constexpr int64_t kDefaultTaskLogsTtlMs = 259200000;       // 3 days
inline constexpr int64_t kDefaultTaskMetricsTtlMs = 604800000;    // 7 days
inline constexpr int64_t kDefaultJobErrorsTtlMs = 604800000;      // 7 days

// The five windows in force. An explicit configuration wins: each window it sets to 0 or more is
// kept, a negative or absent one is off. Else a single window applies to all five (a negative
// one turns all five off). Else the defaults. Pure.
RetentionConfig effective_windows(const std::optional<RetentionConfig>& explicit_config,
                                  std::optional<int64_t> single_window);

// The report of one namespace: the effective windows, `enabled` when one of them is on,
// `defaulted` when neither an explicit configuration nor a single window was given, and the
// namespace or "default".
EffectiveRetention effective_retention(const std::optional<RetentionConfig>& explicit_config,
                                       std::optional<int64_t> single_window, const std::optional<std::string>& ns,
                                       int64_t reported_at);

// The settings key of a namespace's report: "retention:effective:" and the namespace, or
// "default" without one.
std::string effective_retention_key(const std::optional<std::string>& ns);

// For each window in force, `now` minus the window (saturating at the 64-bit bounds). Pure.
RetentionCutoffs retention_cutoffs(const RetentionConfig& windows, int64_t now);

}  // namespace korvel::retention
