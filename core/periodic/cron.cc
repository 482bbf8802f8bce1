/*
 * Parses cron expressions into one bitset per field and finds the next time that matches them.
 * parse expands macros, splits the fields and has a FieldParser set the bits. next_after converts
 * an instant to wall-clock time, lets next_match search the calendar from there, and converts the
 * match back while handling clock changes. The search works only on local time; time zones matter
 * only in next_after.
 */
#include "core/periodic/cron.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvel::periodic {
namespace {

using std::chrono::seconds;

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// The limits and names of one field. `min` and `max` bound a written value, while `names` maps to
// consecutive numbers starting at `first_name_value`.
struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  int open_max;  // upper end of '*' and of "a/n"
  const std::string_view* names = nullptr;
  size_t name_count = 0;
  int first_name_value = 0;
  bool question_ok = false;
};

constexpr FieldSpec kSecond{"second", 0, 59, 59};
constexpr FieldSpec kMinute{"minute", 0, 59, 59};
constexpr FieldSpec kHour{"hour", 0, 23, 23};
constexpr FieldSpec kDayOfMonth{"day-of-month", 1, 31, 31, nullptr, 0, 0, true};
constexpr FieldSpec kMonth{"month", 1, 12, 12, kMonthNames.data(), kMonthNames.size(), 1};
// Both 0 and 7 are accepted for Sunday, but '*' stops at 6 so that it does not select Sunday
// twice.
constexpr FieldSpec kDayOfWeek{"day-of-week", 0, 7, 6, kDayNames.data(), kDayNames.size(), 0, true};
constexpr FieldSpec kYear{"year", kCronMinYear, kCronMaxYear, kCronMaxYear};

struct Macro {
  std::string_view name;
  std::string_view fields;
};
// Each expansion has five fields, so macros fire at second 0.
constexpr std::array<Macro, 7> kMacros = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// No returned part is empty, which CronSchedule::parse relies on when it reads the first character
// of a field.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  return parts;
}

// Reads a field's items and hands each selected value to `set`. Returns the reason on failure.
class FieldParser {
 public:
  FieldParser(const FieldSpec& spec, std::string_view text) : spec_(spec), text_(text) {}

  template <class Set>
  std::optional<std::string> parse(Set&& set) {
    if (text_ == "?") {
      if (!spec_.question_ok) return fail("'?' is only allowed in day-of-month and day-of-week");
      // '?' selects every value, just like '*'; day_matches then lets the other day field decide.
      for (int v = spec_.min; v <= spec_.open_max; ++v) set(v);
      return std::nullopt;
    }
    size_t start = 0;
    while (true) {
      size_t comma = text_.find(',', start);
      // Without a further comma the item runs to the end of the text. A trailing comma, as in
      // "1,", leaves an empty item, which parse_item rejects.
      std::string_view item = text_.substr(start, comma == std::string_view::npos ? comma : comma - start);
      if (auto err = parse_item(item, set)) return err;
      if (comma == std::string_view::npos) return std::nullopt;
      start = comma + 1;
    }
  }

 private:
  template <class Set>
  std::optional<std::string> parse_item(std::string_view item, Set& set) {
    if (item.empty()) return fail("empty list item");
    if (item.find('?') != std::string_view::npos) return fail("'?' must stand alone");

    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      std::string_view step_text = item.substr(slash + 1);
      auto n = number(step_text);
      if (!n) return fail(fmt::format("step '{}' is not a number", step_text));
      // A step of 0 would keep the selection loop at the end of parse_item from ever advancing.
      if (*n < 1) return fail("step must be at least 1");
      step = *n;
      stepped = true;
    }

