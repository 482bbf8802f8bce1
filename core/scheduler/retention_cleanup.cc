/*
 * Runs one cleanup pass for the scheduler's namespace. It first takes or extends the election lock
 * and stops if another owner holds it, then turns the effective windows into cutoff times, runs
 * the purges one after another and finally trims to the row quotas. The purges and trims go
 * through purge_step, which turns a failure into a warning and a count of 0, so the remaining
 * steps still run and the counts can be summed for the closing log line. The formatting functions
 * are pure and serve the notice that retention applies by default.
 */
#include "core/scheduler/retention_cleanup.h"

#include <array>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "core/clock/saturating.h"
#include "core/log/log.h"
#include "core/quota/setting_key.h"
#include "core/records/quota.h"
#include "core/retention/windows.h"
#include "core/storage/storage.h"
#include "core/storage/scheduler_ops.h"

namespace korvel::scheduler {
namespace {

constexpr std::string_view kTarget = kMaintenanceLogTarget;
// The most topic messages one cleanup run deletes; the rest go in later runs.
constexpr int64_t kTopicPurgeLimit = 10000;

struct Unit {
  int64_t ms;
  const char* suffix;
};
// Ordered from largest to smallest, because format_retention_window takes the first unit that
// divides the window exactly.
constexpr std::array<Unit, 4> kUnits = {{{86400000, "d"}, {3600000, "h"}, {60000, "m"}, {1000, "s"}}};

// Days since 1970-01-01 to (year, month, day) in the proleptic Gregorian calendar.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01, so that a leap day falls at the end of its counted year and month
  // lengths follow one formula. For z = 0 this gives era 4, day 135080 of the era, year 369 of the
  // era and day 306 of that year, which comes out as 1970-01-01.
  z += 719468;
  // Division in C++ truncates toward zero, so negative days are moved down first; this keeps the
  // day of the era within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February are counted with the year that began the March before, so they need one
  // more.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Rounds toward minus infinity, so times before 1970 land in the right second and day:
// floor_div(-1, 1000) is -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

std::string label_of(const std::optional<std::string>& ns) { return ns.value_or("default"); }

// Runs one purge or trim step: its count, or 0 after a warning naming the step. Once the worker's
// drain began no step starts (each could wait out a storage time-out and hold up the exit).
int64_t purge_step(SchedulerState& state, std::string_view name, const std::function<Result<int64_t>()>& step) {
  if (state.shutdown_probe.armed()) return 0;
  Result<int64_t> n = step();
  if (!state.shutdown_probe.failed(n)) return *n;
  KORVEL_LOG_WARN(kTarget, "{} failed: {}", name, n.error().to_string());
  return 0;
}

// The row-limit trims of the scheduler's own namespace quota; the rows removed.
int64_t trim_to_quota(SchedulerState& state) {
  // The listing is not limited to one namespace, so the loop picks out the keys that parse as a
  // quota scope of this scheduler's own.
  Result<std::unordered_map<std::string, std::string>> settings = storage::list_settings(state.storage);
  if (state.shutdown_probe.failed(settings)) {
    KORVEL_LOG_WARN(kTarget, "listing namespace quotas failed: {}", settings.error().to_string());
    return 0;
  }
  int64_t trimmed = 0;
  for (const auto& [key, value] : *settings) {
    const std::optional<quota::QuotaScope> scope = quota::parse_setting_key(key);
    // Both sides are optionals: an absent namespace matches only an absent one, not an empty text.
    if (!scope || scope->ns != state.ns) continue;
    Result<NamespaceQuota> quota = records::parse_namespace_quota(value);
    if (!quota.ok()) {
      KORVEL_LOG_WARN(kTarget, "namespace {}: skipping row quotas, {}", label_of(scope->ns), quota.error().to_string());
      // An unreadable quota skips only its own entry.
      continue;
    }
    if (quota->max_archived_rows) {
      trimmed += purge_step(state, "trim_archived_over", [&] {
        return storage::trim_archived_over(state.storage, scope->ns, *quota->max_archived_rows);
      });
    }
    if (quota->max_dead_rows) {
      trimmed += purge_step(state, "trim_dead_over", [&]() -> Result<int64_t> {
        KORVEL_ASSIGN_OR_RETURN(const uint64_t n, storage::trim_dead_over(state.storage, scope->ns, *quota->max_dead_rows));
        return static_cast<int64_t>(n);
      });
    }
  }
  return trimmed;
}

}  // namespace

// The byte length keeps the end of the namespace unambiguous, and an empty namespace
// ("korvel:retention:ns:0:") stays distinct from an absent one.
std::string retention_lock_name(const std::optional<std::string>& ns) {
  if (!ns) return "korvel:retention";
  return fmt::format("korvel:retention:ns:{}:{}", ns->size(), *ns);
}

// Only exact multiples use a unit, so nothing is rounded: 129600000 is not whole days and gives
// "36h", while 1500 fits no unit and gives "1500ms". A window of 0 divides by the first unit and
// gives "0d".
std::string format_retention_window(int64_t window_ms) {
  for (const Unit& u : kUnits) {
    if (window_ms % u.ms == 0) return fmt::format("{}{}", window_ms / u.ms, u.suffix);
  }
  return fmt::format("{}ms", window_ms);
}

// Splits the time by flooring, so the time of day is never negative. For -1 the second is -1, the
// milliseconds 999, the day -1 and the second of the day 86399, giving
// "1969-12-31T23:59:59.999+00:00".
std::string format_retention_cutoff(int64_t at_ms) {
  const int64_t seconds = floor_div(at_ms, 1000);
  // The remainder, taken without multiplying back (seconds * 1000 overflows near the 64-bit minimum).
  const int64_t millis = (at_ms % 1000 + 1000) % 1000;
  const int64_t days = floor_div(seconds, 86400);
  const int64_t second_of_day = seconds - days * 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  if (year < 0 || year > 9999) return fmt::format("{}ms", at_ms);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, second_of_day / 3600,
                                second_of_day / 60 % 60, second_of_day % 60);
  if (millis != 0) out += fmt::format(".{:03}", millis);
  return out + "+00:00";
}

