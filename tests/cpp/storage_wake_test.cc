// The in-process scheduler wake: the notification and wake state themselves, the wake that follows
// an SQLite enqueue, `storage::notify_enqueued` and the dependents probe after completions.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/wake/wake.h"
#include "core/storage/wake.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Long enough never to expire on a healthy run; a broken wake fails instead of hanging.
constexpr auto kWaitLimit = 30s;

// A zero timeout turns wait_for into a poll. Three signals with nobody waiting collapse into one
// permit: the first poll takes it and the second finds nothing, so a permit never tells how many
// signals were sent.
TEST(SchedulerWakeState, SignalsWithoutAWaiterLeaveOnePermit) {
  wake::WakeNotify n;
  EXPECT_FALSE(n.wait_for(0ms));
  n.notify_one();
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(0ms));
  EXPECT_FALSE(n.wait_for(0ms));
}

TEST(SchedulerWakeState, NotifyWakesABlockedWaiter) {
  wake::WakeNotify n;
  std::atomic<bool> woke{false};
  // The thread may reach wait() before or after notify_one(). Both orders pass, because a signal
  // sent early stays behind as a permit. The join also makes the write to `woke` visible before it
  // is read.
  std::thread waiter([&] {
    n.wait();
    woke = true;
  });
  n.notify_one();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(n.wait_for(0ms)) << "the waiter consumed the permit";
}

TEST(SchedulerWakeState, DueTimeListHoldsAtMost1024AndTakeEmptiesIt) {
  wake::SchedulerWake w;
  // The times offered are 1000 to 2029. The first 1024 are kept, so the last one held is 2023 and
  // the six after it are dropped.
  for (int64_t i = 0; i < 1030; ++i) wake::record_due_time(w, 1000 + i);
  w.set_wake_now();
  wake::WakeTake t = w.take();
  EXPECT_TRUE(t.wake_now);
  ASSERT_EQ(t.due_times.size(), wake::kMaxDueTimes);
  EXPECT_EQ(t.due_times.front(), 1000);
  EXPECT_EQ(t.due_times.back(), 1000 + 1023);
  wake::WakeTake after = w.take();
  EXPECT_FALSE(after.wake_now);
  EXPECT_TRUE(after.due_times.empty());
}

// Both helpers consume what they read: state() empties the flag and the list, and notified() uses
// up the permit. A test that needs several fields must keep the result of one state() call.
class SqliteWake : public SqliteStorageTest {
 public:
  wake::WakeTake state() { return backend().wake_state->take(); }
  bool notified() { return backend().wake_notify->wait_for(0ms); }
};

TEST_F(SqliteWake, JobDueNowWakesAWaitingSchedulerAtOnce) {
  std::atomic<bool> woke{false};
  // A true result means a signal arrived, as a timeout gives false. It does not matter whether the
  // enqueue runs before this thread starts to wait, since the permit is kept.
  std::thread scheduler([&] { woke = backend().wake_notify->wait_for(kWaitLimit); });
  enqueue_one(request());
  scheduler.join();
  EXPECT_TRUE(woke);
  wake::WakeTake t = state();
  EXPECT_TRUE(t.wake_now);
  EXPECT_TRUE(t.due_times.empty());
}

TEST_F(SqliteWake, JobDueLaterRecordsItsTimeAndStillSignals) {
  const int64_t due = clock::now_ms() + 60000;
  enqueue_one(request(std::nullopt, due));
  EXPECT_TRUE(notified());
  wake::WakeTake t = state();
  EXPECT_FALSE(t.wake_now);
  EXPECT_EQ(t.due_times, std::vector<int64_t>{due});
}

TEST_F(SqliteWake, DueTimeAtTheClockReadingCountsAsDueNow) {
  // The argument is read before the call, so the clock inside normally shows the same or a
  // slightly later millisecond. Equality has to count as due, or this would now and then land in
  // the list.
  storage::wake_scheduler(backend(), clock::now_ms());
  wake::WakeTake t = state();
  EXPECT_TRUE(t.wake_now);
  EXPECT_TRUE(t.due_times.empty());
}

