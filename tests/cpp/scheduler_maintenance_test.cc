// The maintenance pass on a real SQLite file: group intervals, overdue and orphaned jobs, periodic
// fires, dead-letter auto-retry, and two schedulers in two processes racing for the same work.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/scheduler/loop.h"
#include "core/scheduler/lost_claims.h"
#include "core/scheduler/maintenance.h"
#include "core/storage/storage.h"
#include "tests/cpp/scheduler_fake_clock.h"
#include "tests/cpp/scheduler_result_fixture.h"

namespace korvel::testing {
namespace {

class MaintenanceStore : public SchedulerStore {
 public:
  // A running job of the default namespace claimed by worker `owner`, which never dispatched it here.
  // Its task is its own, and the claim takes only that task: a job an earlier pass retried with a
  // short jitter may be due again, and must stay pending.
  Job running_under(const std::string& owner) {
    NewJob r = request();
    r.task_name = "orphan-" + std::to_string(++orphans_);
    Job job = enqueue_one(std::move(r));
    auto claimed = storage::claim_job(storage(), {"default"}, clock::now_ms() + 1, std::nullopt, 10, {}, std::nullopt,
                                      TaskFilter::only({job.task_name}));
    EXPECT_TRUE(claimed.ok() && claimed->claimed.size() == 1 && claimed->claimed[0].id == job.id);
    EXPECT_TRUE(storage::claim_execution(storage(), job.id, owner).ok());
    return job;
  }

  void heartbeat(const std::string& worker) {
    WorkerRegistration reg;
    reg.worker_id = worker;
    reg.queues = "default";
    ASSERT_TRUE(storage::register_worker(storage(), reg).ok());
  }

  // The stored job (live, else archived), read through the storage facade.
  Job stored(const std::string& id) {
    auto job = storage::get_job(storage(), id, std::nullopt);
    EXPECT_TRUE(job.ok() && job->has_value()) << id;
    return job.ok() && job->has_value() ? **job : Job{};
  }
  bool pending_after_one_retry(const std::string& id) {
    const Job j = stored(id);
    return j.status == JobStatus::Pending && j.retry_count == 1;
  }
  std::vector<std::string> errors_of(const std::string& id) {
    std::vector<std::string> out;
    auto errors = storage::get_job_errors(storage(), id, std::nullopt);
    EXPECT_TRUE(errors.ok());
    if (errors.ok()) {
      for (const JobError& e : *errors) out.push_back(e.error);
    }
    return out;
  }
  // Makes a running job overdue: a 5 ms timeout, started at 1.
  void make_overdue(const std::string& id) {
    if (!sql_backend()) {
      edit_live_redis_job(id, [](Job& j) {
        j.timeout_ms = 5;
        j.started_at = 1;
      });
      return;
    }
    exec("UPDATE jobs SET timeout_ms = 5, started_at = 1 WHERE id = '" + id + "'");
  }
  int64_t pending_count() { return storage::stats(storage(), std::nullopt)->pending; }

  void add_periodic(const std::string& name, int64_t next_run) {
    PeriodicEntry e;
    e.name = name;
    e.task_name = "task";
    e.cron_expr = "*/5 * * * *";
    e.queue = "default";
    e.next_run = next_run;
    ASSERT_TRUE(storage::register_periodic(storage(), e).ok());
    exec("UPDATE periodic_tasks SET next_run = " + std::to_string(next_run) + " WHERE name = '" + name + "'");
  }