std::string retention_default_notice(std::string_view label, const RetentionConfig& windows, int64_t now_ms) {
  std::string text = fmt::format(
      "retention is ON by default for namespace '{}': history is auto-deleted on the recommended windows below. "
      "Set explicit windows, or pass an empty retention config to disable.",
      label);
  const std::pair<const char*, const std::optional<int64_t>*> lines[] = {
      {"archived_jobs", &windows.archived_jobs_ttl_ms}, {"dead_letter", &windows.dead_letter_ttl_ms},
      {"task_metrics", &windows.task_metrics_ttl_ms},   {"job_errors", &windows.job_errors_ttl_ms},
      {"task_logs", &windows.task_logs_ttl_ms},
  };
  // Tables without a window are left out, since nothing is deleted from them by age.
  for (const auto& [table, window] : lines) {
    if (!*window) continue;
    text += fmt::format("\n  {}: delete after {} (cutoff {})", table, format_retention_window(**window),
                        format_retention_cutoff(saturating_sub(now_ms, **window)));
  }
  return text;
}

void run_retention_cleanup(SchedulerState& state) {
  // Extending and acquiring are one call, so the current holder keeps its lock from run to run and
  // another owner can win once the lock has lapsed.
  Result<bool> held = storage::extend_or_acquire_lock(state.storage, retention_lock_name(state.ns), state.claim_owner,
                                                      kRetentionLockTtlMs);
  if (state.shutdown_probe.failed(held)) {
    KORVEL_LOG_WARN(kTarget, "retention election failed: {}", held.error().to_string());
    return;
  }
  if (!*held) return;

  // One clock reading serves the report, the notice and all cutoffs, so the times printed are the
  // ones purged by.
  const int64_t now = state.clock->wall_ms();
  const SchedulerConfig& config = state.config;
  const EffectiveRetention report =
      retention::effective_retention(config.retention, config.result_ttl_ms, state.ns, now);
  const RetentionConfig& w = report.windows;
  // The flag is exchanged only when the windows are defaults, so a run with explicit windows does
  // not use up the notice.
  if (report.defaulted && !state.retention_notice_given.exchange(true)) {
    KORVEL_LOG_WARN(kTarget, "{}", retention_default_notice(report.ns, w, now));
  }
  // A failed publication is only logged; the purges below do not depend on it.
  Status published = storage::effective_retention_report(state.storage, state.ns, report);
  if (state.shutdown_probe.failed(published)) {
    KORVEL_LOG_WARN(kTarget, "publishing the retention windows failed: {}", published.error().to_string());
  }

  const storage::Storage& st = state.storage;
  const std::optional<std::string>& ns = state.ns;
  // No window means no cutoff, which is different from a window of 0, whose cutoff is now.
  auto cutoff = [now](const std::optional<int64_t>& window) -> std::optional<int64_t> {
    if (!window) return std::nullopt;
    return saturating_sub(now, *window);
  };
  const std::optional<int64_t> archived = cutoff(w.archived_jobs_ttl_ms);
  const std::optional<int64_t> dead = cutoff(w.dead_letter_ttl_ms);
  const std::optional<int64_t> errors = cutoff(w.job_errors_ttl_ms);
  const std::optional<int64_t> metrics = cutoff(w.task_metrics_ttl_ms);
  const std::optional<int64_t> logs = cutoff(w.task_logs_ttl_ms);

  // This step and the next run even without a window: they take the optional cutoff as it is,
  // together with the current time. The three after them need a real cutoff and are skipped
  // without one.
  const int64_t n_completed = purge_step(
      state, "purge_completed_with_ttl", [&] { return storage::purge_completed_with_ttl_in(st, ns, archived, now); });
  const int64_t n_dead =
      purge_step(state, "purge_dead_with_ttl", [&] { return storage::purge_dead_with_ttl_in(st, ns, dead, now); });
  const int64_t n_errors =
      errors ? purge_step(state, "purge_job_errors", [&] { return storage::purge_job_errors_in(st, ns, *errors); }) : 0;
  const int64_t n_metrics =
      metrics ? purge_step(state, "purge_metrics", [&] { return storage::purge_metrics_in(st, ns, *metrics); }) : 0;
  const int64_t n_logs =
      logs ? purge_step(state, "purge_task_logs", [&] { return storage::purge_task_logs_in(st, ns, *logs); }) : 0;
  // Takes no namespace and no window, unlike the steps before it, and is bounded by
  // kTopicPurgeLimit.
  const int64_t n_topics =
      purge_step(state, "purge_topic_messages",
                 [&] { return storage::purge_topic_messages(st, now, kTopicPurgeLimit); });
  // Comes after the purges by age, so the row limits apply to what those left behind.
  const int64_t n_quota = trim_to_quota(state);

  // Failed and skipped steps count as 0, so a run that removed nothing logs no summary.
  if (n_completed + n_dead + n_errors + n_metrics + n_logs + n_topics + n_quota > 0) {
    KORVEL_LOG_INFO(kTarget,
                    "auto-cleanup: purged {} completed, {} dead, {} errors, {} metrics, {} logs, {} topic messages, "
                    "{} over namespace row quotas",
                    n_completed, n_dead, n_errors, n_metrics, n_logs, n_topics, n_quota);
  }
}

}  // namespace korvel::scheduler
