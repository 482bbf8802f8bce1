// The scheduler loop's timing in polling and push mode, driven by a fake clock over a real SQLite
// handle (whose enqueues wake the loop in push mode), and the loop's wake-up parts.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "core/scheduler/loop.h"
#include "core/scheduler/wake_listener.h"
#include "tests/cpp/scheduler_fake_clock.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

namespace swake = scheduler::wake;

class SchedulerLoop : public SqliteStorageTest {
 protected:
  void SetUp() override {
    SqliteStorageTest::SetUp();
    clock = std::make_shared<FakeLoopClock>();
    state = scheduler::scheduler_new(storage::clone_backend(storage()), {"default"}, {}, std::nullopt, clock);
  }

  // Steps that record the fake time of each poll cycle's first call and each maintenance pass.
  // `poll_answers` are the poll calls' answers in order (false once used up); `poll_ms` the fake
  // time each poll call takes.
  scheduler::LoopSteps recording_steps() {
    return scheduler::LoopSteps{
        [this](scheduler::SchedulerState&, scheduler::JobSender&) {
          polls.push_back(clock->elapsed_ms());
          clock->advance(poll_ms.empty() ? 0 : poll_ms.front());
          if (!poll_ms.empty()) poll_ms.pop_front();
          bool answer = false;
          if (!poll_answers.empty()) {
            answer = poll_answers.front();
            poll_answers.pop_front();
          }
          return answer;
        },
        [this](scheduler::SchedulerState&) {
          maintenances.push_back(clock->elapsed_ms());
          bool answer = false;
          if (!maintenance_answers.empty()) {
            answer = maintenance_answers.front();
            maintenance_answers.pop_front();
          }
          return answer;
        },
    };
  }

  // Runs the loop on this thread until the hook gives shutdown at wait `last_wait`.
  void run(size_t last_wait, std::function<void(size_t)> hook = nullptr) {
    clock->on_wait = [this, last_wait, hook](size_t n) {
      if (hook) hook(n);
      if (n == last_wait) state->shutdown_notify.notify_one();
    };
    auto [tx, rx] = scheduler::make_job_channel(2);
    scheduler::scheduler_run_loop(state, std::move(tx), recording_steps());
  }

  void push_mode() { swake::store_listener(*state, swake::start_listener(state->storage, state->ns, state->queues)); }

  void enqueue_due_in(int64_t ms) { enqueue_one(request(std::nullopt, clock->wall0() + ms)); }

  std::shared_ptr<FakeLoopClock> clock;
  std::shared_ptr<scheduler::SchedulerState> state;
  std::vector<int64_t> polls;
  std::vector<int64_t> maintenances;
  std::deque<bool> poll_answers;
  std::deque<bool> maintenance_answers;
  std::deque<int64_t> poll_ms;
};

TEST_F(SchedulerLoop, PollingWaitDoublesToTheCapWhileIdleAndResetsAfterWork) {
  // Cycles: idle, idle, worked (a second call ends it), idle.
  poll_answers = {false, false, true, false, false};
  run(5);
  EXPECT_EQ(clock->waits, (std::vector<int64_t>{50, 100, 200, 50, 100}));
  EXPECT_EQ(polls, (std::vector<int64_t>{50, 150, 350, 350, 400}));
  EXPECT_EQ(maintenances, (std::vector<int64_t>{50, 150, 350, 400}));
}

TEST_F(SchedulerLoop, PollingIntervalAboveTheCapIsUsedOnlyUntilTheFirstIdleCycle) {
  state->config.poll_interval = std::chrono::milliseconds(500);
  maintenance_answers = {false, false, true};
  run(5);
  EXPECT_EQ(clock->waits, (std::vector<int64_t>{500, 200, 200, 500, 200}));
}

TEST_F(SchedulerLoop, PollingDispatchNotificationCutsTheWaitShort) {
  run(2, [this](size_t n) {
    if (n == 1) state->dispatch_notify.notify_one();
  });
  EXPECT_EQ(polls, (std::vector<int64_t>{0}));
}