 private:
  int orphans_ = 0;
};

// A configuration whose every pass runs the dead-letter auto-retry, with no delay, and nothing else.
scheduler::SchedulerConfig auto_retry_only() {
  scheduler::SchedulerConfig config;
  config.dlq_auto_retry_interval = 1;
  config.dlq_auto_retry_delay_ms = 0;
  config.reap_interval = 0;
  config.periodic_interval = 0;
  config.cleanup_interval = 0;
  return config;
}

class SchedulerMaintenance : public BackendTest<MaintenanceStore> {};

// SQLite by nature: two schedulers in two processes on one file, faults injected by triggers.
class SchedulerMaintenanceSqlite : public ::testing::Test, public MaintenanceStore {
 public:
  void SetUp() override { open_backend(Backend::Sqlite); }
};

TEST_P(SchedulerMaintenance, GroupsRunOnMultiplesOfTheirIntervals) {
  KORVEL_SKIP_ON_REDIS("periodic tasks are not built on Redis");
  scheduler::SchedulerConfig config;
  config.reap_interval = 0;
  auto state = make_scheduler(std::nullopt, config);
  Job orphan = running_under("dead-worker");
  for (int pass = 1; pass <= 121; ++pass) {
    const bool periodic_ran = scheduler::maintenance_tick(*state);
    EXPECT_EQ(periodic_ran, pass % 60 == 0) << pass;
  }
  EXPECT_EQ(count("jobs", "id = '" + orphan.id + "' AND status = 1"), 1) << "reap interval 0 never reaps";
  scheduler::MaintenanceTicks wrapping;
  wrapping.reap_ticks = std::numeric_limits<uint32_t>::max();
  scheduler::maintenance_tick(*state, wrapping);
  EXPECT_EQ(wrapping.reap_ticks, 0u);
  EXPECT_EQ(count("jobs", "id = '" + orphan.id + "' AND status = 1"), 1) << "not even when its counter wraps";

  scheduler::SchedulerConfig every;
  every.reap_interval = 1;
  auto reaper = make_scheduler(std::nullopt, every);
  scheduler::maintenance_tick(*reaper);
  EXPECT_EQ(count("jobs", "id = '" + orphan.id + "' AND status = 0 AND retry_count = 1"), 1);
}

TEST_P(SchedulerMaintenance, OrphansOfSilentWorkersAreRetriedAndLiveWorkersLeftAlone) {
  scheduler::SchedulerConfig config;
  config.reap_interval = 1;
  auto state = make_scheduler(std::nullopt, config);
  heartbeat("live-worker");
  Job alive = running_under("live-worker");
  Job orphan = running_under("dead-worker");
  scheduler::maintenance_tick(*state);
  EXPECT_EQ(stored(alive.id).status, JobStatus::Running);
  EXPECT_TRUE(pending_after_one_retry(orphan.id));
  EXPECT_EQ(errors_of(orphan.id), std::vector<std::string>{"worker dead-worker died; recovering in-flight job"});
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>{"job.failed", "job.retrying"}));
}

// A worker whose heartbeat storage itself did not take is not dead: orphans wait until storage
// has answered for a whole silence threshold since it last did not.
TEST_P(SchedulerMaintenance, OrphansWaitForAWholeSilenceThresholdOfAnsweringStorage) {
  scheduler::SchedulerConfig config;
  config.reap_interval = 1;
  auto state = make_scheduler(std::nullopt, config);
  state->storage.answers->note_unanswered(clock::now_ms() - scheduler::kWorkerSilenceMs - 1000);
  Job earlier = running_under("dead-worker");
  scheduler::maintenance_tick(*state);
  EXPECT_TRUE(pending_after_one_retry(earlier.id)) << "storage has answered for a whole threshold since";

  Job orphan = running_under("silent-worker");
  storage().answers->note(clock::now_ms() - storage::kLateAnswerMs - 1, clock::now_ms(), nullptr);
  scheduler::maintenance_tick(*state);
  EXPECT_EQ(stored(orphan.id).status, JobStatus::Running) << "a late answer holds the judgment back";
  EXPECT_EQ(stored(orphan.id).retry_count, 0);
  EXPECT_TRUE(errors_of(orphan.id).empty());
}

