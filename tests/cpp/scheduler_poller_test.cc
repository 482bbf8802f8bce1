// The poller against a real SQLite file with a recording events hub: claims, concurrency limits,
// hand-over over the job channel, jobs held by another owner, expiry, and the put-back of claimed
// jobs when a step fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/scheduler/completion.h"
#include "core/scheduler/poller.h"
#include "tests/cpp/scheduler_fake_clock.h"
#include "tests/cpp/scheduler_result_fixture.h"

namespace korvel::testing {
namespace {

class SchedulerPoller : public SchedulerFixture {
 protected:
  std::shared_ptr<scheduler::SchedulerState> batch_scheduler(uint64_t batch_size = 10) {
    scheduler::SchedulerConfig config;
    config.batch_size = batch_size;
    return make_scheduler(std::nullopt, config);
  }

  std::vector<std::string> enqueue_n(int n, int64_t scheduled_at) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(enqueue_one(request(std::nullopt, scheduled_at - n + i)).id);
    return ids;
  }

  int64_t scheduled_at(const std::string& id) {
    return scalar("SELECT scheduled_at FROM jobs WHERE id = '" + id + "'");
  }
  int64_t status(const std::string& id) { return scalar("SELECT status FROM jobs WHERE id = '" + id + "'"); }
};

TEST_P(SchedulerPoller, TaskConcurrencyLimitHandsOverTheLastThreeAndDelaysTheRest) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = batch_scheduler();
  scheduler::TaskSettings task;
  task.max_concurrent = 3;
  scheduler::register_circuit_breakers(*state, "task", task);
  const int64_t t0 = clock::now_ms();
  auto ids = enqueue_n(10, t0);
  auto [tx, rx] = scheduler::make_job_channel(5);
  EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
  const int64_t t1 = clock::now_ms();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    if (i < 7) {
      EXPECT_EQ(status(ids[i]), 0);
      EXPECT_GE(scheduled_at(ids[i]), t0 + 500);
      EXPECT_LE(scheduled_at(ids[i]), t1 + 750);
      EXPECT_EQ(count("execution_claims", "job_id = '" + ids[i] + "'"), 0);
    } else {
      EXPECT_EQ(rx.try_recv()->id, ids[i]);
    }
  }
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>(3, "job.started")));
  EXPECT_EQ(scheduler::dispatcher::task_in_flight_count(*state, "task"), 3u);
  // The earliest put-back time is kept for a push-mode loop.
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 7; ++i) earliest = std::min(earliest, scheduled_at(ids[i]));
  EXPECT_EQ(state->due_times, (std::set<int64_t>{earliest}));
}

TEST_P(SchedulerPoller, StartedEventCarriesAttemptEpochAndPayloadOnlyWhenWanted) {
  hub->wants_payload_ = true;
  auto state = make_scheduler();
  const std::string id = enqueue_one(request()).id;
  auto [tx, rx] = scheduler::make_job_channel(1);
  ASSERT_TRUE(scheduler::poll_and_dispatch(*state, tx));
  auto events = hub->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].job_id, id);
  EXPECT_EQ(events[0].attempt, 0);
  EXPECT_EQ(events[0].claim_epoch, state->dispatcher.in_flight.at(id).epoch);
  EXPECT_EQ(events[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(state->claim_tokens->find(id), scheduler::claim_token(*events[0].claim_epoch));
}

TEST_P(SchedulerPoller, ClosedChannelPutsJobsBackShortlyWithoutStartedEvents) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = batch_scheduler(4);
  auto ids = enqueue_n(2, clock::now_ms());
  auto [tx, rx] = scheduler::make_job_channel(2);
  { auto gone = std::move(rx); }
  const int64_t t0 = clock::now_ms();
  EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
  const int64_t t1 = clock::now_ms();
  for (const std::string& id : ids) {
    EXPECT_EQ(status(id), 0);
    EXPECT_GE(scheduled_at(id), t0 + 100);
    EXPECT_LE(scheduled_at(id), t1 + 150);
  }
  EXPECT_TRUE(hub->events().empty());
  EXPECT_EQ(scheduler::dispatcher::in_flight_count(*state), 0u);
  EXPECT_EQ(state->claim_tokens->size(), 0u);
}

