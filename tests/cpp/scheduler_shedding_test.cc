// The poller's shedding and pacing: CoDel's drop schedule, rate-limit and breaker decisions,
// dropping over a rate limit, and the paused-queue cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/poller.h"
#include "core/scheduler/shedding.h"
#include "core/storage/control.h"
#include "tests/cpp/scheduler_fake_clock.h"
#include "tests/cpp/scheduler_result_fixture.h"

namespace korvel::testing {
namespace {

namespace poller = scheduler::poller;

// Time is passed in by hand in the CoDel tests and through a fake clock in the paused-queue test,
// so neither has to sleep for an interval to pass.
class SchedulerShedding : public SchedulerFixture {
 protected:
  std::shared_ptr<scheduler::SchedulerState> codel_scheduler() {
    auto state = make_scheduler();
    scheduler::QueueConfigEntry codel;
    codel.codel_target_ms = 100;
    codel.codel_interval_ms = 1000;
    EXPECT_TRUE(scheduler::configure_queue(*state, "default", codel).ok());
    return state;
  }

  // Whether CoDel keeps one job of `sojourn` ms at `now` (jobs are not stored: a drop writes
  // nothing but its event).
  bool keeps(scheduler::SchedulerState& state, int64_t now, int64_t sojourn) {
    Job job;
    job.id = "job-" + std::to_string(now);
    job.queue = "default";
    job.task_name = "task";
    // The wait is expressed only through `scheduled_at`: at `now` = 5000 a sojourn of 900 gives
    // 4100.
    job.scheduled_at = now - sojourn;
    auto kept = poller::codel_check(state, {job}, now);
    EXPECT_TRUE(kept.ok()) << kept.error().to_string();
    // A failed check also counts as not kept, but the expectation above has already failed the
    // test by then.
    return kept.ok() && kept->size() == 1;
  }
};

TEST_P(SchedulerShedding, CodelDropsAtShrinkingGapsUnderSustainedOverload) {
  auto state = codel_scheduler();
  const int64_t t = 10'000'000;
  struct Step {
    int64_t at;
    int64_t sojourn;
    bool kept;
  };
  // The steps share one CoDel state and must run in this order. After the nth drop the next is due
  // interval / sqrt(n) later: 1000 / sqrt(2) = 707, so +2000 leads to +2707, and 1000 / sqrt(3) =
  // 577 leads to +3284. The probe one millisecond before each drop pins the exact boundary.
  const Step steps[] = {
      {t, 150, true},           // first time above target: the interval starts
      {t + 999, 900, true},     // still inside the interval
      {t + 1000, 900, false},   // drop, count 1, next in 1000 ms
      {t + 1999, 900, true},
      {t + 2000, 900, false},   // count 2: next in 707 ms
      {t + 2706, 900, true},
      {t + 2707, 900, false},   // count 3: next in 577 ms
      {t + 3283, 900, true},
      {t + 3284, 900, false},
      {t + 3285, 50, true},     // under target: dropping ends
  };
  for (const Step& s : steps) EXPECT_EQ(keeps(*state, s.at, s.sojourn), s.kept) << "at +" << s.at - t;
  EXPECT_FALSE(state->codel_states["default"].dropping);
  // One event for each drop, at +1000, +2000, +2707 and +3284; the jobs that were kept publish
  // nothing.
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>(4, "job.dead")));
  EXPECT_EQ(hub->events()[0].reason, "codel: sojourn 900ms exceeded target 100ms under sustained overload");
}

TEST_P(SchedulerShedding, CodelReentryWithinEightIntervalsResumesTwoCountsLower) {
  auto state = codel_scheduler();
  const int64_t t = 10'000'000;
  scheduler::CodelState& s = state->codel_states["default"];
  // Seeds a queue that has left the dropping state with a count of 5. The time t - 1000 is one
  // interval back, inside the window of 8 * 1000 ms, so the next drop resumes at 5 - 2 = 3.
  s = {1, t - 1000, 5, false};
  EXPECT_FALSE(keeps(*state, t, 500));
  EXPECT_EQ(state->codel_states["default"].count, 3u);
  // 9000 ms is beyond the 8000 ms window, so the old count is forgotten and the drop starts again
  // at 1.
  state->codel_states["default"] = {1, t - 9000, 5, false};
  EXPECT_FALSE(keeps(*state, t, 500));
  EXPECT_EQ(state->codel_states["default"].count, 1u);
}