// A frozen server that resumes answers every waiting client at once: a sweep may run in the instant
// before this process's own beat, waiting since the freeze, has come back and been noted. A watched
// call that has waited longer than a late answer holds the judgment back while it still waits; a
// call just begun does not.
TEST_P(SchedulerMaintenance, AWatchedCallStillWaitingLongerThanALateAnswerHoldsOrphansBack) {
  scheduler::SchedulerConfig config;
  config.reap_interval = 1;
  auto state = make_scheduler(std::nullopt, config);
  storage::AnswerWatch& answers = *state->storage.answers;
  Job orphan = running_under("silent-worker");
  {
    storage::AnswerWatch::Call waiting(answers, clock::now_ms() - storage::kLateAnswerMs - 1000);
    storage::AnswerWatch::Call fresh(answers, clock::now_ms());
    scheduler::maintenance_tick(*state);
    EXPECT_EQ(stored(orphan.id).status, JobStatus::Running) << "a call waiting since the freeze holds it back";
    EXPECT_TRUE(errors_of(orphan.id).empty());
    waiting.end(clock::now_ms(), nullptr);
  }
  EXPECT_FALSE(answers.answered_through(clock::now_ms(), scheduler::kWorkerSilenceMs))
      << "its late answer is noted as it leaves the flight";

  auto other = make_scheduler(std::nullopt, config);
  other->storage.answers = std::make_shared<storage::AnswerWatch>();  // a process that saw no freeze
  {
    storage::AnswerWatch::Call fresh(*other->storage.answers, clock::now_ms());
    scheduler::maintenance_tick(*other);
  }
  EXPECT_TRUE(pending_after_one_retry(orphan.id)) << "a call just begun holds nothing back";
}

// A claim applied by storage whose answer never came back: the next poll gives its job back as it
// was; a job this worker runs and a job another worker claimed are left alone.
TEST_P(SchedulerMaintenance, AJobClaimedWithoutAnAnswerIsGivenBackAsItWas) {
  auto state = make_scheduler();
  Job foreign = running_under("worker-b");
  Job held = running_job(*state);
  NewJob r = request(std::nullopt);
  r.max_retries = 0;
  Job lost = enqueue_one(std::move(r));
  auto claimed = storage::claim_job(storage(), {"default"}, clock::now_ms() + 1, std::nullopt, 10, {},
                                    state->claim_owner);
  ASSERT_TRUE(claimed.ok() && claimed->claimed.size() == 1 && claimed->claimed[0].id == lost.id);

  scheduler::lost_claims::give_back(*state);
  EXPECT_EQ(stored(lost.id).status, JobStatus::Running) << "nothing is looked for before a poll failed";

  scheduler::lost_claims::note_failed_poll(*state, CoreError::pool(PoolError{std::nullopt}));
  EXPECT_FALSE(state->storage.answers->answered_through(clock::now_ms(), scheduler::kWorkerSilenceMs));
  scheduler::lost_claims::give_back(*state);
  const Job back = stored(lost.id);
  EXPECT_EQ(back.status, JobStatus::Pending);
  EXPECT_EQ(back.retry_count, 0);
  EXPECT_EQ(back.scheduled_at, lost.scheduled_at) << "it keeps its place";
  EXPECT_FALSE(back.started_at.has_value());
  EXPECT_EQ(stored(held.id).status, JobStatus::Running);
  EXPECT_EQ(stored(foreign.id).status, JobStatus::Running);
  EXPECT_FALSE(state->claims_maybe_lost.load());
  EXPECT_TRUE(hub->kinds().empty()) << "a give-back publishes nothing";

  auto again = storage::claim_job(storage(), {"default"}, clock::now_ms() + 1, std::nullopt, 10, {}, "worker-c");
  ASSERT_TRUE(again.ok() && again->claimed.size() == 1 && again->claimed[0].id == lost.id);
  EXPECT_EQ(again->epochs.size(), 1u);
  EXPECT_TRUE(again->epochs[0].has_value()) << "its execution claim was cleared";
}

