/*
 * Exercises the circuit breaker as functions over a plain state value, with every time passed in
 * by the test, so no clock is involved. Failures move a Closed breaker to Open, an admission after
 * the cooldown moves it to HalfOpen, and the outcomes of the probes then close or reopen it. The
 * returned flags tell whether the state changed and needs saving; refused admissions are therefore
 * also checked for leaving the state untouched. The last tests cover saturating arithmetic and
 * stored state numbers outside the known three.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/records/breaker.h"

namespace korvel::records {
namespace {

// The state is stored as a plain int32_t, so the tests compare numbers; other values can occur
// too, as UnknownStoredStatesBehaveAsClosedAndAreKept shows.
constexpr int32_t kClosed = 0, kOpen = 1, kHalfOpen = 2;

// The argument order differs from BreakerConfig, which starts with window and cooldown and has the
// rate before the threshold. Both times are int64_t, so swapping them would still compile.
CircuitBreakerState breaker(int32_t threshold, int64_t window_ms, int64_t cooldown_ms, int32_t probes = 3,
                            double rate = 0.6) {
  return breaker_new("task", BreakerConfig{window_ms, cooldown_ms, rate, threshold, probes});
}

// A breaker that turned HalfOpen at `at` after being opened at 0 with the given cooldown.
CircuitBreakerState half_open(int32_t probes, double rate, int64_t cooldown_ms = 5000) {
  // With threshold 1 the single failure at 0 opens the breaker, and an admission exactly
  // cooldown_ms later is the first that can turn it HalfOpen. That admission is not counted as a
  // probe, so callers start with a probe count of 0.
  CircuitBreakerState s = breaker(1, 1000, cooldown_ms, probes, rate);
  EXPECT_TRUE(breaker_record_failure(s, 0));
  EXPECT_EQ(s.state, kOpen);
  BreakerAdmission a = breaker_admit(s, cooldown_ms);
  EXPECT_TRUE(a.admit && a.changed);
  EXPECT_EQ(s.state, kHalfOpen);
  return s;
}

TEST(BreakerTest, NewBreakerTakesItsConfiguration) {
  // All five values differ, so a mixed-up field would show. Comparing whole states also checks
  // that everything else keeps its default.
  CircuitBreakerState s = breaker_new("send", BreakerConfig{60000, 300000, 0.8, 5, 4});
  CircuitBreakerState expected;
  expected.task_name = "send";
  expected.threshold = 5;
  expected.window_ms = 60000;
  expected.cooldown_ms = 300000;
  expected.half_open_max_probes = 4;
  expected.half_open_success_rate = 0.8;
  EXPECT_EQ(s, expected);
}

TEST(BreakerTest, FailuresCountTogetherWithinTheWindowAndOpenAtThreshold) {
  struct Case {
    const char* name;
    int32_t threshold;
    std::vector<int64_t> failures;
    std::vector<int32_t> counts;
    int32_t final_state;
  };
  // The gap is measured from the previous failure, not from the first: with a window of 1000,
  // failures at 0, 1000 and 2000 count 1, 2, 3 although they span 2000. At 1001 the count restarts
  // at 1, and 1002 makes it 2, below the threshold of 3.
  const Case cases[] = {
      {"gap equal to the window counts together", 3, {0, 1000, 2000}, {1, 2, 3}, kOpen},
      {"gap above the window restarts the count", 3, {0, 1001, 1002}, {1, 1, 2}, kClosed},
      {"threshold zero opens at once", 0, {0}, {1}, kOpen},
      {"negative threshold opens at once", -4, {0}, {1}, kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CircuitBreakerState s = breaker(c.threshold, 1000, 5000);
    for (size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_TRUE(breaker_record_failure(s, c.failures[i]));
      EXPECT_EQ(s.failure_count, c.counts[i]);
      EXPECT_EQ(s.last_failure_at, c.failures[i]);
    }
    EXPECT_EQ(s.state, c.final_state);
    if (c.final_state == kOpen) {
      EXPECT_EQ(s.opened_at, c.failures.back());
    }
  }
}

TEST(BreakerTest, OpenBreakerWaitsForTheCooldownThenTurnsHalfOpen) {
  CircuitBreakerState s = breaker(1, 1000, 5000);
  ASSERT_TRUE(breaker_record_failure(s, 0));
  const CircuitBreakerState opened = s;

  // One millisecond before the cooldown ends the call must change nothing; at 5000, exactly the
  // cooldown, it admits.
  BreakerAdmission early = breaker_admit(s, 4999);
  EXPECT_FALSE(early.admit);
  EXPECT_FALSE(early.changed);
  EXPECT_EQ(s, opened);

  BreakerAdmission due = breaker_admit(s, 5000);
  EXPECT_TRUE(due.admit);
  EXPECT_TRUE(due.changed);
  CircuitBreakerState expected = opened;
  expected.state = kHalfOpen;
  expected.half_open_at = 5000;
  EXPECT_EQ(s, expected);  // opened_at, failure_count and last_failure_at unchanged
}

TEST(BreakerTest, FailureOfAnOpenBreakerDoesNotRestartTheCooldown) {
  CircuitBreakerState s = breaker(1, 1000, 5000);
  ASSERT_TRUE(breaker_record_failure(s, 0));
  // The late failure is counted, but opened_at stays 0, so the breaker is still due at 5000 and
  // not at 8000. Otherwise jobs still finishing could hold it open.
  EXPECT_TRUE(breaker_record_failure(s, 3000));
  EXPECT_EQ(s.state, kOpen);
  EXPECT_EQ(s.opened_at, 0);
  EXPECT_EQ(s.failure_count, 2);
  EXPECT_EQ(s.last_failure_at, 3000);
}

TEST(BreakerTest, HalfOpenAdmitsItsProbesThenRefuses) {
  CircuitBreakerState s = half_open(3, 0.6);
  for (int i = 1; i <= 3; ++i) {
    BreakerAdmission a = breaker_admit(s, 5001);
    EXPECT_TRUE(a.admit && a.changed);
    EXPECT_EQ(s.half_open_probe_count, i);
  }
  const CircuitBreakerState before = s;
  // Only 2 ms after half_open_at, so this is a plain refusal for lack of probes and not the stale
  // reopening tested further down.
  BreakerAdmission a = breaker_admit(s, 5002);
  EXPECT_FALSE(a.admit);
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(s, before);
}

TEST(BreakerTest, HalfOpenOutcomesDecideThePhase) {
  struct Case {
    const char* outcomes;  // 'S' success, 'F' failure, in order
    int32_t probes;
    double rate;
    const char* states;  // state after each outcome: C, O or H
  };
  // Every ordered comparison with NaN is false, so neither "best is below the rate" nor "share
  // reaches the rate" can hold.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A failure reopens at once when the best share still possible, (probes - failures) / probes, is
  // below the rate, or when it is the last probe. A success decides only when it completes the
  // probes. For "FS" with 2 probes and rate 0.5, the failure leaves 1/2, not below 0.5, so the
  // phase goes on; the success then gives 1/2 >= 0.5 and closes.
  const Case cases[] = {
      {"SSF", 3, 0.6, "HHO"},  // the failure uses up the probes although 2/3 > 0.6
      {"FSS", 3, 0.6, "HHC"},  // best after the failure is 2/3; 2/3 >= 0.6 closes
      {"F", 3, 0.9, "O"},      // 0.9 > 2/3: the required rate is out of reach
      {"SSS", 3, 0.6, "HHC"},
      {"SFS", 3, 2.0 / 3.0, "HHC"},  // rate equal to best does not reopen; equal share closes
      {"FS", 2, 0.5, "HC"},
      {"FSF", 4, 0.6, "HHO"},  // best (4-2)/4 = 0.5 < 0.6
      {"FF", 3, nan, "HH"},     // a rate that is not a number never reopens on a failure...
      {"FFF", 3, nan, "HHO"},   // ...but the probes still run out
      {"SSS", 3, nan, "HHO"},   // and the deciding success always reopens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outcomes) + " rate " + std::to_string(c.rate));
    CircuitBreakerState s = half_open(c.probes, c.rate);
    int64_t now = 6000;
    int64_t last_failure = 0;  // the failure that opened it
    for (size_t i = 0; c.outcomes[i] != '\0'; ++i, ++now) {
      // Once the phase is decided, further outcomes would test an open or closed breaker instead.
      // A wrong early decision has already been reported at its own outcome.
      if (s.state != kHalfOpen) break;
      const bool failure = c.outcomes[i] == 'F';
      if (failure) last_failure = now;
      EXPECT_TRUE(failure ? breaker_record_failure(s, now) : breaker_record_success(s, now));
      const char state = s.state == kOpen ? 'O' : s.state == kHalfOpen ? 'H' : 'C';
      EXPECT_EQ(state, c.states[i]) << "after outcome " << i;
      if (state == 'O') {
        EXPECT_EQ(s.opened_at, now);
        EXPECT_EQ(s.half_open_at, std::nullopt);
        // Reopening clears all three counters, so the next HalfOpen phase starts from zero.
        EXPECT_EQ(s.half_open_success_count + s.half_open_failure_count + s.half_open_probe_count, 0);
      }
      if (state == 'C') {
        EXPECT_EQ(s.failure_count, 0);
        EXPECT_EQ(s.opened_at, std::nullopt);
        EXPECT_EQ(s.half_open_at, std::nullopt);
        // Closing resets the failure count but keeps the time of the last failure: "FSS" keeps
        // 6000, and "SSS" keeps the 0 from half_open.
        EXPECT_EQ(s.last_failure_at, last_failure);
      }
    }
  }
}

TEST(BreakerTest, DecidingSuccessThatFallsShortReopensWithoutCountingAFailure) {
  CircuitBreakerState s = half_open(2, 0.9);
  ASSERT_TRUE(breaker_record_success(s, 6000));
  // Set by hand because a recorded failure would have reopened the breaker at once: its best
  // share, 1/2, is below 0.9.
  s.half_open_failure_count = 1;  // an earlier failure of this phase
  const int32_t failures = s.failure_count;
  ASSERT_TRUE(breaker_record_success(s, 6001));  // 2/3 < 0.9
  EXPECT_EQ(s.state, kOpen);
  EXPECT_EQ(s.failure_count, failures);
  EXPECT_EQ(s.last_failure_at, 0);
}

TEST(BreakerTest, StaleHalfOpenReopensOnceTheCooldownPassesSinceItBegan) {
  CircuitBreakerState s = half_open(2, 0.6);  // half_open_at 5000
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(breaker_admit(s, 5001).admit);
  const CircuitBreakerState handed_out = s;

  BreakerAdmission early = breaker_admit(s, 9999);
  EXPECT_FALSE(early.admit || early.changed);
  EXPECT_EQ(s, handed_out);

  // half_open_at 5000 plus the cooldown of 5000 is 10000. The call refuses and yet reports a
  // change: a new cooldown starts at 10000, so a caller must save the state even when it is not
  // admitted.
  BreakerAdmission stale = breaker_admit(s, 10000);
  EXPECT_FALSE(stale.admit);
  EXPECT_TRUE(stale.changed);
  CircuitBreakerState expected = handed_out;
  expected.state = kOpen;
  expected.opened_at = 10000;
  expected.half_open_at.reset();
  expected.half_open_probe_count = 0;
  EXPECT_EQ(s, expected);
}

TEST(BreakerTest, SuccessClosesAndKeepsTheLastFailure) {
  CircuitBreakerState s = breaker(3, 1000, 5000);
  const CircuitBreakerState fresh = s;
  EXPECT_FALSE(breaker_record_success(s, 10));  // Closed with no failures: nothing to save
  EXPECT_EQ(s, fresh);

  ASSERT_TRUE(breaker_record_failure(s, 100));
  ASSERT_TRUE(breaker_record_failure(s, 200));
  EXPECT_TRUE(breaker_record_success(s, 300));
  EXPECT_EQ(s.failure_count, 0);
  EXPECT_EQ(s.last_failure_at, 200);
  ASSERT_TRUE(breaker_record_failure(s, 400));  // within the window of the kept failure: 0 + 1
  EXPECT_EQ(s.failure_count, 1);

  CircuitBreakerState open = breaker(1, 1000, 5000);
  ASSERT_TRUE(breaker_record_failure(open, 100));
  // A success closes an Open breaker directly, without waiting for the cooldown or passing through
  // HalfOpen.
  EXPECT_TRUE(breaker_record_success(open, 150));  // a job dispatched before the breaker opened
  EXPECT_EQ(open.state, kClosed);
  EXPECT_EQ(open.opened_at, std::nullopt);
  EXPECT_EQ(open.last_failure_at, 100);
}

// Only leaving HalfOpen clears the probe counters. Opening from Closed leaves stored values as
// they are, unlike the reopening checked above.
TEST(BreakerTest, OpeningFromClosedKeepsStoredHalfOpenCounters) {
  CircuitBreakerState s = breaker(1, 1000, 5000);
  s.half_open_probe_count = 2;
  s.half_open_success_count = 1;
  ASSERT_TRUE(breaker_record_failure(s, 0));
  EXPECT_EQ(s.state, kOpen);
  EXPECT_EQ(s.half_open_probe_count, 2);
  EXPECT_EQ(s.half_open_success_count, 1);
}

TEST(BreakerTest, CountsAndElapsedTimesSaturate) {
  CircuitBreakerState closed = breaker(INT32_MAX, 1000, 5000);
  // The first failure reaches INT32_MAX, which equals the threshold and opens the breaker; the
  // second must stay there instead of wrapping to a negative count.
  closed.failure_count = INT32_MAX - 1;
  closed.last_failure_at = 0;
  ASSERT_TRUE(breaker_record_failure(closed, 1));
  ASSERT_EQ(closed.state, kOpen);
  ASSERT_TRUE(breaker_record_failure(closed, 2));
  EXPECT_EQ(closed.failure_count, INT32_MAX);

  CircuitBreakerState far = breaker(5, std::numeric_limits<int64_t>::max(), 5000);
  far.failure_count = INT32_MAX;
  far.last_failure_at = std::numeric_limits<int64_t>::min();  // now - t overflows: saturates to the max
  ASSERT_TRUE(breaker_record_failure(far, 0));
  EXPECT_EQ(far.failure_count, INT32_MAX);  // max elapsed equals the window: still together

  // 10 minus the smallest int64_t does not fit, so the elapsed time is capped at the maximum,
  // which equals the cooldown and therefore admits.
  CircuitBreakerState long_ago = breaker(5, 1000, std::numeric_limits<int64_t>::max());
  long_ago.state = kOpen;
  long_ago.opened_at = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(breaker_admit(long_ago, 10).admit);

  CircuitBreakerState no_time = breaker(5, 1000, 5000);
  no_time.state = kOpen;  // an absent opened_at counts as the epoch
  EXPECT_FALSE(breaker_admit(no_time, 4999).admit);
  EXPECT_TRUE(breaker_admit(no_time, 5000).admit);
}

TEST(BreakerTest, UnknownStoredStatesBehaveAsClosedAndAreKept) {
  for (int32_t stored : {3, 7, -1}) {
    SCOPED_TRACE(stored);
    // Threshold 2 lets the first failure pass without a transition, which shows that counting
    // alone does not rewrite the unknown number.
    CircuitBreakerState s = breaker(2, 1000, 5000);
    s.state = stored;
    EXPECT_EQ(circuit_state_of(stored), CircuitState::Closed);
    EXPECT_EQ(circuit_state_python_name(stored), "closed");
    BreakerAdmission a = breaker_admit(s, 0);
    EXPECT_TRUE(a.admit);
    EXPECT_FALSE(a.changed);
    EXPECT_FALSE(breaker_record_success(s, 0));
    ASSERT_TRUE(breaker_record_failure(s, 0));
    EXPECT_EQ(s.state, stored);
    EXPECT_EQ(s.failure_count, 1);

    // A copy, because both continuations start from one counted failure: a success writes Closed,
    // while a second failure reaches the threshold and writes Open.
    CircuitBreakerState reset = s;
    EXPECT_TRUE(breaker_record_success(reset, 1));
    EXPECT_EQ(reset.state, kClosed);

    ASSERT_TRUE(breaker_record_failure(s, 1));
    EXPECT_EQ(s.state, kOpen);
  }
}

TEST(BreakerTest, PythonNamesOfTheStates) {
  EXPECT_EQ(circuit_state_python_name(kClosed), "closed");
  EXPECT_EQ(circuit_state_python_name(kOpen), "open");
  EXPECT_EQ(circuit_state_python_name(kHalfOpen), "half_open");
}

}  // namespace
}  // namespace korvel::records
