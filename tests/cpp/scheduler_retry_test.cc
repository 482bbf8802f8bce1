// The retry schedule (pure, with given clock readings and random bits) and the retry budget
// bucket on a real SQLite file.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/scheduler/retry.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using scheduler::RetryPolicy;
using scheduler::result_handler::next_retry_at;

constexpr int64_t kNow = 1'000'000;
constexpr uint64_t kMaxRandom = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(RetrySchedule, DueTimes) {
  RetryPolicy listed;
  // Both entries exceed the cap of 1000 set below, which shows that the cap applies only once the
  // list is used up.
  listed.retry_delays = std::vector<int64_t>{5000, 30000};
  listed.max_retry_delay_ms = 1000;
  RetryPolicy defaults;
  RetryPolicy no_backoff;
  no_backoff.retry_backoff_ms = 0;
  RetryPolicy negative_backoff;
  negative_backoff.retry_backoff_ms = -5;
  RetryPolicy huge;
  huge.retry_backoff_ms = kMax;
  huge.max_retry_delay_ms = kMax;

  struct Case {
    const char* name;
    // Held by reference, so the policies above must outlive the table.
    const RetryPolicy& policy;
    int32_t attempt;
    int64_t now;
    uint64_t random;
    int64_t due;
  };
  // Past the list, the delay is random modulo (bound + 1), where the bound doubles from the
  // backoff with each attempt up to the cap. With a bound of 1000, random 1000 gives 1000 and 1001
  // wraps to 0. For the defaults, attempt 9 would reach 512000 and is cut to 300000. In the last
  // row bound + 1 is 2^63, which needs unsigned arithmetic; the delay is then kMax - 1, and adding
  // it to the time must stop at kMax instead of overflowing.
  const Case cases[] = {
      {"list entries are not capped", listed, 0, kNow, kMaxRandom, kNow + 5000},
      {"second list entry", listed, 1, kNow, 0, kNow + 30000},
      {"past the list: jitter capped at max_retry_delay", listed, 2, kNow, 1000, kNow + 1000},
      {"jitter bound is inclusive modulo bound+1", listed, 2, kNow, 1001, kNow},
      {"defaults, first retry up to 1000", defaults, 0, kNow, 1000, kNow + 1000},
      {"defaults, second retry up to 2000", defaults, 1, kNow, 2000, kNow + 2000},
      {"defaults cap at 300000 from attempt 9", defaults, 9, kNow, 300000, kNow + 300000},
      {"attempt 31 uses the exponent of 30", defaults, 31, kNow, 300000, kNow + 300000},
      {"negative attempt counts as past 30", defaults, -1, kNow, 300000, kNow + 300000},
      {"backoff 0 is due at once", no_backoff, 3, kNow, kMaxRandom, kNow},
      {"negative backoff is due at once", negative_backoff, 0, kNow, kMaxRandom, kNow},
      {"saturating backoff and sum", huge, 30, kMax - 10, kMaxRandom - 1, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_retry_at(c.policy, c.attempt, c.now, c.random), c.due);
  }
}

TEST(RetrySchedule, ClockedFormStaysWithinTheBound) {
  RetryPolicy defaults;
  for (int i = 0; i < 100; ++i) {
    // This form reads the clock itself, so the result is bracketed by readings taken before and
    // after the call. The upper limit adds 1000, the largest first delay.
    const int64_t before = clock::now_ms();
    const int64_t due = next_retry_at(defaults, 0);
    EXPECT_GE(due, before);
    EXPECT_LE(due, clock::now_ms() + 1000);
  }
}

TEST(RetryBudget, KeyHasAnEmptyNamespacePartWithoutOne) {
  EXPECT_EQ(scheduler::result_handler::retry_budget_key(std::nullopt, "f"), "retry::::f");
  EXPECT_EQ(scheduler::result_handler::retry_budget_key("acme", "f"), "retry::acme::f");
}

class RetryBudgetStore : public SqliteStorageTest {};

TEST_F(RetryBudgetStore, TakesOneTokenUntilTheBucketIsEmpty) {
  // The bucket holds two tokens and refills so slowly that none comes back between the calls
  // below.
  const admission::Rate budget{2, 2.0 / 3600};
  // An empty bucket is a successful call that returns false, not an error.
  for (bool expected : {true, true, false}) {
    auto taken = scheduler::result_handler::take_token(storage(), "retry::::f", budget);
    ASSERT_TRUE(taken.ok()) << taken.error().to_string();
    EXPECT_EQ(*taken, expected);
  }
  // Another namespace's bucket is its own.
  auto other = scheduler::result_handler::take_token(storage(), "retry::acme::f", budget);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(*other);
}

}  // namespace
}  // namespace korvel::testing