TEST_P(SchedulerPoller, JobWhoseExecutionClaimAnotherOwnerHoldsIsLeftUntouched) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  for (uint64_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    auto state = batch_scheduler(batch);
    const std::string id = enqueue_one(request()).id;
    auto other = storage::claim_execution(storage(), id, "worker-b");
    ASSERT_TRUE(other.ok() && other->has_value());
    auto [tx, rx] = scheduler::make_job_channel(2);
    EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(status(id), 1);
    EXPECT_EQ(count("execution_claims", "job_id = '" + id + "' AND worker_id = 'worker-b'"), 1);
    EXPECT_EQ(scheduler::dispatcher::in_flight_count(*state), 0u);
    EXPECT_FALSE(rx.try_recv().has_value());
  }
}

TEST_P(SchedulerPoller, NothingIsClaimedAtTheInFlightCapOrWithoutFreeSlots) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  scheduler::SchedulerConfig config;
  config.max_in_flight = 1;
  auto state = make_scheduler(std::nullopt, config);
  scheduler::dispatcher::track_dispatch(*state, "elsewhere", "task", "default", 0, 1);
  const std::string id = enqueue_one(request()).id;
  auto [tx, rx] = scheduler::make_job_channel(1);
  EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
  EXPECT_EQ(status(id), 0);
  auto uncapped = make_scheduler();
  auto [full, full_rx] = scheduler::make_job_channel(1);
  Job filler;
  ASSERT_EQ(full.try_send(filler), scheduler::SendResult::Sent);
  ASSERT_EQ(full.try_send(filler), scheduler::SendResult::Sent);
  EXPECT_FALSE(scheduler::poll_and_dispatch(*uncapped, full));
  EXPECT_EQ(status(id), 0);
}

// Below the in-flight cap, the job channel is what stops a poll; the release of a job that has left
// it wakes the loop at once instead of after its poll interval.
TEST_P(SchedulerPoller, PollStoppedByAFullChannelIsWokenByTheNextRelease) {
  for (uint64_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    auto state = batch_scheduler(batch);
    enqueue_n(3, clock::now_ms());
    auto [tx, rx] = scheduler::make_job_channel(1);  // room for two jobs
    ASSERT_TRUE(scheduler::poll_and_dispatch(*state, tx));
    if (tx.free_slots() > 0) {
      ASSERT_TRUE(scheduler::poll_and_dispatch(*state, tx));
    }
    ASSERT_EQ(tx.free_slots(), 0u);
    EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx)) << "the channel is full";
    EXPECT_FALSE(state->dispatch_notify.try_take());
    auto taken = rx.try_recv();
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(scheduler::take_in_flight(*state, taken->id).has_value());
    EXPECT_TRUE(state->dispatch_notify.try_take()) << "released after a poll found no room";
    ASSERT_TRUE(scheduler::poll_and_dispatch(*state, tx)) << "the third job fits";
    auto second = rx.try_recv();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(scheduler::take_in_flight(*state, second->id).has_value());
    EXPECT_FALSE(state->dispatch_notify.try_take()) << "no poll went without room since the last release";
  }
}

TEST_P(SchedulerPoller, ExpiredJobIsCancelledWithAnEventInsteadOfHandedOver) {
  auto state = make_scheduler();
  NewJob r = request();
  r.expires_at = clock::now_ms() - 1000;
  const std::string id = enqueue_one(std::move(r)).id;
  auto [tx, rx] = scheduler::make_job_channel(1);
  EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
  EXPECT_FALSE(rx.try_recv().has_value());
  auto events = hub->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events::kind_name(events[0].kind), "job.cancelled");
  EXPECT_EQ(events[0].job_id, id);
  EXPECT_EQ(events[0].reason, "expired before execution");
}