    int lo = 0;
    int hi = 0;
    if (base == "*") {
      lo = spec_.min;
      hi = spec_.open_max;
    } else if (size_t dash = base.find('-'); dash != std::string_view::npos) {
      // Both ends must be present: "-5" or "5-" leaves one side empty and fails with "missing
      // value".
      std::string_view lo_text = base.substr(0, dash);
      std::string_view hi_text = base.substr(dash + 1);
      auto a = value(lo_text);
      if (!a.first) return a.second;
      auto b = value(hi_text);
      if (!b.first) return b.second;
      lo = *a.first;
      hi = *b.first;
      // Ranges do not wrap around: "FRI-MON" is 5 to 1 and is rejected.
      if (lo > hi) return fail(fmt::format("range start {} is after its end {}", lo_text, hi_text));
    } else {
      auto a = value(base);
      if (!a.first) return a.second;
      lo = *a.first;
      // A lone value with a step runs to the field's open end: minute "5/15" gives 5, 20, 35 and
      // 50. The max matters for day-of-week "7/2", where `lo` is 7 and open_max is 6; without it
      // nothing would be selected.
      hi = stepped ? std::max(lo, spec_.open_max) : lo;
    }
    for (int v = lo; v <= hi; v += step) set(v);
    return std::nullopt;
  }

  // A value of the field: a number in range, or one of its names.
  std::pair<std::optional<int>, std::optional<std::string>> value(std::string_view t) {
    if (t.empty()) return {std::nullopt, fail("missing value")};
    if (auto n = number(t)) {
      if (*n < spec_.min || *n > spec_.max)
        return {std::nullopt, fail(fmt::format("{} is out of range {}-{}", t, spec_.min, spec_.max))};
      return {*n, std::nullopt};
    }
    for (size_t i = 0; i < spec_.name_count; ++i) {
      // The position gives the number: "FEB" is index 1 plus 1 for months, "TUE" index 2 plus 0
      // for weekdays.
      if (iequals(t, spec_.names[i])) return {spec_.first_name_value + static_cast<int>(i), std::nullopt};
    }
    if (spec_.name_count > 0 && std::isalpha(static_cast<unsigned char>(t.front())))
      return {std::nullopt, fail(fmt::format("unknown name '{}'", t))};
    return {std::nullopt, fail(fmt::format("'{}' is not a number", t))};
  }

  // Decimal digits only. Values too large for any field read as out of range.
  static std::optional<int> number(std::string_view t) {
    if (t.empty()) return std::nullopt;
    int n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      // Capping at each digit keeps `n * 10` within int however long the digit string is.
      n = std::min(n * 10 + (c - '0'), 1000000);
    }
    return n;
  }

  // Quotes the whole field rather than the failing list item, so the user sees the text in
  // context.
  std::string fail(std::string_view problem) const {
    return fmt::format("{} field '{}': {}", spec_.name, text_, problem);
  }

  const FieldSpec& spec_;
  std::string_view text_;
};

// Returns -1 when no bit is left, also when `from` is already N, as happens after hour 23 or
// minute 59.
template <size_t N>
int next_bit(const std::bitset<N>& bits, size_t from) {
  for (size_t i = from; i < N; ++i) {
    if (bits[i]) return static_cast<int>(i);
  }
  return -1;
}

// The Gregorian calendar (leap years and weekdays together) repeats every 400 years.
constexpr int kSearchYears = 400;
constexpr int kLastCalendarYear = static_cast<int>(date::year::max()) - 1;

}  // namespace