// A drain that begins while a poll's look for lost claims waits for the results being settled (in an
// outage, a whole storage time-out): neither the look nor the poll's claim is made. The claimed job
// is left to orphan recovery and the waiting one stays pending, so the drain costs no second
// time-out.
TEST_P(SchedulerMaintenance, ADrainBegunWhileAPollWaitedForTheSettlingClaimsNothing) {
  auto state = make_scheduler();
  Job lost = enqueue_one(request(std::nullopt));
  auto claimed = storage::claim_job(storage(), {"default"}, clock::now_ms() + 1, std::nullopt, 1, {},
                                    state->claim_owner);
  ASSERT_TRUE(claimed.ok() && claimed->claimed.size() == 1 && claimed->claimed[0].id == lost.id);
  Job waiting = enqueue_one(request(std::nullopt));
  scheduler::lost_claims::note_failed_poll(*state, CoreError::pool(PoolError{std::nullopt}));

  auto [tx, rx] = scheduler::make_job_channel(4);
  scheduler::LoopSteps steps = scheduler::default_loop_steps();
  bool worked = true;
  {
    std::unique_lock settling(state->settle_mu);  // a result batch being settled
    std::thread poll([&] { worked = steps.poll(*state, tx); });
    state->shutdown_probe.arm();
    settling.unlock();
    poll.join();
  }
  EXPECT_FALSE(worked);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(stored(waiting.id).status, JobStatus::Pending) << "nothing is claimed once the drain began";
  EXPECT_EQ(stored(lost.id).status, JobStatus::Running) << "left to orphan recovery";
}

TEST_P(SchedulerMaintenance, OverdueRunningJobTimesOutAndRetries) {
  scheduler::SchedulerConfig config;
  config.reap_interval = 1;
  auto state = make_scheduler(std::nullopt, config);
  std::vector<scheduler::TimedOutAttempt> told;
  state->attempt_timed_out = [&](const scheduler::TimedOutAttempt& attempt) { told.push_back(attempt); };
  Job job = running_job(*state);
  make_overdue(job.id);
  scheduler::maintenance_tick(*state);
  EXPECT_TRUE(pending_after_one_retry(job.id));
  EXPECT_EQ(errors_of(job.id), std::vector<std::string>{"job timed out after 5ms"});
  ASSERT_EQ(hub->events().size(), 2u);
  EXPECT_EQ(hub->events()[0].timed_out, std::optional<bool>(true));
  // The pool running that attempt is told what became of the job, once.
  scheduler::maintenance_tick(*state);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ((std::tuple(told[0].job_id, told[0].attempt, told[0].retried)), (std::tuple(job.id, 0, true)));
}

TEST_P(SchedulerMaintenance, TwoSchedulersFiringOneDueRunShareOneJobAndBothMoveTheSchedule) {
  KORVEL_SKIP_ON_REDIS("periodic tasks are not built on Redis");
  scheduler::SchedulerConfig config;
  config.periodic_interval = 1;
  add_periodic("tick", 1000);
  auto a = make_scheduler(std::nullopt, config, "worker-a");
  auto b = make_scheduler(std::nullopt, config, "worker-b");
  EXPECT_TRUE(scheduler::maintenance_tick(*a));
  add_periodic("tick", 1000);  // b still finds the same due run
  EXPECT_TRUE(scheduler::maintenance_tick(*b));
  EXPECT_EQ(count("jobs", "unique_key = 'periodic:tick:1000'"), 1);
  EXPECT_EQ(count("jobs", "1=1"), 1);
  EXPECT_EQ(count("periodic_tasks", "name = 'tick' AND last_run IS NOT NULL AND next_run > 1000"), 1);
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>{"job.enqueued"}));
}