// A failing dead-letter move inside CoDel ends the call; the jobs it claimed must not stay Running.
TEST_P(SchedulerPoller, ClaimedJobsGoBackToPendingWhenTheCallFails) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = batch_scheduler(4);
  scheduler::QueueConfigEntry codel;
  codel.codel_target_ms = 100;
  codel.codel_interval_ms = 1000;
  ASSERT_TRUE(scheduler::configure_queue(*state, "default", codel).ok());
  state->codel_states["default"].first_above_time = 1;  // above target long enough: the next late job drops
  auto ids = enqueue_n(3, clock::now_ms() - 5000);
  exec("DROP TABLE dead_letter");
  auto [tx, rx] = scheduler::make_job_channel(4);
  const int64_t t0 = clock::now_ms();
  EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
  for (const std::string& id : ids) {
    EXPECT_EQ(status(id), 0);
    EXPECT_GE(scheduled_at(id), t0);
    EXPECT_LE(scheduled_at(id), clock::now_ms());
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

// A process that dies after the claim but before it wrote the execution claim would leave the job
// Running with no claim, where orphan recovery never looks. Here the execution claim is refused and
// so is every put-back (as if the process had gone): the job must still not be Running unclaimed.
TEST_P(SchedulerPoller, ClaimWhoseExecutionClaimFailsLeavesNoJobRunningUnclaimed) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  if (dialect() == sql::Dialect::Sqlite) {
    exec("CREATE TRIGGER refuse_claims BEFORE INSERT ON execution_claims BEGIN SELECT RAISE(ABORT, 'refused'); END");
    exec("CREATE TRIGGER refuse_put_back BEFORE UPDATE ON jobs WHEN OLD.status = 1 AND NEW.status = 0 "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
    exec("CREATE TRIGGER refuse_claims BEFORE INSERT ON execution_claims FOR EACH ROW EXECUTE FUNCTION refuse()");
    exec("CREATE TRIGGER refuse_put_back BEFORE UPDATE ON jobs FOR EACH ROW "
         "WHEN (OLD.status = 1 AND NEW.status = 0) EXECUTE FUNCTION refuse()");
  }
  for (uint64_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    auto state = batch_scheduler(batch);
    const std::string id = enqueue_one(request()).id;
    auto [tx, rx] = scheduler::make_job_channel(4);
    EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(status(id), 0);
    EXPECT_EQ(count("jobs", "status = 1"), 0);
    EXPECT_FALSE(rx.try_recv().has_value());
    exec("DELETE FROM jobs");
  }
}

// A pool that can start `room` jobs, none of the tasks in `no_room_for`; or, with `kinds`, the jobs
// of each kind's tasks up to its count.
class FakeStartRoom : public scheduler::StartRoom {
 public:
  uint64_t room() override { return room_; }
  std::vector<scheduler::KindRoom> room_by_kind() override {
    return kinds.empty() ? StartRoom::room_by_kind() : kinds;
  }
  bool reserve(const Job& job) override {
    for (scheduler::KindRoom& kind : kinds) {
      if (!kind.tasks.admits(job.task_name)) continue;
      if (kind.count == 0) return false;
      --kind.count;
      reserved.push_back(job.id);
      return true;
    }
    if (room_ == 0 || no_room_for.contains(job.task_name)) return false;
    --room_;
    reserved.push_back(job.id);
    return true;
  }
  void unreserve(const std::string& job_id) override {
    std::erase(reserved, job_id);
    ++room_;
  }
  void set_room_notify(std::function<void()>) override {}
  uint64_t taken() override { return taken_; }

  uint64_t room_ = 0;
  uint64_t taken_ = 0;
  std::set<std::string> no_room_for;
  std::vector<scheduler::KindRoom> kinds;
  std::vector<std::string> reserved;
};

TEST_P(SchedulerPoller, ClaimsOnlyWhatThePoolCanStartAndLeavesTheRestPendingInPlace) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  for (uint64_t batch : {1u, 10u}) {
    SCOPED_TRACE(batch);
    auto state = batch_scheduler(batch);
    auto room = std::make_shared<FakeStartRoom>();
    state->start_room = room;
    const int64_t t0 = clock::now_ms();
    auto ids = enqueue_n(4, t0);
    auto [tx, rx] = scheduler::make_job_channel(8);

    // No room: nothing is claimed, and the next room freed wakes the loop.
    EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(count("jobs", "status = 1"), 0);
    EXPECT_TRUE(state->room_wanted.load());
    scheduler::dispatcher::room_freed(*state);
    EXPECT_TRUE(state->dispatch_notify.try_take());
    EXPECT_FALSE(state->room_wanted.load());

    // Room for two: two are claimed, each with its room reserved; the others stay pending, unclaimed.
    room->room_ = 2;
    while (scheduler::poll_and_dispatch(*state, tx)) {
    }
    EXPECT_EQ(room->reserved, (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(rx.try_recv()->id, ids[0]);
    EXPECT_EQ(rx.try_recv()->id, ids[1]);
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(count("jobs", "status = 1"), 2);
    for (int i = 2; i < 4; ++i) EXPECT_EQ(scheduled_at(ids[i]), t0 - 4 + i);

    // Room, but none for the claimed job's kind: it goes back where it was, its claim cleared.
    room->room_ = 1;
    room->no_room_for = {"task"};
    EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(status(ids[2]), 0);
    EXPECT_EQ(scheduled_at(ids[2]), t0 - 2);
    EXPECT_EQ(count("execution_claims", "job_id = '" + ids[2] + "'"), 0);
    EXPECT_TRUE(state->room_wanted.load());
    EXPECT_FALSE(rx.try_recv().has_value());
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
  }
}

// A job the pool has no room for goes back before its rate limit is looked at: it spends no token,
// so a task at its rate with on_excess "drop" is not shed for the polls that found no room, and it
// runs once room frees.
TEST_P(SchedulerPoller, AJobWithoutRoomSpendsNoRateLimitToken) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  for (uint64_t batch : {1u, 10u}) {
    SCOPED_TRACE(batch);
    hub = std::make_shared<RecordingHub>();
    auto state = batch_scheduler(batch);
    scheduler::TaskSettings task;
    task.rate_limit = records::Rate{1, 1.0 / 60};
    task.on_excess_drop = true;
    scheduler::register_circuit_breakers(*state, "task", task);
    auto room = std::make_shared<FakeStartRoom>();
    room->room_ = 1;
    room->no_room_for = {"task"};
    state->start_room = room;
    const int64_t t0 = clock::now_ms();
    const std::string id = enqueue_n(1, t0)[0];
    auto [tx, rx] = scheduler::make_job_channel(8);
    for (int poll = 0; poll < 3; ++poll) {
      EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
      EXPECT_EQ(status(id), 0);
      EXPECT_EQ(scheduled_at(id), t0 - 1);
      EXPECT_EQ(count("execution_claims", "job_id = '" + id + "'"), 0);
    }
    EXPECT_EQ(count("dead_letter", "1 = 1"), 0);
    EXPECT_TRUE(hub->kinds().empty());

    room->no_room_for.clear();
    EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(rx.try_recv()->id, id);
    EXPECT_EQ(hub->kinds(), std::vector<std::string>{"job.started"});
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
    exec("DELETE FROM rate_limits");
  }
}

// A kind of room that is full is not claimed for: its jobs stay pending as they were, unclaimed,
// while the jobs of a kind with room behind them are claimed; once room of the full kind frees,
// its jobs are claimed in their order.
TEST_P(SchedulerPoller, AFullKindIsNotClaimedForAndHoldsUpNoOtherKind) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  for (uint64_t batch : {1u, 10u}) {
    SCOPED_TRACE(batch);
    hub = std::make_shared<RecordingHub>();
    auto state = batch_scheduler(batch);
    auto room = std::make_shared<FakeStartRoom>();
    room->kinds = {scheduler::KindRoom{0, TaskFilter::except({"atask"})},
                   scheduler::KindRoom{5, TaskFilter::only({"atask"})}};
    state->start_room = room;
    const int64_t t0 = clock::now_ms();
    const std::vector<std::string> sync = enqueue_n(3, t0 - 10);
    std::vector<std::string> async;
    for (int i = 0; i < 2; ++i) {
      NewJob r = request(std::nullopt, t0 - 5 + i);
      r.task_name = "atask";
      async.push_back(enqueue_one(std::move(r)).id);
    }
    auto [tx, rx] = scheduler::make_job_channel(8);
    while (scheduler::poll_and_dispatch(*state, tx)) {
    }
    EXPECT_EQ(room->reserved, async);
    for (const std::string& id : async) EXPECT_EQ(rx.try_recv()->id, id);
    EXPECT_FALSE(rx.try_recv().has_value());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(status(sync[i]), 0);
      EXPECT_EQ(scheduled_at(sync[i]), t0 - 10 - 3 + i);
    }
    EXPECT_EQ(count("execution_claims", "1 = 1"), 2);
    EXPECT_EQ(hub->kinds(), (std::vector<std::string>(2, "job.started")));
    // A full kind: the room it frees wakes the loop.
    EXPECT_TRUE(state->room_wanted.load());

    room->kinds[0].count = 2;
    while (scheduler::poll_and_dispatch(*state, tx)) {
    }
    EXPECT_EQ(rx.try_recv()->id, sync[0]);
    EXPECT_EQ(rx.try_recv()->id, sync[1]);
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(status(sync[2]), 0);
    EXPECT_EQ(scheduled_at(sync[2]), t0 - 11);
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
  }
}

