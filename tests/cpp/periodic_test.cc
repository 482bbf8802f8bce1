#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/clock/clock.h"
#include "core/periodic/job_from_entry.h"
#include "core/periodic/next_run.h"

namespace korvel::periodic {
namespace {

constexpr int64_t kJan1_2024 = 1704067200000;  // 2024-01-01T00:00:00Z

std::string error_text(const Result<int64_t>& r) {
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  return r.error().to_string();
}

TEST(PeriodicNextRunTest, FailureTexts) {
  EXPECT_EQ(error_text(next_run_utc("61 * * * *", kJan1_2024)),
            "config error: invalid cron expression '61 * * * *': minute field '61': 61 is out of range 0-59");
  EXPECT_EQ(error_text(next_run_utc("0 0 0 30 2 ?", kJan1_2024)), "config error: no next run time for '0 0 0 30 2 ?'");
  EXPECT_EQ(error_text(next_run_in_timezone("* * * * *", kJan1_2024, "Mars/Olympus")),
            "config error: invalid timezone 'Mars/Olympus'");
  EXPECT_EQ(error_text(next_run_in_timezone("* * * * *", kJan1_2024, "")), "config error: invalid timezone ''");
  EXPECT_EQ(error_text(next_run_in_timezone("bad", kJan1_2024, "Europe/Berlin")),
            "config error: invalid cron expression 'bad': expected 5, 6 or 7 fields, found 1");
  EXPECT_EQ(error_text(next_run_in_timezone("0 0 0 1 1 ? 2020", kJan1_2024, "Europe/Berlin")),
            "config error: no next run time for '0 0 0 1 1 ? 2020'");
}

TEST(PeriodicNextRunTest, InvalidZoneIsReportedBeforeInvalidExpression) {
  EXPECT_EQ(error_text(next_run_in_timezone("not a cron", kJan1_2024, "Nowhere/Town")),
            "config error: invalid timezone 'Nowhere/Town'");
}

TEST(PeriodicNextRunTest, NegativeAfterTimesFloorToTheSecondBelow) {
  struct Case {
    int64_t after;
    int64_t expected;
  };
  const Case cases[] = {
      {-1, 0}, {-999, 0}, {-1000, 0}, {-1001, -1000}, {-1500, -1000}, {-2000, -1000}, {0, 1000}, {999, 1000},
  };
  for (const auto& c : cases) {
    auto utc = next_run_utc("* * * * * *", c.after);
    ASSERT_TRUE(utc.ok());
    EXPECT_EQ(*utc, c.expected) << c.after;
    auto zoned = next_run_in_timezone("* * * * * *", c.after, "America/New_York");
    ASSERT_TRUE(zoned.ok());
    EXPECT_EQ(*zoned, c.expected) << c.after;
  }
  auto r = next_run_utc("0 0 1 1 *", -86400000);  // 1969-12-31
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
}

TEST(PeriodicNextRunTest, AfterTimeOutsideTheCalendarUsesTheWallClock) {
  for (int64_t after : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    const int64_t before = clock::now_ms();
    auto r = next_run_utc("* * * * *", after);
    ASSERT_TRUE(r.ok());
    EXPECT_GT(*r, before);
    EXPECT_LE(*r, clock::now_ms() + 60000);
    EXPECT_EQ(*r % 60000, 0);
  }
}

TEST(PeriodicJobFromEntryTest, BuildsTheFireWithFixedDefaults) {
  PeriodicEntry e;
  e.name = "nightly";
  e.task_name = "tasks.report";
  e.cron_expr = "@daily";
  e.kwargs = Bytes{9, 9};
  e.queue = "reports";
  e.timezone = "Europe/Berlin";
  e.ns = "acme";

  NewJob j = job_from_entry(e, 1700000000000, std::string("periodic:nightly:1700000000000"));
  NewJob want;
  want.queue = "reports";
  want.task_name = "tasks.report";
  want.payload = {};
  want.unique_key = "periodic:nightly:1700000000000";
  want.ns = "acme";
  want.scheduled_at = 1700000000000;
  want.timeout_ms = 300000;
  want.priority = 0;
  want.max_retries = 3;
  EXPECT_EQ(j, want);

  e.args = Bytes{1, 2, 3};
  e.ns.reset();
  j = job_from_entry(e, 5, std::nullopt);
  EXPECT_EQ(j.payload, (Bytes{1, 2, 3}));
  EXPECT_FALSE(j.unique_key.has_value());
  EXPECT_FALSE(j.ns.has_value());
  EXPECT_EQ(j.scheduled_at, 5);
}

}  // namespace
}  // namespace korvel::periodic
