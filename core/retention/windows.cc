/*
 * Turns a queue's retention settings into the windows in force, and those into a report or into
 * cutoff times. An absent window means "off" throughout: negative settings become absent once,
 * while the windows are chosen, so the later steps test for presence and not for sign. The
 * functions share no state, and the caller passes in the clock reading.
 */
#include "core/retention/windows.h"

#include <limits>

namespace korvel::retention {
namespace {

// Zero stays a window that is on: its cutoff is `now` itself.
std::optional<int64_t> kept(std::optional<int64_t> window) {
  if (window && *window < 0) return std::nullopt;
  return window;
}

}  // namespace

RetentionConfig effective_windows(const std::optional<RetentionConfig>& explicit_config,
                                  std::optional<int64_t> single_window) {
  // An explicit configuration is taken whole: a field it leaves absent is off, and falls back
  // neither to the single window nor to the default.
  if (explicit_config) {
    return RetentionConfig{kept(explicit_config->archived_jobs_ttl_ms), kept(explicit_config->dead_letter_ttl_ms),
                           kept(explicit_config->task_logs_ttl_ms), kept(explicit_config->task_metrics_ttl_ms),
                           kept(explicit_config->job_errors_ttl_ms)};
  }
  if (!single_window) {
    return RetentionConfig{kDefaultArchivedJobsTtlMs, kDefaultDeadLetterTtlMs, kDefaultTaskLogsTtlMs,
                           kDefaultTaskMetricsTtlMs, kDefaultJobErrorsTtlMs};
  }
  const std::optional<int64_t> w = kept(single_window);
  return RetentionConfig{w, w, w, w, w};
}

EffectiveRetention effective_retention(const std::optional<RetentionConfig>& explicit_config,
                                       std::optional<int64_t> single_window, const std::optional<std::string>& ns,
                                       int64_t reported_at) {
  EffectiveRetention r;
  r.windows = effective_windows(explicit_config, single_window);
  const RetentionConfig& w = r.windows;
  // Tests presence, not value, so a window of 0 counts as enabled.
  r.enabled = w.archived_jobs_ttl_ms || w.dead_letter_ttl_ms || w.task_logs_ttl_ms || w.task_metrics_ttl_ms ||
              w.job_errors_ttl_ms;
  // Looks at the inputs: a single window of -1 turns everything off, yet is not `defaulted`.
  r.defaulted = !explicit_config && !single_window;
  r.ns = ns.value_or("default");
  r.reported_at = reported_at;
  return r;
}

std::string effective_retention_key(const std::optional<std::string>& ns) {
  return "retention:effective:" + ns.value_or("default");
}

namespace {

std::optional<int64_t> cutoff_of(std::optional<int64_t> window, int64_t now) {
  if (!window) return std::nullopt;
  int64_t cutoff = 0;
  // The builtin returns true on overflow. With now 1000 and a window of 300 the cutoff is 700.
  if (!__builtin_sub_overflow(now, *window, &cutoff)) return cutoff;
  // Subtracting a positive window can only overflow downwards, a negative one only upwards.
  return *window > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

RetentionCutoffs retention_cutoffs(const RetentionConfig& windows, int64_t now) {
  return RetentionCutoffs{cutoff_of(windows.archived_jobs_ttl_ms, now), cutoff_of(windows.dead_letter_ttl_ms, now),
                          cutoff_of(windows.task_logs_ttl_ms, now), cutoff_of(windows.task_metrics_ttl_ms, now),
                          cutoff_of(windows.job_errors_ttl_ms, now)};
}

}  // namespace korvel::retention
