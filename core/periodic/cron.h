// Cron expressions: the parser and the next-fire search of periodic tasks.
//
// Syntax. An expression is one of the macros below or 5, 6 or 7 fields separated by blanks:
//
//   5 fields:  minute hour day-of-month month day-of-week            (second is 0, any year)
//   6 fields:  second minute hour day-of-month month day-of-week     (any year)
//   7 fields:  second minute hour day-of-month month day-of-week year
//
//   field          values
//   second         0-59
//   minute         0-59
//   hour           0-23
//   day-of-month   1-31, or '?'
//   month          1-12 or JAN-DEC
//   day-of-week    0-7 or SUN-SAT (0 and 7 are both Sunday), or '?'
//   year           1970-2999
//
// Each field is a comma-separated list of items; an item is '*' (every value), a value, a range
// a-b (a <= b, both ends included), or one of those followed by /n (every n-th value from the
// start: "*/15", "10-50/20", and "5/10" meaning from 5 to the field's largest value). '?' stands
// alone and means the same as '*'. Names are three letters, in any letter case, and may be used
// wherever a number may (MON-FRI, JAN/3). Macros, in any letter case: @yearly and @annually
// (0 0 1 1 *), @monthly (0 0 1 * *), @weekly (0 0 * * 0), @daily and @midnight (0 0 * * *),
// @hourly (0 * * * *).
//
// Day-of-month and day-of-week combine as in Vixie cron: when both are restricted (neither is
// written starting with '*' nor as '?'), a day fires when either matches; otherwise a day fires
// when both match.
//
// Time zones. The fields are read in the civil (wall-clock) time of a zone. A wall-clock time
// that a spring-forward gap skips fires at the instant the gap ends (a daily 02:30 job runs at
// 03:00 on that day instead of being lost); several skipped times that match fire only once there.
// A wall-clock time that a fall-back overlap repeats fires once, at its first occurrence (so a
// schedule such as every 15 minutes does not fire during the repeated hour's second pass).
// Offsets come from the system's time-zone files as the date library reads them; it applies no
// transitions after those the files list (for most zones, none after 2037).
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "core/error/core_error.h"

namespace korvel::periodic {

inline constexpr int kCronMinYear = 1970;
inline constexpr int kCronMaxYear = 2999;

// A parsed cron expression. Immutable and cheap to copy; safe to share between threads.
class CronSchedule {
 public:
  // Parses `text`. Failure: CoreError::config with "invalid cron expression '<text>': <reason>",
  // where the reason names the field and the offending text.
  static Result<CronSchedule> parse(std::string_view text);

  // The first fire instant strictly after `after`, with the fields read in the civil time of
  // `zone` (UTC when null). `after` lies within the date library's calendar (years -32767 to
  // 32767). Absent when nothing fires within 400 years of `after` (the Gregorian
  // calendar repeats after that), after the last year of the year field, or beyond the date
  // library's calendar.
  std::optional<date::sys_seconds> next_after(date::sys_time<std::chrono::milliseconds> after,
                                              const date::time_zone* zone) const;

 private:
  struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
  };

  CronSchedule() = default;
  bool day_matches(const date::year_month_day& ymd) const;
  // The first civil time at or after `from` that matches, searching up to year `last_year`.
  std::optional<date::local_seconds> next_match(const Civil& from, int last_year) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // bit 0 unused
  std::bitset<13> months_;         // bit 0 unused
  std::bitset<7> days_of_week_;    // 0 = Sunday
  std::bitset<kCronMaxYear - kCronMinYear + 1> years_;
  bool any_year_ = true;
  bool dom_restricted_ = false;
  bool dow_restricted_ = false;
};

}  // namespace korvel::periodic