TEST_P(SchedulerShedding, DecisionsFollowQueueRateBreakerAndTaskRate) {
  auto state = make_scheduler();
  scheduler::QueueConfigEntry limited;
  // One token an hour: the first decision takes it and no refill comes while the test runs, so the
  // second is refused.
  limited.rate_limit = "1/h";
  ASSERT_TRUE(scheduler::configure_queue(*state, "limited", limited).ok());
  scheduler::TaskSettings dropper;
  dropper.rate_limit = admission::parse_rate("1/h");
  dropper.on_excess_drop = true;
  scheduler::register_circuit_breakers(*state, "dropper", dropper);
  scheduler::TaskSettings broken;
  broken.breaker_enabled = true;
  broken.threshold = 1;
  broken.rate_limit = admission::parse_rate("1/h");
  scheduler::register_circuit_breakers(*state, "broken", broken);
  // With a threshold of 1 this single failure opens the breaker.
  ASSERT_TRUE(storage::breaker_record_failure(storage(), "broken").ok());

  // Each call can use up a token, so the order of the expectations below is part of the test.
  auto decide = [&](const std::string& queue, const std::string& task) {
    Job job;
    job.queue = queue;
    job.task_name = task;
    auto d = poller::dispatch_decision(*state, job);
    EXPECT_TRUE(d.ok()) << d.error().to_string();
    return d.ok() ? *d : poller::DispatchDecision{};
  };
  // Takes the only token of the queue `limited`; the later calls on that queue rely on it being
  // gone.
  EXPECT_TRUE(std::holds_alternative<poller::Admit>(decide("limited", "plain")));
  // A refused queue token delays a task without settings.
  EXPECT_EQ(std::get<poller::Delay>(decide("limited", "plain")).ms, 1000);
  EXPECT_TRUE(std::holds_alternative<poller::Admit>(decide("default", "dropper")));
  EXPECT_EQ(std::get<poller::Shed>(decide("default", "dropper")).reason,
            "rate_limit: task 'dropper' is over its dispatch rate limit, and its on_excess is drop");
  // The queue is checked before the task's own bucket, so the reason names the queue, while the
  // choice to drop still comes from the task's settings.
  EXPECT_EQ(std::get<poller::Shed>(decide("limited", "dropper")).reason,
            "rate_limit: queue 'limited' is over its dispatch rate limit, and its on_excess is drop");
  // An open breaker delays 5000 ms before the task's bucket is touched.
  EXPECT_EQ(std::get<poller::Delay>(decide("default", "broken")).ms, 5000);
  // No bucket row exists for the task, which shows that the breaker answered first and no token
  // was spent.
  EXPECT_EQ(count("rate_limits", "key = 'broken'"), 0);
  EXPECT_EQ(count("rate_limits", "key = 'queue:limited'"), 1);
}

TEST_P(SchedulerShedding, DropOverTheRateLimitDeadLettersTheJobAndCountsAsWork) {
  auto state = make_scheduler();
  scheduler::TaskSettings t;
  t.rate_limit = admission::parse_rate("1/h");
  t.on_excess_drop = true;
  scheduler::register_circuit_breakers(*state, "t", t);
  NewJob first = request();
  first.task_name = "t";
  // Both jobs are already due, the first by 10 ms and the second by 5 ms, so the first is claimed
  // first and takes the only token.
  first.scheduled_at -= 10;
  NewJob second = first;
  second.scheduled_at += 5;
  enqueue_one(first);
  const std::string shed_id = enqueue_one(second).id;
  // `rx` is never read but has to stay in scope, since a channel whose receiver is gone refuses
  // jobs.
  auto [tx, rx] = scheduler::make_job_channel(2);
  EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
  // Nothing is sent to a worker this time, yet the poll returns true because dropping a job is
  // work too.
  EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
  // The doubled quotes around t are SQL escapes; the stored error reads 't' with single ones.
  EXPECT_EQ(count("dead_letter", "original_job_id = '" + shed_id +
                                     "' AND error = 'rate_limit: task ''t'' is over its dispatch rate limit, and its "
                                     "on_excess is drop' AND metadata = '{\"shed\":\"rate_limit\"}' AND shed = TRUE"),
            1);
  EXPECT_EQ(count("rate_limits", "key = 't'"), 1);
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>{"job.started", "job.dead"}));
}

TEST_P(SchedulerShedding, OpenBreakerPutsTheJobBackFiveToSevenAndAHalfSecondsLater) {
  auto state = make_scheduler();
  scheduler::TaskSettings t;
  t.breaker_enabled = true;
  t.threshold = 1;
  scheduler::register_circuit_breakers(*state, "task", t);
  ASSERT_TRUE(storage::breaker_record_failure(storage(), "task").ok());
  const std::string id = enqueue_one(request()).id;
  auto [tx, rx] = scheduler::make_job_channel(1);
  // Taken before the poll, so that the real clock can only move the new time later than `t0` +
  // 5000.
  const int64_t t0 = clock::now_ms();
  EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
  // The condition on `status` makes sure the job is back in its waiting state, not merely
  // rescheduled.
  const int64_t at = scalar("SELECT scheduled_at FROM jobs WHERE id = '" + id + "' AND status = 0");
  EXPECT_GE(at, t0 + 5000);
  // The delay is 5000 ms plus a spread of up to half of that, 2500. The upper bound reads the
  // clock again to allow for the time the poll itself took.
  EXPECT_LE(at, clock::now_ms() + 7500);
}

TEST_P(SchedulerShedding, PausedQueueLeavesTheClaimsAfterTheNextRefresh) {
  auto clock_ = std::make_shared<FakeLoopClock>();
  // Built directly instead of through `make_scheduler`, to choose the two queues and to pass in
  // the fake clock.
  auto state = scheduler::scheduler_new(storage::clone_backend(storage()), {"a", "b"}, {}, std::nullopt, clock_);
  ASSERT_TRUE(storage::pause_queue(storage(), "a", std::nullopt).ok());
  // The call returns the queues that may still be claimed from. The pause is already stored, but
  // the list is not refreshed until more than 1000 ms have passed.
  EXPECT_EQ(poller::paused_queue_cache(*state), (std::vector<std::string>{"a", "b"}));
  clock_->advance(1000);  // exactly one second is not enough
  EXPECT_EQ(poller::paused_queue_cache(*state), (std::vector<std::string>{"a", "b"}));
  clock_->advance(1);
  EXPECT_EQ(poller::paused_queue_cache(*state), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(storage::resume_queue(storage(), "a", std::nullopt).ok());
  // Counted from the refresh one step earlier, not from the start, so another full 1001 ms is
  // needed.
  clock_->advance(1001);
  EXPECT_EQ(poller::paused_queue_cache(*state), (std::vector<std::string>{"a", "b"}));
}

// GoogleTest runs TEST_P bodies only for instantiated suites; without this line none of the tests
// above would run.
KORVEL_INSTANTIATE_BACKENDS(SchedulerShedding);

}  // namespace
}  // namespace korvel::testing