// A batch poll that finds only part of its batch free while jobs of the worker run waits briefly
// for the room they free and takes it all in one claim, instead of one claim per freed thread;
// with nothing running it claims at once.
TEST_P(SchedulerPoller, ABatchClaimTakesTheRoomFreedWhileItWaitedInOneClaim) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running);
    auto state = batch_scheduler(4);
    auto fake = std::make_shared<FakeLoopClock>();
    state->clock = fake;
    state->poller_memory.last_claim = std::chrono::milliseconds(1);
    auto room = std::make_shared<FakeStartRoom>();
    room->room_ = 1;
    state->start_room = room;
    if (running) room->taken_ = 3;
    // The other threads free while the poll waits.
    fake->on_wait = [&](size_t) {
      room->room_ += 3;
      scheduler::dispatcher::room_freed(*state);
    };
    const std::vector<std::string> ids = enqueue_n(6, clock::now_ms());
    auto [tx, rx] = scheduler::make_job_channel(8);
    EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(state->poller_memory.claims, 1u);
    EXPECT_EQ(room->reserved, running ? std::vector<std::string>(ids.begin(), ids.begin() + 4)
                                      : std::vector<std::string>{ids[0]});
    EXPECT_EQ(fake->waits.size(), running ? 1u : 0u);
    EXPECT_LE(fake->elapsed_ms(), 2) << "the wait is bounded";
    room->room_ = 10;
    while (scheduler::poll_and_dispatch(*state, tx)) {
    }
    while (rx.try_recv()) {
    }
  }
}