TEST_F(SqliteWake, FullDueTimeListDropsFurtherTimesButTheEnqueueSucceeds) {
  // An hour ahead, so that no job falls due during the test and every time is a candidate for the
  // list.
  const int64_t base = clock::now_ms() + 3600000;
  std::vector<NewJob> rs;
  // 1100 distinct times from base to base + 1099 compete for 1024 places. The earliest offered
  // stay, which makes base + 1023 the last entry, and the later single enqueue finds the list full
  // as well.
  for (int i = 0; i < 1100; ++i) rs.push_back(request(std::nullopt, base + i));
  auto jobs = storage::enqueue_batch(storage(), rs);
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(jobs->size(), 1100u);
  enqueue_one(request(std::nullopt, base + 5000));
  wake::WakeTake t = state();
  ASSERT_EQ(t.due_times.size(), 1024u);
  EXPECT_EQ(t.due_times.back(), base + 1023);
  EXPECT_TRUE(notified());
}

// Repeats are merged by namespace, queue and time together, not by time alone. The 100 default
// jobs give one entry, and the "other" queue and the "tenant" namespace one each, so `due` appears
// three times and due + 1 once.
TEST_F(SqliteWake, BatchRecordsEachDistinctNamespaceQueueAndDueTimeOnce) {
  const int64_t due = clock::now_ms() + 60000;
  std::vector<NewJob> rs;
  for (int i = 0; i < 100; ++i) rs.push_back(request(std::nullopt, due));
  for (int i = 0; i < 10; ++i) {
    NewJob other_queue = request(std::nullopt, due);
    other_queue.queue = "other";
    rs.push_back(other_queue);
    rs.push_back(request("tenant", due));
    rs.push_back(request(std::nullopt, due + 1));
  }
  // Jobs without a time are due now: they set the flag and add nothing to the list.
  for (int i = 0; i < 50; ++i) rs.push_back(request());
  ASSERT_TRUE(storage::enqueue_batch(storage(), rs).ok());
  wake::WakeTake t = state();
  EXPECT_TRUE(t.wake_now);
  // Sorted so that the check does not depend on the order in which the groups were recorded.
  std::sort(t.due_times.begin(), t.due_times.end());
  EXPECT_EQ(t.due_times, (std::vector<int64_t>{due, due, due, due + 1}));
}

TEST_F(SqliteWake, UniqueEnqueueOfAHeldKeyWakesWithTheHeldJobsTime) {
  const int64_t due = clock::now_ms() + 60000;
  NewJob r = request(std::nullopt, due);
  r.unique_key = "k";
  ASSERT_TRUE(storage::enqueue_unique(storage(), {r}).ok());
  (void)state();
  (void)notified();
  // The second request asks for now, but the key is held and no job is created. The wake must
  // follow the stored job's time, so `due` is recorded again although the caller passed another
  // one.
  r.scheduled_at = clock::now_ms();
  auto again = storage::enqueue_unique(storage(), {r});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->front().created);
  EXPECT_TRUE(notified());
  EXPECT_EQ(state().due_times, std::vector<int64_t>{due});
}

TEST_F(SqliteWake, FailedEnqueueWakesNothing) {
  NewJob r = request();
  // A dependency on an unknown id makes the enqueue fail, so neither a permit nor the flag may be
  // left behind.
  r.depends_on = {"missing"};
  EXPECT_FALSE(storage::enqueue(storage(), {r}).ok());
  EXPECT_FALSE(notified());
  EXPECT_FALSE(state().wake_now);
}

// Unlike an enqueue, this call drops a future time altogether: it is not recorded and no signal is
// sent. Only a time already reached sets the flag and leaves a permit.
TEST_F(SqliteWake, NotifyEnqueuedWakesOnlyForTimesAlreadyDue) {
  storage::notify_enqueued(storage(), std::nullopt, "default", clock::now_ms() + 1000);
  EXPECT_FALSE(notified());
  wake::WakeTake later = state();
  EXPECT_FALSE(later.wake_now);
  EXPECT_TRUE(later.due_times.empty());

  storage::notify_enqueued(storage(), "tenant", "default", clock::now_ms() - 5);
  EXPECT_TRUE(notified());
  EXPECT_TRUE(state().wake_now);
}

