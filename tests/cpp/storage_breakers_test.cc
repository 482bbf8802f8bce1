// Circuit breakers on every storage backend: whole-record storage and the transitions that
// load, decide and save through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Drives circuit breakers through storage and checks the record left behind. A test puts a breaker
// in place with breaker_register or by saving a whole CircuitBreakerState, applies admit, fail and
// succeed, and reads the result back with stored. The decisions work from the saved record, so a
// test can jump to a state by writing it instead of waiting for it. Whole records are compared
// where a step must change nothing, which catches a stray write to a field no one thought to
// check.
constexpr int32_t kClosed = 0;
constexpr int32_t kOpen = 1;
constexpr int32_t kHalfOpen = 2;
// In milliseconds. As a cooldown it is far longer than a test runs, so an opened breaker stays
// shut unless its opened_at is moved back.
constexpr int64_t kHour = 3600000;

class StorageBreakers : public testing::StorageBackendTest {
 protected:
  CircuitBreakerState stored(const std::string& task) {
    auto got = get_circuit_breaker(storage(), task);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_TRUE(got.ok() && got->has_value()) << "no breaker for " << task;
    // A failed or empty read has already been reported above; the default record lets the test go
    // on without dereferencing nothing.
    return got.ok() && got->has_value() ? **got : CircuitBreakerState{};
  }
  bool admit(const std::string& task) {
    auto got = breaker_admit(storage(), task);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    // An error also comes back as false, but the expectation above has then failed the test, so it
    // can't pass for a refusal.
    return got.ok() && *got;
  }
  // ASSERT in these helpers returns from the helper alone: the test is marked failed but its next
  // lines still run.
  void save(const CircuitBreakerState& s) { ASSERT_TRUE(save_circuit_breaker(storage(), s).ok()); }
  void fail(const std::string& task) { ASSERT_TRUE(breaker_record_failure(storage(), task).ok()); }
  void succeed(const std::string& task) { ASSERT_TRUE(breaker_record_success(storage(), task).ok()); }

  static BreakerConfig config(int32_t threshold, int32_t probes = 5) {
    return BreakerConfig{60000, kHour, 0.8, threshold, probes};
  }
};

TEST_P(StorageBreakers, RecordsAreStoredWholeAndAbsentTimesAsNull) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  // State 7 is none of the three known states, so the comparison shows that storage neither
  // rejects nor normalises it.
  CircuitBreakerState full{"t", 7, 3, 10, 20, 30, 4, 60000, 300000, 2, 0.25, 1, 1, 0};
  save(full);
  EXPECT_EQ(stored("t"), full) << "an unknown state value is kept as stored";

  CircuitBreakerState cleared = full;
  cleared.last_failure_at.reset();
  cleared.opened_at.reset();
  cleared.half_open_at.reset();
  save(cleared);
  EXPECT_EQ(stored("t"), cleared);
  // Counted before "u" is saved, since "u" has no opened_at either and would make this 2.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM circuit_breakers WHERE opened_at IS NULL"), 1);

  save(CircuitBreakerState{"u", 0, 0, std::nullopt, std::nullopt, std::nullopt, 1, 1, 1, 5, 0.8, 0, 0, 0});
  auto all = list_circuit_breakers(storage());
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  std::vector<std::string> names;
  for (const auto& b : *all) names.push_back(b.task_name);
  // Sorted because the listing's order is not under test. A single "t" after two saves also shows
  // that saving replaces the row.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"t", "u"}));
}

TEST_P(StorageBreakers, MissingBreakerAdmitsAndRecordsNothing) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  EXPECT_TRUE(admit("ghost"));
  fail("ghost");
  succeed("ghost");
  auto got = get_circuit_breaker(storage(), "ghost");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  // Checks the table itself: neither the admission nor the two outcomes may create a row as a side
  // effect.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM circuit_breakers"), 0);
}

TEST_P(StorageBreakers, RegisteringAgainKeepsTheStoredBreaker) {
  ASSERT_TRUE(breaker_register(storage(), "t", config(3)).ok());
  CircuitBreakerState first = stored("t");
  EXPECT_EQ(first.state, kClosed);
  EXPECT_EQ(first.threshold, 3);
  EXPECT_EQ(first.cooldown_ms, kHour);
  EXPECT_FALSE(first.last_failure_at.has_value());
  // The failure makes the record differ from a freshly registered one, so a second registration
  // that reset it would show.
  fail("t");
  const CircuitBreakerState failed = stored("t");

  // Every setting differs from the first registration; the stored threshold must stay 3, not
  // become 9.
  ASSERT_TRUE(breaker_register(storage(), "t", BreakerConfig{1, 2, 0.1, 9, 1}).ok());
  EXPECT_EQ(stored("t"), failed);
}