// The wait is for room that frees soon: jobs that typically hold their room longer than the wait
// (the last claim's time) would free it one by one after the free threads had waited it out, so
// the poll claims at once; jobs known to be short, or jobs of unknown length, are waited for.
TEST_P(SchedulerPoller, ABatchClaimWaitsOnlyForJobsThatTypicallyEndWithinTheWait) {
  struct Case {
    std::chrono::microseconds hold;
    size_t waits;
    size_t claimed;
  };
  for (const Case c : {Case{std::chrono::microseconds(0), 1, 4}, Case{std::chrono::microseconds(500), 1, 4},
                       Case{std::chrono::microseconds(5000), 0, 1}}) {
    SCOPED_TRACE(c.hold.count());
    auto state = batch_scheduler(64);
    auto fake = std::make_shared<FakeLoopClock>();
    state->clock = fake;
    state->poller_memory.last_claim = std::chrono::milliseconds(1);
    auto room = std::make_shared<FakeStartRoom>();
    room->kinds = {scheduler::KindRoom{1, TaskFilter{}, 3, c.hold}};
    room->taken_ = 3;
    state->start_room = room;
    fake->on_wait = [&](size_t) {
      room->kinds[0].count += 3;
      room->kinds[0].taken = 0;
      room->taken_ = 0;
      scheduler::dispatcher::room_freed(*state);
    };
    const std::vector<std::string> ids = enqueue_n(4, clock::now_ms());
    auto [tx, rx] = scheduler::make_job_channel(8);
    EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(fake->waits.size(), c.waits);
    EXPECT_EQ(state->poller_memory.claims, 1u);
    EXPECT_EQ(room->reserved, std::vector<std::string>(ids.begin(), ids.begin() + c.claimed));
    while (rx.try_recv()) {
    }
  }
}