Result<CronSchedule> CronSchedule::parse(std::string_view text) {
  auto invalid = [&](std::string_view reason) {
    return CoreError::config(fmt::format("invalid cron expression '{}': {}", text, reason));
  };

  std::vector<std::string_view> fields = split_blanks(text);
  if (fields.empty()) return invalid("empty expression");
  if (fields.front().front() == '@') {
    if (fields.size() > 1) return invalid(fmt::format("macro '{}' takes no fields", fields.front()));
    const Macro* found = nullptr;
    for (const Macro& m : kMacros) {
      if (iequals(fields.front(), m.name)) found = &m;
    }
    if (found == nullptr) return invalid(fmt::format("unknown macro '{}'", fields.front()));
    // The fields now view the macro table's static text instead of the caller's string, while
    // error messages still quote the original `text`.
    fields = split_blanks(found->fields);
  }
  if (fields.size() < 5 || fields.size() > 7)
    return invalid(fmt::format("expected 5, 6 or 7 fields, found {}", fields.size()));

  CronSchedule s;
  size_t i = 0;
  // The field count decides the layout: five fields start at minutes with second 0 assumed, six
  // put seconds first, and seven add a year at the end. A sixth field is never read as a year.
  std::string_view second_text = fields.size() == 5 ? "0" : fields[i++];
  std::string_view minute_text = fields[i++];
  std::string_view hour_text = fields[i++];
  std::string_view dom_text = fields[i++];
  std::string_view month_text = fields[i++];
  std::string_view dow_text = fields[i++];
  std::optional<std::string_view> year_text;
  if (i < fields.size()) year_text = fields[i];

  std::optional<std::string> err;
  // Each step runs only while `err` is empty, so the first bad field in this order is the one
  // reported.
  if (!err) err = FieldParser(kSecond, second_text).parse([&](int v) { s.seconds_.set(v); });
  if (!err) err = FieldParser(kMinute, minute_text).parse([&](int v) { s.minutes_.set(v); });
  if (!err) err = FieldParser(kHour, hour_text).parse([&](int v) { s.hours_.set(v); });
  if (!err) err = FieldParser(kDayOfMonth, dom_text).parse([&](int v) { s.days_of_month_.set(v); });
  if (!err) err = FieldParser(kMonth, month_text).parse([&](int v) { s.months_.set(v); });
  // The remainder folds 7 onto Sunday: "5-7" sets 5, 6 and 0.
  if (!err) err = FieldParser(kDayOfWeek, dow_text).parse([&](int v) { s.days_of_week_.set(v % 7); });
  if (!err && year_text) {
    s.any_year_ = false;
    err = FieldParser(kYear, *year_text).parse([&](int v) { s.years_.set(v - kCronMinYear); });
  }
  if (err) return invalid(*err);

  auto restricted = [](std::string_view f) { return f.front() != '*' && f != "?"; };
  s.dom_restricted_ = restricted(dom_text);
  s.dow_restricted_ = restricted(dow_text);
  return s;
}

bool CronSchedule::day_matches(const date::year_month_day& ymd) const {
  bool dom = days_of_month_[static_cast<unsigned>(ymd.day())];
  bool dow = days_of_week_[date::weekday(ymd).c_encoding()];
  // With both day fields restricted, either one is enough: "0 0 13 * 5" fires on each 13th and on
  // each Friday. Otherwise both must match, and an unrestricted '*' or '?' is true on every day.
  if (dom_restricted_ && dow_restricted_) return dom || dow;
  return dom && dow;
}