TEST_P(SchedulerMaintenance, MalformedCronOrTimeZoneIsLoggedAndSkippedWithoutEnqueueing) {
  KORVEL_SKIP_ON_REDIS("periodic tasks are not built on Redis");
  scheduler::SchedulerConfig config;
  config.periodic_interval = 1;
  add_periodic("broken", 1000);
  exec("UPDATE periodic_tasks SET cron_expr = 'not a cron' WHERE name = 'broken'");
  add_periodic("zoned", 1000);
  exec("UPDATE periodic_tasks SET timezone = 'Nowhere/Atlantis' WHERE name = 'zoned'");
  add_periodic("fine", 1000);
  auto state = make_scheduler(std::nullopt, config);
  EXPECT_TRUE(scheduler::maintenance_tick(*state));
  EXPECT_EQ(count("jobs", "unique_key = 'periodic:fine:1000'"), 1);
  EXPECT_EQ(count("jobs", "unique_key LIKE 'periodic:broken:%' OR unique_key LIKE 'periodic:zoned:%'"), 0);
  EXPECT_EQ(count("periodic_tasks", "name IN ('broken', 'zoned') AND next_run = 1000"), 2);
}

TEST_P(SchedulerMaintenance, AutoRetryTakesFiftyAndNeverAShedEntry) {
  KORVEL_SKIP_ON_REDIS("rewrites SQL dead-letter rows; the Redis form of the pick is in redis_dead_letters_test.cc");
  const scheduler::SchedulerConfig config = auto_retry_only();
  auto state = make_scheduler(std::nullopt, config);
  for (int i = 0; i < 60; ++i) {
    Job job = running_job(*state, 0);
    const std::string error = i < 5 ? "codel: too late" : i < 10 ? "quota: over" : "boom";
    ASSERT_TRUE(storage::move_to_dlq(storage(), job, error, std::nullopt, false).ok());
  }
  // The shed entries are the oldest, so every listing of 50 holds them.
  exec("UPDATE dead_letter SET failed_at = CASE WHEN error = 'boom' THEN 2 ELSE 1 END");
  scheduler::maintenance_tick(*state);
  EXPECT_EQ(count("jobs", "status = 0"), 40) << "50 listed, 10 of them shed";
  scheduler::maintenance_tick(*state);
  EXPECT_EQ(count("jobs", "status = 0"), 50);
  EXPECT_EQ(count("dead_letter", "error LIKE 'codel:%' OR error LIKE 'quota:%'"), 10);
}

// The auto-retry reads the paused queues through the poller's cache and refreshes it itself, so a
// queue paused a second ago keeps its dead letters even when no poll cycle ran in between.
TEST_P(SchedulerMaintenance, AutoRetrySparesTheDeadLettersOfAPausedQueue) {
  const scheduler::SchedulerConfig config = auto_retry_only();
  auto loop_clock = std::make_shared<FakeLoopClock>();
  auto state = make_scheduler(std::nullopt, config, "worker-a", loop_clock);
  Job job = running_job(*state, 0);
  ASSERT_TRUE(storage::move_to_dlq(storage(), job, "boom", std::nullopt, false).ok());

  ASSERT_TRUE(storage::pause_queue(storage(), "default", std::nullopt).ok());
  loop_clock->advance(1001);
  scheduler::maintenance_tick(*state);
  EXPECT_EQ(dead_count(), 1);
  EXPECT_EQ(pending_count(), 0);

  ASSERT_TRUE(storage::resume_queue(storage(), "default", std::nullopt).ok());
  loop_clock->advance(1001);
  scheduler::maintenance_tick(*state);
  EXPECT_EQ(dead_count(), 0);
  EXPECT_EQ(pending_count(), 1);
}