// A pool of two kinds: free threads wait for one claim only while threads still run, not for the
// async slots that async jobs keep freeing (they cannot make a claim of any task larger than the
// threads allow). Counted: how often the poll waited, and its one claim.
TEST_P(SchedulerPoller, ABatchClaimWaitsOnlyForRoomThatCanMakeItLarger) {
  struct Case {
    uint64_t threads_running;
    size_t waits;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.threads_running);
    auto state = batch_scheduler(64);
    auto fake = std::make_shared<FakeLoopClock>();
    state->clock = fake;
    state->poller_memory.last_claim = std::chrono::milliseconds(1);
    auto room = std::make_shared<FakeStartRoom>();
    room->kinds = {scheduler::KindRoom{4 - c.threads_running, TaskFilter::except({"atask"}), c.threads_running},
                   scheduler::KindRoom{50, TaskFilter::only({"atask"}), 50}};
    room->taken_ = 50 + c.threads_running;
    state->start_room = room;
    // While the poll waits, async jobs end, and then the running thread (if any).
    fake->on_wait = [&](size_t) {
      for (scheduler::KindRoom& kind : room->kinds) {
        if (kind.taken == 0) continue;
        ++kind.count;
        --kind.taken;
        --room->taken_;
        scheduler::dispatcher::room_freed(*state);
      }
    };
    const std::vector<std::string> ids = enqueue_n(4, clock::now_ms());
    auto [tx, rx] = scheduler::make_job_channel(8);
    EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(fake->waits.size(), c.waits);
    EXPECT_EQ(state->poller_memory.claims, 1u);
    EXPECT_EQ(room->reserved, ids) << "every thread's job in the one claim";
    while (rx.try_recv()) {
    }
  }
}

// An app whose async kind never gets a job: once that kind's own claim found nothing, the polls
// that follow do not claim for it again (no fruitless claim per poll) until a wake-up could have
// brought it a job or its quiet time has passed; a job of it then starts. Nothing claimed goes back.
TEST_P(SchedulerPoller, AKindWhoseOwnClaimFoundNothingIsNotClaimedForAtEveryPoll) {
  for (uint64_t batch : {1u, 64u}) {
    SCOPED_TRACE(batch);
    auto state = batch_scheduler(batch);
    auto fake = std::make_shared<FakeLoopClock>();
    state->clock = fake;
    auto room = std::make_shared<FakeStartRoom>();
    room->kinds = {scheduler::KindRoom{0, TaskFilter::except({"atask"})},
                   scheduler::KindRoom{100, TaskFilter::only({"atask"})}};
    state->start_room = room;
    const std::vector<std::string> sync = enqueue_n(3, clock::now_ms());
    auto [tx, rx] = scheduler::make_job_channel(8);
    auto polls = [&](int n) {
      for (int i = 0; i < n; ++i) EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
    };
    polls(5);
    EXPECT_EQ(state->poller_memory.claims, 1u) << "every thread busy: only the first poll claims for the async kind";
    state->wake_generation.fetch_add(1);  // an enqueue's wake-up
    polls(3);
    EXPECT_EQ(state->poller_memory.claims, 2u);
    fake->advance(499);
    polls(1);
    EXPECT_EQ(state->poller_memory.claims, 2u);
    fake->advance(1);
    polls(1);
    EXPECT_EQ(state->poller_memory.claims, 3u) << "at most its quiet time passes between its claims";
    EXPECT_TRUE(room->reserved.empty());

    // A thread frees: one claim of any task takes the next sync job, whatever the async kind found.
    room->kinds[0].count = 1;
    EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
    EXPECT_EQ(state->poller_memory.filtered_claims, 3u);
    EXPECT_EQ(rx.try_recv()->id, sync[0]);

    // An async job enqueued: the wake-up it gives lets its kind be claimed for at once.
    NewJob r = request(std::nullopt, clock::now_ms());
    r.task_name = "atask";
    const std::string async = enqueue_one(std::move(r)).id;
    state->wake_generation.fetch_add(1);
    while (scheduler::poll_and_dispatch(*state, tx)) {
    }
    EXPECT_EQ(rx.try_recv()->id, async);
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(room->reserved, (std::vector<std::string>{sync[0], async})) << "nothing claimed went back";
    room->kinds[0].count = 10;
    while (scheduler::poll_and_dispatch(*state, tx)) {
    }
    while (rx.try_recv()) {
    }
  }
}

