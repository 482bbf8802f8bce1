/*
 * Checks cron parsing and next-run calculation through tables of cases. Readable timestamps become
 * epoch milliseconds, go into the UTC or the time-zone function, and the result is turned back
 * into wall-clock text with its offset, so a mismatch can be read directly. Parse cases compare
 * whole error messages instead, with a fixed word standing for success. The zone tests need a time
 * zone database that knows New York, Berlin and Tokyo.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <date/tz.h>

#include "core/periodic/cron.h"
#include "core/periodic/next_run.h"

namespace korvel::periodic {
namespace {

using Millis = std::chrono::milliseconds;

// "2024-03-10T01:59:00.500-0500", or with "Z" for UTC, as ms since the epoch.
int64_t ms_at(const std::string& text) {
  // The fixed part is read with %d, which is always decimal, so "08" and "09" work as months or
  // hours. %n stores how many characters were used and is not counted in the return value, which
  // is why six fields are expected for seven targets. The remainder after that index holds the
  // optional fraction and the offset.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, consumed = 0;
  int fields = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &consumed);
  EXPECT_EQ(fields, 6) << text;
  std::string rest = text.substr(static_cast<size_t>(consumed));
  int64_t millis = 0;
  // A fraction must have exactly three digits: ".500-0500" gives 500 and leaves "-0500". With ".5"
  // the next characters would be taken as part of the number and the offset would be cut short.
  if (!rest.empty() && rest[0] == '.') {
    millis = std::stoll(rest.substr(1, 3));
    rest = rest.substr(4);
  }
  int64_t offset_min = 0;
  if (rest != "Z") {
    EXPECT_EQ(rest.size(), 5u) << text;
    // The offset digits are read as one decimal number and then split: "-0500" gives 500, so 5 *
    // 60 + 0 = 300 minutes, and "+0530" gives 530, so 330. The sign is left out of the number and
    // applied afterwards, so the division and remainder work on a positive value.
    const int64_t hhmm = std::stoll(rest.substr(1));
    offset_min = (hhmm / 100) * 60 + hhmm % 100;
    if (rest[0] == '-') offset_min = -offset_min;
  }
  // The day count is relative to 1970-01-01 and negative before it, which the 1960 case relies on.
  const auto days = date::sys_days{date::year{y} / mo / d}.time_since_epoch().count();
  const int64_t local_s = int64_t{days} * 86400 + h * 3600 + mi * 60 + sec;
  // Local time is UTC plus the offset, so the offset is subtracted: 03:00 at -0400 becomes 07:00
  // UTC.
  return (local_s - offset_min * 60) * 1000 + millis;
}

// A fire time as wall-clock time with the zone's offset, e.g. "2024-03-10T03:00:00-0400".
std::string wall(int64_t ms, const std::string& zone) {
  // The division below drops milliseconds, so a fire time of 12:00:00.500 would print like
  // 12:00:00 and pass unnoticed without this check.
  EXPECT_EQ(ms % 1000, 0) << "fire time is not a whole second: " << ms;
  date::sys_seconds t{std::chrono::seconds{ms / 1000}};
  // The offset is part of the text because a wall-clock time alone is ambiguous in autumn: 01:30
  // occurs twice in New York, once at -0400 and once at -0500.
  return date::format("%FT%T%z", date::zoned_time<std::chrono::seconds>{zone, t});
}

// Returns the word "parsed" on success, so one string comparison covers both outcomes and a
// failing test prints the actual message. The error's bare text is preferred; the full rendering
// is used only when there is no such text.
std::string parse_error(const std::string& expr) {
  auto r = CronSchedule::parse(expr);
  if (r.ok()) return "parsed";
  return r.error().text_payload() ? *r.error().text_payload() : r.error().to_string();
}

TEST(CronParseTest, RefusesMalformedExpressionsNamingFieldAndText) {
  struct Case {
    std::string expr;
    std::string reason;
  };
  // The number of fields decides what the first one means. With five it is the minute, with six or
  // seven it is the second, and a seventh at the end is the year. That is why "60" is reported as
  // a minute in one case and as a second in another.
  const Case cases[] = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"* * * *", "expected 5, 6 or 7 fields, found 4"},
      {"* * * * * * * *", "expected 5, 6 or 7 fields, found 8"},
      {"@reboot", "unknown macro '@reboot'"},
      {"@daily *", "macro '@daily' takes no fields"},
      {"60 * * * *", "minute field '60': 60 is out of range 0-59"},
      {"* 24 * * *", "hour field '24': 24 is out of range 0-23"},
      {"60 * * * * *", "second field '60': 60 is out of range 0-59"},
      {"* * 0 * *", "day-of-month field '0': 0 is out of range 1-31"},
      {"* * 32 * *", "day-of-month field '32': 32 is out of range 1-31"},
      {"* * * 13 *", "month field '13': 13 is out of range 1-12"},
      {"* * * * 8", "day-of-week field '8': 8 is out of range 0-7"},
      {"0 0 0 1 1 ? 1969", "year field '1969': 1969 is out of range 1970-2999"},
      {"0 0 0 1 1 ? 3000", "year field '3000': 3000 is out of range 1970-2999"},
      {"*/0 * * * *", "minute field '*/0': step must be at least 1"},
      {"*/x * * * *", "minute field '*/x': step 'x' is not a number"},
      {"*/ * * * *", "minute field '*/': step '' is not a number"},
      {"30-10 * * * *", "minute field '30-10': range start 30 is after its end 10"},
      {"* * * * FRI-MON", "day-of-week field 'FRI-MON': range start FRI is after its end MON"},
      {"1,,2 * * * *", "minute field '1,,2': empty list item"},
      {"1, * * * *", "minute field '1,': empty list item"},
      {"-5 * * * *", "minute field '-5': missing value"},
      {"abc * * * *", "minute field 'abc': 'abc' is not a number"},
      {"1.5 * * * *", "minute field '1.5': '1.5' is not a number"},
      {"* * * FOO *", "month field 'FOO': unknown name 'FOO'"},
      {"* * * * JAN", "day-of-week field 'JAN': unknown name 'JAN'"},
      {"* * * MON *", "month field 'MON': unknown name 'MON'"},
      {"? * * * *", "minute field '?': '?' is only allowed in day-of-month and day-of-week"},
      {"* * 1,? * *", "day-of-month field '1,?': '?' must stand alone"},
      {"* * L * *", "day-of-month field 'L': 'L' is not a number"},
      {"99999999999 * * * *", "minute field '99999999999': 99999999999 is out of range 0-59"},
  };
  for (const auto& c : cases) {
    // The expression is echoed exactly as passed in, blanks included, while the reason quotes just
    // the offending field.
    EXPECT_EQ(parse_error(c.expr), "invalid cron expression '" + c.expr + "': " + c.reason) << c.expr;
  }
}