// Stored metadata that is not JSON does not stop the auto-retry: the new job's metadata starts
// afresh with the retry count and the job it came from.
TEST_P(SchedulerMaintenance, AutoRetryOfADeadLetterWithUnreadableMetadataStartsItsMetadataAfresh) {
  KORVEL_SKIP_ON_REDIS("rewrites an SQL dead-letter row");
  const scheduler::SchedulerConfig config = auto_retry_only();
  auto state = make_scheduler(std::nullopt, config);
  Job bad = running_job(*state, 0);
  Job good = running_job(*state, 0);
  ASSERT_TRUE(storage::move_to_dlq(storage(), bad, "boom", std::nullopt, false).ok());
  ASSERT_TRUE(storage::move_to_dlq(storage(), good, "boom", std::nullopt, false).ok());
  exec("UPDATE dead_letter SET metadata = '{not json' WHERE original_job_id = '" + bad.id + "'");
  scheduler::maintenance_tick(*state);
  EXPECT_EQ(count("dead_letter", "1=1"), 0);
  EXPECT_EQ(count("jobs", "status = 0"), 2);
  EXPECT_EQ(text("SELECT metadata FROM jobs WHERE status = 0 AND metadata LIKE '%" + bad.id + "%'"),
            R"({"__dlq_retry_count":1,"__origin_job_id":")" + bad.id + R"("})");
}

// Two schedulers in two processes reap the same orphan at once: exactly one takes it over.
TEST_F(SchedulerMaintenanceSqlite, OneOfTwoProcessesReclaimsAnOrphan) {
  Job orphan = running_under("dead-worker");
  heartbeat("worker-a");
  heartbeat("worker-b");
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (const char* owner : {"worker-a", "worker-b"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go = 0;
      if (read(start[0], &go, 1) != 1) _exit(2);
      auto opened = storage::open_sqlite(sqlite_path(), false);
      if (!opened.ok()) _exit(3);
      scheduler::SchedulerConfig config;
      config.reap_interval = 1;
      auto state = scheduler::scheduler_new(std::move(opened).value(), {"default"}, config, std::nullopt);
      state->claim_owner = owner;
      scheduler::maintenance_tick(*state);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  const char go[2] = {'g', 'g'};
  ASSERT_EQ(write(start[1], go, 2), 2);  // both children start together
  close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(count("job_errors", "job_id = '" + orphan.id + "'"), 1);
  EXPECT_EQ(count("jobs", "id = '" + orphan.id + "' AND status = 0 AND retry_count = 1"), 1);
}

// One overdue job whose handling fails is logged and left Running; the other overdue job is still
// timed out and the orphan step still runs, whichever of the two comes first.
TEST_F(SchedulerMaintenanceSqlite, AFailingOverdueJobLeavesTheRestOfTheReapToRun) {
  scheduler::SchedulerConfig config;
  config.reap_interval = 1;
  for (int failing = 0; failing < 2; ++failing) {
    SCOPED_TRACE(failing);
    auto state = make_scheduler(std::nullopt, config);
    const Job overdue[2] = {running_job(*state), running_job(*state)};
    Job orphan = running_under("dead-worker");
    for (const Job& j : overdue) exec("UPDATE jobs SET timeout_ms = 5, started_at = 1 WHERE id = '" + j.id + "'");
    exec("CREATE TRIGGER fail_one BEFORE UPDATE ON jobs WHEN OLD.id = '" + overdue[failing].id +
         "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
    scheduler::maintenance_tick(*state);
    exec("DROP TRIGGER fail_one");
    EXPECT_EQ(count("jobs", "id = '" + overdue[failing].id + "' AND status = 1"), 1);
    EXPECT_EQ(count("jobs", "id = '" + overdue[1 - failing].id + "' AND status = 0 AND retry_count = 1"), 1);
    EXPECT_EQ(count("jobs", "id = '" + orphan.id + "' AND status = 0 AND retry_count = 1"), 1);
    exec("DELETE FROM jobs");
  }
}

KORVEL_INSTANTIATE_BACKENDS_ON(SchedulerMaintenance, kAllBackends);

}  // namespace
}  // namespace korvel::testing