// Every kind has room, so each poll claims once for any task, in claim order: a kind whose jobs lie
// behind another kind's backlog would get none of them until that backlog is gone, its room idle.
// Once such claims have passed it over 32 jobs in a row, it is claimed for on its own after them,
// poll after poll until its own claim finds nothing; a kind without jobs costs that one fruitless
// claim, then keeps its quiet time.
TEST_P(SchedulerPoller, AKindWhoseJobsLieBehindAnotherKindsBacklogIsClaimedOnItsOwn) {
  struct Case {
    uint64_t batch;
    bool async_job;
  };
  for (const Case c : {Case{1, true}, Case{4, true}, Case{1, false}, Case{4, false}}) {
    SCOPED_TRACE(::testing::Message() << "batch " << c.batch << ", async job " << c.async_job);
    auto state = batch_scheduler(c.batch);
    auto fake = std::make_shared<FakeLoopClock>();
    state->clock = fake;
    auto room = std::make_shared<FakeStartRoom>();
    room->kinds = {scheduler::KindRoom{100, TaskFilter::except({"atask"})},
                   scheduler::KindRoom{100, TaskFilter::only({"atask"})}};
    state->start_room = room;
    const int64_t t0 = clock::now_ms();
    const std::vector<std::string> sync = enqueue_n(40, t0 - 10);
    std::string async;
    if (c.async_job) {
      NewJob r = request(std::nullopt, t0 - 5);
      r.task_name = "atask";
      async = enqueue_one(std::move(r)).id;
    }
    auto [tx, rx] = scheduler::make_job_channel(8);
    std::vector<std::string> handed;
    while (scheduler::poll_and_dispatch(*state, tx)) {
      while (auto job = rx.try_recv()) handed.push_back(job->id);
    }
    while (auto job = rx.try_recv()) handed.push_back(job->id);
    std::vector<std::string> expected(sync.begin(), sync.begin() + 32);
    if (c.async_job) expected.push_back(async);
    expected.insert(expected.end(), sync.begin() + 32, sync.end());
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(state->poller_memory.filtered_claims, c.async_job ? 2u : 1u);
  }
}

// Without a batch size, a poll on Redis claims up to 8 jobs (fewer when the job channel has fewer
// free slots); on SQLite and PostgreSQL it claims one.
TEST_P(SchedulerPoller, WithoutABatchSizeOnlyRedisClaimsSeveralJobsPerPoll) {
  auto state = make_scheduler();
  ASSERT_FALSE(state->config.batch_size.has_value());
  const int64_t t0 = clock::now_ms();
  enqueue_n(12, t0);
  const size_t expected = this->sql_backend() ? 1 : 8;
  for (size_t workers : {8u, 2u}) {  // a job channel of 16 slots, then of 4
    const size_t slots = 2 * workers;
    SCOPED_TRACE(slots);
    auto [tx, rx] = scheduler::make_job_channel(workers);
    EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
    size_t handed = 0;
    while (rx.try_recv()) ++handed;
    EXPECT_EQ(handed, std::min(expected, slots));
  }
}

TEST(PollCounts, ReleaseLowersOnlyEntriesThatExist) {
  scheduler::poller::PollCounts counts;
  counts.by_task["t"] = 3;
  Job job;
  job.task_name = "t";
  job.queue = "q";
  scheduler::poller::release_in_flight(counts, job);
  EXPECT_EQ(counts.by_task["t"], 2);
  EXPECT_FALSE(counts.by_queue.contains("q"));
  EXPECT_FALSE(counts.by_namespace.contains(std::nullopt));
}

KORVEL_INSTANTIATE_BACKENDS_ON(SchedulerPoller, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::testing