TEST_F(SqliteWake, CloneSharesTheWakeObjects) {
  storage::Storage clone = storage::clone_backend(storage());
  enqueue_one(request());
  const auto& b = std::get<storage::SqliteBackend>(clone.backend);
  // The handles are compared, not their contents. The job goes in through the original and the
  // wake is then taken through the clone.
  EXPECT_EQ(b.wake_state, backend().wake_state);
  EXPECT_TRUE(b.wake_notify->wait_for(0ms));
  EXPECT_TRUE(b.wake_state->take().wake_now);
}

class SqliteDependentsWake : public SqliteWake {
 public:
  // `n` finished ids, of which only the one at `dependent_at` (if any) has a dependent job.
  std::vector<std::string> finished(int n, std::optional<int> dependent_at) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("done-" + std::to_string(i));
    if (dependent_at) {
      exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('e', 'waiter', '" +
           ids[*dependent_at] + "')");
    }
    return ids;
  }
  void listen() { backend().listening->store(true); }
};

TEST_F(SqliteDependentsWake, DoesNothingUntilASchedulerListens) {
  // Id 1 does have a dependent, so only the unset listening flag can explain the silence.
  const auto ids = finished(3, 1);
  storage::signal_dependents_wake(storage(), ids);
  EXPECT_FALSE(notified());
  EXPECT_FALSE(state().wake_now);
}

TEST_F(SqliteDependentsWake, FindsADependentInALaterChunk) {
  listen();
  // The sole dependent is at index 900 of 1000, so the probe must carry on after chunks that match
  // nothing.
  const auto ids = finished(1000, 900);
  storage::signal_dependents_wake(storage(), ids);
  EXPECT_TRUE(notified());
  EXPECT_TRUE(state().wake_now);
}

TEST_F(SqliteDependentsWake, NoDependentOrNoIdsNoWake) {
  listen();
  storage::signal_dependents_wake(storage(), finished(1000, std::nullopt));
  storage::signal_dependents_wake(storage(), {});
  EXPECT_FALSE(notified());
  EXPECT_FALSE(state().wake_now);
}

TEST_F(SqliteDependentsWake, AFailingProbeIsSwallowed) {
  listen();
  // Without the table the probe's query fails. The error does not reach the caller, and a failed
  // probe counts as no dependent.
  exec("DROP TABLE job_dependencies");
  storage::signal_dependents_wake(storage(), {"a"});
  EXPECT_FALSE(notified());
  EXPECT_FALSE(state().wake_now);
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

class SqliteCompletionWake : public SqliteDependentsWake {
 public:
  // A running job with one pending dependent; the wake state cleared afterwards.
  std::string running_with_dependent() {
    const Job root = enqueue_one(request());
    NewJob child = request();
    child.depends_on = {root.id};
    enqueue_one(child);
    // The row is marked as running directly, with no dequeue. The enqueues above have already
    // signalled, and without the clearing below that leftover wake would satisfy the tests by
    // itself.
    exec("UPDATE jobs SET status = 1, started_at = 1 WHERE id = '" + root.id + "'");
    (void)state();
    (void)notified();
    return root.id;
  }
};

TEST_F(SqliteCompletionWake, BatchCompletionWakesAListeningScheduler) {
  listen();
  const std::string id = running_with_dependent();
  Status s = storage::complete_job(storage(), {storage::CompletedJob{id, "task", std::nullopt, 0}}, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_TRUE(notified());
  EXPECT_TRUE(state().wake_now);
}

TEST_F(SqliteCompletionWake, SingleCompletionWakesAListeningScheduler) {
  listen();
  const std::string id = running_with_dependent();
  // This call completes the job as well as waking its dependents, which is why a second call for
  // the same id fails in the next test.
  Status s = storage::wake_dependents(storage(), id, Bytes{1}, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_TRUE(notified());
  EXPECT_TRUE(state().wake_now);
}

// The two halves isolate different causes. The first completion succeeds but nobody listens; the
// second has a listener but fails because the job is done. Calling listen() earlier would let the
// first one signal.
TEST_F(SqliteCompletionWake, FailedCompletionOrPollingModeWakesNothing) {
  const std::string id = running_with_dependent();
  ASSERT_TRUE(storage::wake_dependents(storage(), id, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(notified()) << "nobody listens";
  listen();
  EXPECT_FALSE(storage::wake_dependents(storage(), id, std::nullopt, std::nullopt).ok()) << "already completed";
  EXPECT_FALSE(notified());
}

}  // namespace
}  // namespace korvel::testing