// Walks from year down to second and returns the first match at or after `from`. The lower bounds
// taken from `from` apply only while all larger units still equal it; past that, each unit starts
// at its minimum.
std::optional<date::local_seconds> CronSchedule::next_match(const Civil& from, int last_year) const {
  for (int y = from.year; y <= last_year; ++y) {
    // The range test comes first because the subtraction would otherwise index outside `years_`.
    if (!any_year_ && (y < kCronMinYear || y > kCronMaxYear || !years_[y - kCronMinYear])) continue;
    const bool in_from_year = y == from.year;
    for (unsigned mo = in_from_year ? from.month : 1; mo <= 12; ++mo) {
      if (!months_[mo]) continue;
      const bool in_from_month = in_from_year && mo == from.month;
      const date::year_month ym{date::year{y}, date::month{mo}};
      // Days stop at the month's real length, so day 31 skips shorter months and 29 February
      // matches only in leap years.
      const unsigned last_day = static_cast<unsigned>((ym / date::last).day());
      for (unsigned d = in_from_month ? from.day : 1; d <= last_day; ++d) {
        const date::year_month_day ymd = ym / date::day{d};
        if (!day_matches(ymd)) continue;
        const bool on_from_day = in_from_month && d == from.day;
        const unsigned h0 = on_from_day ? from.hour : 0;
        const unsigned m0 = on_from_day ? from.minute : 0;
        const unsigned s0 = on_from_day ? from.second : 0;
        // Only the first hour and first minute may be partly before `from`; the next set value
        // of each always has a match below it, so these loops run at most twice each.
        for (int h = next_bit(hours_, h0); h >= 0; h = next_bit(hours_, h + 1)) {
          const bool on_from_hour = static_cast<unsigned>(h) == h0;
          for (int m = next_bit(minutes_, on_from_hour ? m0 : 0); m >= 0; m = next_bit(minutes_, m + 1)) {
            const bool on_from_minute = on_from_hour && static_cast<unsigned>(m) == m0;
            // With only 10:30:00 selected and `from` at 10:30:45, no second is left in that
            // minute. The minute and hour loops then run out, and the following day gives
            // 10:30:00.
            const int s = next_bit(seconds_, on_from_minute ? s0 : 0);
            if (s >= 0) {
              return date::local_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{m} + seconds{s};
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

// A null `zone` means wall-clock time is UTC. The result is strictly later than `after`: both
// 12:00:00.000 and 12:00:00.500 make 12:00:01 the earliest candidate.
std::optional<date::sys_seconds> CronSchedule::next_after(date::sys_time<std::chrono::milliseconds> after,
                                                          const date::time_zone* zone) const {
  // Fires fall on whole seconds: the first one strictly after `after` is at or after this.
  const date::sys_seconds earliest = date::floor<seconds>(after) + seconds{1};

  // A fire's instant never decreases as its wall-clock time increases (a repeated time maps to
  // its first occurrence, a skipped one to the end of the gap), so the answer is the first
  // matching wall-clock time from the first one whose instant is not before `earliest`.
  date::local_seconds start{earliest.time_since_epoch()};
  if (zone != nullptr) {
    start = date::local_seconds{earliest.time_since_epoch() + zone->get_info(earliest).offset};
    const date::local_info li = zone->get_info(start);
    // When 03:00 at offset +2 falls back to 02:00 at +1, the second pass begins at 01:00 UTC.
    // Adding the first offset gives 03:00 local, so the search resumes after the repeated hour and
    // its times do not fire again.
    if (li.result == date::local_info::ambiguous && earliest >= li.second.begin) {
      // In the second pass of a repeated hour every repeated time first occurred earlier.
      start = date::local_seconds{li.second.begin.time_since_epoch() + li.first.offset};
    }
  }

  auto to_civil = [](date::local_seconds t) {
    const date::local_days day = date::floor<date::days>(t);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<seconds> tod{t - day};
    return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 static_cast<unsigned>(tod.hours().count()), static_cast<unsigned>(tod.minutes().count()),
                 static_cast<unsigned>(tod.seconds().count())};
  };

  Civil from = to_civil(start);
  // Without a year field a search from 2024 ends with 2424, so a day that never exists, such as 30
  // February, gives nullopt instead of an endless loop.
  const int last_year = any_year_ ? std::min(from.year + kSearchYears, kLastCalendarYear) : kCronMaxYear;

  while (true) {
    std::optional<date::local_seconds> local = next_match(from, last_year);
    if (!local) return std::nullopt;
    date::sys_seconds instant{local->time_since_epoch()};
    if (zone != nullptr) {
      const date::local_info li = zone->get_info(*local);
      // When 02:00 jumps to 03:00, a match at 02:30 fires at the instant of the jump. Several
      // matches inside the gap share that instant and so fire once. For a repeated time, the first
      // offset picks its earlier occurrence.
      instant = li.result == date::local_info::nonexistent
                    ? li.second.begin
                    : date::sys_seconds{local->time_since_epoch() - li.first.offset};
    }
    // A match that maps to an instant before `earliest` is passed over by searching again from one
    // second later, so the caller never gets a time it has already handled.
    if (instant >= earliest) return instant;
    from = to_civil(*local + seconds{1});
  }
}

}  // namespace korvel::periodic