TEST_F(SchedulerLoop, PushEnqueueDueNowPollsAtOnce) {
  push_mode();
  run(2, [this](size_t n) {
    if (n == 1) enqueue_due_in(-1);
  });
  EXPECT_EQ(polls, (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(std::get<storage::SqliteBackend>(storage().backend).listening->load());
}

TEST_F(SchedulerLoop, PushFutureDueTimePollsWhenDueWithMaintenanceOnItsGrid) {
  push_mode();
  run(11, [this](size_t n) {
    if (n == 1) enqueue_due_in(1500);
  });
  EXPECT_EQ(polls, (std::vector<int64_t>{0, 1500}));
  EXPECT_EQ(maintenances, (std::vector<int64_t>{0, 200, 400, 600, 800, 1000, 1200, 1400, 1600}));
}

TEST_F(SchedulerLoop, PushNeverPollsWithin100MsNorWaitsPast2s) {
  push_mode();
  maintenance_answers.assign(100, false);
  run(30, [this](size_t n) {
    if (n == 1) enqueue_due_in(10);
  });
  // The overdue-soon time waits for the 100 ms floor; then only the 2 s ceiling polls.
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[1], 100);
  EXPECT_EQ(polls[2], 2100);
}

TEST_F(SchedulerLoop, PushMaintenanceAfterALongPollTakesOneTickNotABurst) {
  push_mode();
  // The tick at 200 reports work; the poll cycle it starts lasts 700 ms.
  maintenance_answers = {false, true, false, false};
  poll_ms = {0, 700};
  run(5);
  EXPECT_EQ(maintenances, (std::vector<int64_t>{0, 200, 900, 1000}));
  EXPECT_EQ(polls, (std::vector<int64_t>{0, 200}));
}

// A backlog (every poll call finds work) or a worker woken at every wait must not starve the
// maintenance pass: it keeps its 200 ms grid in both modes.
TEST_F(SchedulerLoop, MaintenanceKeepsItsGridUnderABacklogInPollingMode) {
  poll_answers.assign(40, true);
  poll_ms.assign(40, 50);
  run(4);
  // The first cycle starts after the first 50 ms wait; no wait follows a cycle cut short.
  EXPECT_EQ(maintenances, (std::vector<int64_t>{250, 450, 650}));
}

TEST_F(SchedulerLoop, MaintenanceKeepsItsGridWhileWokenAtEveryWaitInPushMode) {
  push_mode();
  run(30, [this](size_t) {
    clock->advance(50);
    state->dispatch_notify.notify_one();  // a job finished: room for another claim
  });
  EXPECT_EQ(maintenances, (std::vector<int64_t>{50, 200, 400, 600, 800, 1000, 1200, 1400}));
}

TEST_F(SchedulerLoop, PushMaintenanceKeepsItsGridUnderABacklog) {
  push_mode();
  poll_answers.assign(40, true);
  poll_ms.assign(40, 50);
  run(6);
  EXPECT_EQ(maintenances, (std::vector<int64_t>{50, 200, 400, 600, 800}));
}

TEST_F(SchedulerLoop, ShutdownClosesTheJobChannelAfterTheQueuedJobs) {
  auto [tx, rx] = scheduler::make_job_channel(2);
  scheduler::LoopSteps steps{
      [](scheduler::SchedulerState&, scheduler::JobSender& sender) {
        Job j;
        j.id = "queued";
        (void)sender.try_send(j);
        return false;
      },
      [](scheduler::SchedulerState&) { return false; },
  };
  clock->on_wait = [this](size_t n) {
    if (n == 2) state->shutdown_notify.notify_one();
  };
  scheduler::scheduler_run_loop(state, std::move(tx), steps);
  EXPECT_EQ(rx.recv()->id, "queued");
  EXPECT_FALSE(rx.recv().has_value());
}

TEST_F(SchedulerLoop, ShutdownGivenBeforeTheLoopStartsEndsItAtTheFirstWait) {
  state->shutdown_notify.notify_one();
  run(0);
  EXPECT_TRUE(polls.empty());
}

TEST_F(SchedulerLoop, LocalDueTimesAreBoundedDistinctAndPruned) {
  const int64_t base = clock->wall0() + 10000;
  for (int64_t i = 0; i < 1024; ++i) swake::record_local_due_time(*state, base + i);
  swake::record_local_due_time(*state, base + 5);  // already present: nothing changes
  swake::record_local_due_time(*state, base - 1);  // the 1025th: the latest goes
  EXPECT_EQ(state->due_times.size(), 1024u);
  EXPECT_EQ(*state->due_times.rbegin(), base + 1022);
  EXPECT_EQ(swake::next_due_in(*state), std::chrono::milliseconds(2000));
  swake::prune_due_times(*state, base + 1021);
  EXPECT_EQ(state->due_times, (std::set<int64_t>{base + 1022}));
  swake::prune_due_times(*state, std::numeric_limits<int64_t>::max());
  swake::record_local_due_time(*state, clock->wall0() + 700);
  EXPECT_EQ(swake::next_due_in(*state), std::chrono::milliseconds(700));
  swake::record_local_due_time(*state, clock->wall0() - 5);
  EXPECT_EQ(swake::next_due_in(*state), std::chrono::milliseconds(0));
}

TEST_F(SchedulerLoop, WakeTakePollsForAFlagOrAnEmptyList) {
  const auto& backend = std::get<storage::SqliteBackend>(storage().backend);
  EXPECT_TRUE(swake::take(*backend.wake_state).poll_now);
  backend.wake_state->record_due_time(clock->wall0() + 1000);
  auto batch = swake::take(*backend.wake_state);
  EXPECT_FALSE(batch.poll_now);
  EXPECT_EQ(batch.due_times, (std::vector<int64_t>{clock->wall0() + 1000}));
  backend.wake_state->record_due_time(clock->wall0() + 1000);
  backend.wake_state->set_wake_now();
  EXPECT_TRUE(swake::take(*backend.wake_state).poll_now);
}

TEST_F(SchedulerLoop, ArmDueTimeRecordsTheFutureLocallyAndWakesForNow) {
  const auto& backend = std::get<storage::SqliteBackend>(storage().backend);
  swake::arm_due_time(*state, "default", clock->wall0() + 1);
  EXPECT_EQ(state->due_times.size(), 1u);
  EXPECT_FALSE(backend.wake_state->peek().wake_now);
  // Equal to now takes the in-process wake, not the local set.
  swake::arm_due_time(*state, "default", clock->wall0());
  EXPECT_EQ(state->due_times.size(), 1u);
  EXPECT_TRUE(backend.wake_state->peek().wake_now);
}

TEST_F(SchedulerLoop, DisablingPushEmptiesTheSlot) {
  push_mode();
  swake::disable_push(*state);
  EXPECT_TRUE(state->push_disabled.load());
  EXPECT_FALSE(swake::take_listener(*state).has_value());
}

}  // namespace
}  // namespace korvel::testing