// Covers the accepted spellings: names and macros in any letter case, surrounding tabs and
// newlines, a step on a single value, and 0-7 for weekdays, which contains Sunday at both ends.
TEST(CronParseTest, AcceptsEveryDocumentedForm) {
  for (const char* expr : {"* * * * *", "0 0 * * * *", "0 0 0 1 1 ? 2030", "*/5 1-10/3 2/4 1,15 * *",
                           "0 0 ? jan-Mar,DEC mon-fri", "0 0 * * 0-7", "@yearly", "@ANNUALLY", "@Monthly",
                           "@weekly", "@daily", "@midnight", "@hourly", "  \t0 12 * * *\n", "0 0 * */2 SUN/2",
                           "0 0 0 ? * ? 2024-2030/2"}) {
    EXPECT_EQ(parse_error(expr), "parsed") << expr;
  }
}

// The two times use different forms. `after` goes through ms_at and may end in "Z" or carry
// milliseconds; `expected` is compared with the output of wall, so it needs whole seconds and a
// numeric offset, "+0000" for UTC.
struct NextCase {
  const char* expr;
  const char* after;
  const char* expected;  // "none" when there is no next run
};

// Runs one case. The zone name "UTC" selects next_run_utc; other names go through
// next_run_in_timezone. A fatal assertion here leaves only this function, so the caller's loop
// still runs its remaining cases.
void expect_next(const NextCase& c, const std::string& zone) {
  auto r = zone == "UTC" ? next_run_utc(c.expr, ms_at(c.after)) : next_run_in_timezone(c.expr, ms_at(c.after), zone);
  if (std::string(c.expected) == "none") {
    ASSERT_FALSE(r.ok()) << c.expr << " after " << c.after;
    EXPECT_EQ(r.error().to_string(), std::string("config error: no next run time for '") + c.expr + "'");
    return;
  }
  // Must be fatal, because the result is dereferenced on the next line.
  ASSERT_TRUE(r.ok()) << c.expr << ": " << r.error().to_string();
  EXPECT_EQ(wall(*r, zone), c.expected) << c.expr << " after " << c.after << " in " << zone;
}