TEST_P(StorageBreakers, FailuresOpenAndASuccessCloses) {
  ASSERT_TRUE(breaker_register(storage(), "t", config(2)).ok());
  // Taken before the first failure, so it is a lower bound for both last_failure_at and opened_at.
  const int64_t before = clock::now_ms();
  fail("t");
  // One failure against a threshold of 2 leaves the breaker closed; the second reaches it and
  // opens the breaker.
  EXPECT_EQ(stored("t").state, kClosed);
  EXPECT_EQ(stored("t").failure_count, 1);
  EXPECT_GE(*stored("t").last_failure_at, before);
  fail("t");
  CircuitBreakerState open = stored("t");
  EXPECT_EQ(open.state, kOpen);
  EXPECT_EQ(open.failure_count, 2);
  ASSERT_TRUE(open.opened_at.has_value());
  EXPECT_GE(*open.opened_at, before);

  EXPECT_FALSE(admit("t")) << "cooldown not over";
  EXPECT_EQ(stored("t"), open) << "a refusal writes nothing";

  succeed("t");
  CircuitBreakerState closed = stored("t");
  EXPECT_EQ(closed.state, kClosed);
  EXPECT_EQ(closed.failure_count, 0);
  EXPECT_FALSE(closed.opened_at.has_value());
  // Closing resets the count and clears opened_at but keeps the time of the last failure.
  EXPECT_EQ(closed.last_failure_at, open.last_failure_at);
}

// Several successes recorded together leave the record that recording them one by one leaves.
TEST_P(StorageBreakers, SuccessesTogetherLeaveWhatOneByOneLeaves) {
  struct Case {
    const char* name;
    int32_t state;
    int32_t failure_count;
    int32_t successes_so_far;
    int32_t failures_so_far;
    double rate;
    uint64_t count;
  };
  // With 5 probes and a rate of 0.8, one success plus two gives 3 of 5, still short. Two plus two
  // gives 4 of 5, enough to close, so the third success meets a closed breaker. In the reopening
  // case one success after four failures is 1 of 5, below 0.9, and the second success then arrives
  // at an open breaker.
  const Case cases[] = {
      {"closed without failures", kClosed, 0, 0, 0, 0.8, 3},
      {"closed with failures", kClosed, 2, 0, 0, 0.8, 2},
      {"open", kOpen, 3, 0, 0, 0.8, 2},
      {"half open, probes left", kHalfOpen, 3, 1, 0, 0.8, 2},
      {"half open, last probes close", kHalfOpen, 3, 2, 0, 0.8, 3},
      {"half open, reopens then a success closes", kHalfOpen, 3, 0, 4, 0.9, 2},
      {"no success", kOpen, 3, 0, 0, 0.8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string task : {"one-by-one", "together"}) {
      CircuitBreakerState s{task, c.state, c.failure_count, 100, 200, 300, 3, 60000, kHour, 5, c.rate, 1,
                            c.successes_so_far, c.failures_so_far};
      // Overwrites what the previous case left under the same two names, so the cases don't depend
      // on each other.
      save(s);
    }
    // With a count of 0 this loop doesn't run, so the combined call must leave the open breaker
    // open too.
    for (uint64_t i = 0; i < c.count; ++i) succeed("one-by-one");
    ASSERT_TRUE(breaker_record_successes(storage(), "together", c.count).ok());
    CircuitBreakerState expected = stored("one-by-one");
    CircuitBreakerState got = stored("together");
    expected.task_name = got.task_name;
    // A breaker that reopens takes the clock of the call that reopened it.
    EXPECT_EQ(got.opened_at.has_value(), expected.opened_at.has_value());
    if (got.opened_at && expected.opened_at) {
      EXPECT_NEAR(*got.opened_at, *expected.opened_at, 60000);
    }
    // The times were compared within a minute above; copying one over lets the remaining fields be
    // compared exactly.
    got.opened_at = expected.opened_at;
    EXPECT_EQ(got, expected);
  }
  ASSERT_TRUE(breaker_record_successes(storage(), "ghost", 4).ok());
  EXPECT_FALSE(get_circuit_breaker(storage(), "ghost")->has_value());
}

TEST_P(StorageBreakers, CooledDownBreakerProbesThenClosesOrReopens) {
  ASSERT_TRUE(breaker_register(storage(), "t", config(1, 1)).ok());
  CircuitBreakerState s = stored("t");
  s.state = kOpen;
  s.failure_count = 1;
  // Two hours back against a cooldown of one hour: the cooldown is over without any sleeping.
  s.opened_at = clock::now_ms() - 2 * kHour;
  save(s);

  const int64_t before = clock::now_ms();
  EXPECT_TRUE(admit("t"));
  CircuitBreakerState half = stored("t");
  EXPECT_EQ(half.state, kHalfOpen);
  ASSERT_TRUE(half.half_open_at.has_value());
  EXPECT_GE(*half.half_open_at, before);
  EXPECT_EQ(half.opened_at, s.opened_at);
  // The admission that moves the breaker to half open is not counted as a probe, so the single
  // configured probe is still available to the next call.
  EXPECT_EQ(half.half_open_probe_count, 0);

  EXPECT_TRUE(admit("t"));
  EXPECT_EQ(stored("t").half_open_probe_count, 1);
  const CircuitBreakerState spent = stored("t");
  EXPECT_FALSE(admit("t")) << "probes handed out";
  EXPECT_EQ(stored("t"), spent);

  succeed("t");
  EXPECT_EQ(stored("t").state, kClosed);

  // Puts the half-open record back over the closed one, so the failure starts from the same point
  // as the success did.
  save(half);
  fail("t");
  EXPECT_EQ(stored("t").state, kOpen) << "the only probe failed";
}

// Includes Redis; tests that count SQL rows skip themselves there through sql_backend().
KORVEL_INSTANTIATE_BACKENDS_ON(StorageBreakers, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
