/*
 * Turns a cron expression and an instant in milliseconds into the next fire time. Both public
 * functions end in the same helper, which parses the expression, brings the instant into the
 * calendar's range and runs the schedule's search. They differ in the zone pointer: null for UTC,
 * or the zone looked up by name.
 */
#include "core/periodic/next_run.h"

#include <chrono>
#include <exception>
#include <string>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/periodic/cron.h"

namespace korvel::periodic {
namespace {

using Millis = std::chrono::milliseconds;

date::sys_time<Millis> after_time(int64_t after_ms) {
  static const int64_t kFirst =
      date::sys_time<Millis>{date::sys_days{date::year::min() / date::January / 1}}.time_since_epoch().count();
  static const int64_t kLast =
      date::sys_time<Millis>{date::sys_days{date::year::max() / date::December / 31} + date::days{1}}
          .time_since_epoch()
          .count() -
      1;
  // Both bounds are inclusive, the last being one millisecond before the day after the calendar's
  // final date. INT64_MAX, for example, becomes the current time.
  if (after_ms < kFirst || after_ms > kLast) after_ms = clock::now_ms();
  return date::sys_time<Millis>{Millis{after_ms}};
}

Result<int64_t> next_run(std::string_view expr, int64_t after_ms, const date::time_zone* zone) {
  KORVEL_ASSIGN_OR_RETURN(const CronSchedule schedule, CronSchedule::parse(expr));
  std::optional<date::sys_seconds> next = schedule.next_after(after_time(after_ms), zone);
  if (!next) return CoreError::config(fmt::format("no next run time for '{}'", expr));
  return int64_t{next->time_since_epoch().count()} * 1000;
}

}  // namespace

Result<int64_t> next_run_utc(std::string_view expr, int64_t after_ms) { return next_run(expr, after_ms, nullptr); }

Result<int64_t> next_run_in_timezone(std::string_view expr, int64_t after_ms, std::string_view zone) {
  const date::time_zone* tz = nullptr;
  // An unknown name makes locate_zone throw; catching it here turns that into a Result error.
  try {
    tz = date::locate_zone(std::string(zone));
  } catch (const std::exception&) {
    return CoreError::config(fmt::format("invalid timezone '{}'", zone));
  }
  return next_run(expr, after_ms, tz);
}

}  // namespace korvel::periodic