TEST(CronNextUtcTest, FindsTheFirstFireStrictlyAfter) {
  const NextCase cases[] = {
      // strictly after: an exact fire time, or any millisecond inside its second, gives the next
      {"* * * * *", "2024-01-01T00:00:00Z", "2024-01-01T00:01:00+0000"},
      {"* * * * *", "2024-01-01T00:00:30.500Z", "2024-01-01T00:01:00+0000"},
      {"* * * * *", "2024-01-01T00:00:59.999Z", "2024-01-01T00:01:00+0000"},
      {"* * * * * *", "2024-01-01T00:00:00Z", "2024-01-01T00:00:01+0000"},
      {"* * * * * *", "2024-01-01T00:00:00.999Z", "2024-01-01T00:00:01+0000"},
      {"0 0 12 * * *", "2024-01-01T12:00:00Z", "2024-01-02T12:00:00+0000"},
      // steps, ranges, lists
      {"*/15 * * * *", "2024-01-01T00:50:00Z", "2024-01-01T01:00:00+0000"},
      {"10-50/20 * * * *", "2024-01-01T00:31:00Z", "2024-01-01T00:50:00+0000"},
      {"10-50/20 * * * *", "2024-01-01T00:50:00Z", "2024-01-01T01:10:00+0000"},
      {"5/20 * * * *", "2024-01-01T00:46:00Z", "2024-01-01T01:05:00+0000"},
      {"0 9,17 * * *", "2024-01-01T09:00:00Z", "2024-01-01T17:00:00+0000"},
      {"0 9,17 * * *", "2024-01-01T17:00:00Z", "2024-01-02T09:00:00+0000"},
      {"15,45 30 10 * * *", "2024-01-01T10:30:15Z", "2024-01-01T10:30:45+0000"},
      {"59 59 23 31 12 *", "2024-06-01T00:00:00Z", "2024-12-31T23:59:59+0000"},
      {"59 23 31 12 *", "2024-12-31T23:59:00Z", "2025-12-31T23:59:00+0000"},
      // months of different lengths
      {"0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00+0000"},
      {"0 0 30 * *", "2024-01-30T00:00:00Z", "2024-03-30T00:00:00+0000"},
      // names in any letter case; 0 and 7 are both Sunday
      {"0 0 1 jan-MAR/2 *", "2024-01-01T00:00:00Z", "2024-03-01T00:00:00+0000"},
      {"0 12 * * MON-FRI", "2024-01-05T12:00:00Z", "2024-01-08T12:00:00+0000"},
      {"0 0 * * 7", "2024-01-01T00:00:00Z", "2024-01-07T00:00:00+0000"},
      {"0 0 * * 0", "2024-01-01T00:00:00Z", "2024-01-07T00:00:00+0000"},
      {"0 0 * * 5-7", "2024-01-06T00:00:00Z", "2024-01-07T00:00:00+0000"},
      // both day fields restricted: either fires
      {"0 0 13 * FRI", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00+0000"},
      {"0 0 13 * FRI", "2024-01-12T00:00:00Z", "2024-01-13T00:00:00+0000"},
      // one day field written with '*' or '?': both must match
      {"0 0 */2 * MON", "2024-01-01T00:00:00Z", "2024-01-15T00:00:00+0000"},
      {"0 0 0 13 * ?", "2024-01-01T00:00:00Z", "2024-01-13T00:00:00+0000"},
      {"0 0 0 ? * FRI", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00+0000"},
      // Feb 29 only in leap years; 2100 is not one
      {"0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00+0000"},
      {"0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00+0000"},
      {"0 0 29 2 MON", "2024-03-01T00:00:00Z", "2025-02-03T00:00:00+0000"},
      // year field
      {"0 0 0 1 1 ? 2030", "2024-05-05T00:00:00Z", "2030-01-01T00:00:00+0000"},
      {"0 0 0 1 1 ? 2999", "2024-05-05T00:00:00Z", "2999-01-01T00:00:00+0000"},
      {"0 0 0 1 1 ? 2024-2030/3", "2024-05-05T00:00:00Z", "2027-01-01T00:00:00+0000"},
      {"0 0 0 1 1 ? 2020-2022", "2024-05-05T00:00:00Z", "none"},
      {"0 0 0 1 1 ? 2024", "2024-01-01T00:00:00Z", "none"},
      {"0 0 0 30 2 ?", "2024-01-01T00:00:00Z", "none"},
      {"0 0 31 4,6,9,11 *", "2024-01-01T00:00:00Z", "none"},
      // macros
      {"@hourly", "2024-01-01T10:00:00Z", "2024-01-01T11:00:00+0000"},
      {"@daily", "2024-01-01T10:00:00Z", "2024-01-02T00:00:00+0000"},
      {"@midnight", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00+0000"},
      {"@weekly", "2024-01-01T10:00:00Z", "2024-01-07T00:00:00+0000"},
      {"@monthly", "2024-01-15T10:00:00Z", "2024-02-01T00:00:00+0000"},
      {"@yearly", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00+0000"},
      {"@annually", "2024-06-01T00:00:00Z", "2025-01-01T00:00:00+0000"},
      // before the epoch
      {"0 0 1 1 *", "1960-06-01T00:00:00Z", "1961-01-01T00:00:00+0000"},
  };
  for (const auto& c : cases) expect_next(c, "UTC");
}

// In spring, 02:00, 02:15, 02:30 and 02:45 do not exist, so a quarter-hour schedule goes from
// 01:45 straight to one run at 03:00. In autumn the second pass through 01:00-01:59 gives no runs,
// even when the search starts inside it: from 01:10 at -0500 the next run is 02:00. An hourly
// schedule therefore has a gap of two real hours there.
TEST(CronNextZoneTest, NewYorkAcrossBothDaylightSavingChanges) {
  // 2024-03-10 02:00 EST jumps to 03:00 EDT; 2024-11-03 02:00 EDT falls back to 01:00 EST.
  const NextCase cases[] = {
      {"0 0 * * *", "2024-06-01T00:00:00-0400", "2024-06-02T00:00:00-0400"},
      // a skipped time fires once, when the gap ends
      {"30 2 * * *", "2024-03-09T03:00:00-0500", "2024-03-10T03:00:00-0400"},
      {"30 2 * * *", "2024-03-10T03:00:00-0400", "2024-03-11T02:30:00-0400"},
      {"*/15 * * * *", "2024-03-10T01:50:00-0500", "2024-03-10T03:00:00-0400"},
      {"*/15 * * * *", "2024-03-10T03:00:00-0400", "2024-03-10T03:15:00-0400"},
      {"0 3 * * *", "2024-03-10T01:59:00-0500", "2024-03-10T03:00:00-0400"},
      {"0 3 * * *", "2024-03-10T03:00:00-0400", "2024-03-11T03:00:00-0400"},
      // a repeated time fires once, at its first occurrence
      {"30 1 * * *", "2024-11-03T00:00:00-0400", "2024-11-03T01:30:00-0400"},
      {"30 1 * * *", "2024-11-03T01:30:00-0400", "2024-11-04T01:30:00-0500"},
      {"0 * * * *", "2024-11-03T00:30:00-0400", "2024-11-03T01:00:00-0400"},
      {"0 * * * *", "2024-11-03T01:00:00-0400", "2024-11-03T02:00:00-0500"},
      {"*/15 * * * *", "2024-11-03T01:45:00-0400", "2024-11-03T02:00:00-0500"},
      {"*/15 * * * *", "2024-11-03T01:10:00-0500", "2024-11-03T02:00:00-0500"},
      {"0 2 * * *", "2024-11-02T12:00:00-0400", "2024-11-03T02:00:00-0500"},
  };
  for (const auto& c : cases) expect_next(c, "America/New_York");
}

// Here the repeated hour is 02:00-02:59 instead of 01:00-01:59. With "0 2-3" in spring, the
// skipped 02:00 moves to 03:00 and meets the regular 03:00 run, and the two must count as one. The
// Sunday case checks that midnight before the autumn change still has the summer offset.
TEST(CronNextZoneTest, BerlinAcrossBothDaylightSavingChanges) {
  // 2024-03-31 02:00 CET jumps to 03:00 CEST; 2024-10-27 03:00 CEST falls back to 02:00 CET.
  const NextCase cases[] = {
      {"0 0 * * *", "2024-06-01T00:00:00+0200", "2024-06-02T00:00:00+0200"},
      {"30 2 * * *", "2024-03-30T12:00:00+0100", "2024-03-31T03:00:00+0200"},
      {"30 2 * * *", "2024-03-31T03:00:00+0200", "2024-04-01T02:30:00+0200"},
      {"0 2-3 * * *", "2024-03-31T00:00:00+0100", "2024-03-31T03:00:00+0200"},
      {"0 2-3 * * *", "2024-03-31T03:00:00+0200", "2024-04-01T02:00:00+0200"},
      {"30 2 * * *", "2024-10-26T12:00:00+0200", "2024-10-27T02:30:00+0200"},
      {"30 2 * * *", "2024-10-27T02:30:00+0200", "2024-10-28T02:30:00+0100"},
      {"0 * * * *", "2024-10-27T02:00:00+0200", "2024-10-27T03:00:00+0100"},
      {"0 0 * * SUN", "2024-10-26T00:00:00+0200", "2024-10-27T00:00:00+0200"},
  };
  for (const auto& c : cases) expect_next(c, "Europe/Berlin");
}

// Midnight UTC is 09:00 in Tokyo, so the start is itself a fire time there. The search is strictly
// after it, which puts the Tokyo run a full day later, at midnight UTC on 2 January, while the UTC
// run is nine hours away.
TEST(CronNextZoneTest, SameExpressionFiresAtTheZonesWallClock) {
  auto utc = next_run_utc("0 9 * * *", ms_at("2024-01-01T00:00:00Z"));
  auto tokyo = next_run_in_timezone("0 9 * * *", ms_at("2024-01-01T00:00:00Z"), "Asia/Tokyo");
  ASSERT_TRUE(utc.ok());
  ASSERT_TRUE(tokyo.ok());
  EXPECT_EQ(*utc, ms_at("2024-01-01T09:00:00Z"));
  EXPECT_EQ(*tokyo, ms_at("2024-01-02T00:00:00Z"));
}

}  // namespace
}  // namespace korvel::periodic
