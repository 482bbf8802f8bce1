// The result handler, completion batches and the claim fence against a real SQLite file, with a
// recording events hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/events/job_event.h"
#include "core/scheduler/completion.h"
#include "core/scheduler/poller.h"
#include "core/scheduler/result_events.h"
#include "core/scheduler/result_handler.h"
#include "core/storage/storage.h"
#include "core/worker/result_wait.h"
#include "tests/cpp/scheduler_fake_clock.h"
#include "tests/cpp/scheduler_result_fixture.h"

namespace korvel::testing {
namespace {

using scheduler::JobCancelled;
using scheduler::JobFailure;
using scheduler::JobOutcome;
using scheduler::JobResult;
using scheduler::JobSlept;
using scheduler::JobSuccess;
namespace outcome = scheduler::outcome;

JobFailure failure_of(const Job& job, std::string error = "boom", bool should_retry = true) {
  return JobFailure{job.id, std::move(error), job.task_name, 7, job.retry_count, job.max_retries, should_retry, false};
}

class SchedulerResults : public SchedulerFixture {};
// The SQLite handle's in-process wake-up.
class SchedulerResultWake : public SqliteSchedulerFixture {};

// Retry or dead letter: the counts that decide come from the stored job, whatever the result says.
TEST_P(SchedulerResults, FailureRetriesWhileStoredRetriesRemainThenDeadLetters) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  struct Case {
    const char* name;
    int32_t stored_retry_count;
    int32_t result_retry_count;
    int32_t result_max_retries;
    bool should_retry;
    bool retried;
  };
  const Case cases[] = {
      {"2 of 3 retries", 2, 2, 3, true, true},
      {"3 of 3 retries", 3, 3, 3, true, false},
      {"should_retry false", 0, 0, 3, false, false},
      {"result overstates the limit", 3, 3, 10, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_scheduler();
    Job job = running_job(*state, 3, "task", c.stored_retry_count);
    JobFailure f = failure_of(job, "boom", c.should_retry);
    f.retry_count = c.result_retry_count;
    f.max_retries = c.result_max_retries;
    auto out = scheduler::handle_and_publish(*state, f);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(std::holds_alternative<outcome::Retrying>(*out), c.retried);
    EXPECT_EQ(std::holds_alternative<outcome::Dead>(*out), !c.retried);
    EXPECT_EQ(count("jobs", "id = '" + job.id + "' AND status = 0"), c.retried ? 1 : 0);
    EXPECT_EQ(count("dead_letter", "original_job_id = '" + job.id + "' AND metadata IS NULL"), c.retried ? 0 : 1);
    // The error row, the failed metric and the breaker come before the decision, retried or not.
    EXPECT_EQ(count("job_errors", "job_id = '" + job.id + "' AND attempt = " + std::to_string(c.result_retry_count)), 1);
    EXPECT_EQ(count("task_metrics", "job_id = '" + job.id + "' AND succeeded = FALSE"), 1);
  }
}

TEST_P(SchedulerResults, FailurePairCarriesOneTimeAttemptEpochAndAlwaysErrorAndTimedOut) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job job = running_job(*state);
  const auto epoch = state->dispatcher.in_flight.at(job.id).epoch;
  ASSERT_TRUE(scheduler::handle_and_publish(*state, failure_of(job, "")).ok());
  auto events = hub->events();
  ASSERT_EQ(hub->kinds(), (std::vector<std::string>{"job.failed", "job.retrying"}));
  for (const events::JobEvent& e : events) {
    EXPECT_EQ(e.error, std::optional<std::string>(""));
    EXPECT_EQ(e.timed_out, std::optional<bool>(false));
    EXPECT_EQ(e.attempt, std::optional<int32_t>(0));
    EXPECT_EQ(e.claim_epoch, epoch);
    EXPECT_EQ(e.queue, "default");
    EXPECT_EQ(e.wall_time_ns, std::optional<int64_t>(7));
  }
  EXPECT_EQ(events[0].time_ms, events[1].time_ms);
  EXPECT_EQ(events::event_id(events[0]).substr(job.id.size()), ":0:" + std::to_string(*epoch) + ":job.failed");
}

// A retry without delay is due at the moment its error row says the attempt failed, never
// before: both come from one reading of the scheduler's clock (an hour ahead of the system's).
TEST_P(SchedulerResults, RetryIsDueWhenItsErrorRowSaysTheAttemptFailed) {
  auto clock = std::make_shared<FakeLoopClock>();
  clock->advance(3600000);
  auto state = make_scheduler(std::nullopt, {}, "worker-a", clock);
  scheduler::TaskSettings settings;
  settings.retry.retry_delays = std::vector<int64_t>{0};
  state->task_settings["f"] = settings;
  Job job = running_job(*state, 3, "f");
  auto out = scheduler::handle_and_publish(*state, failure_of(job));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_TRUE(std::holds_alternative<outcome::Retrying>(*out));
  auto stored = storage::get_job(storage(), job.id, std::nullopt);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  auto errors = storage::get_job_errors(storage(), job.id, std::nullopt);
  ASSERT_TRUE(errors.ok());
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].failed_at, clock->wall_ms());
  EXPECT_EQ((**stored).scheduled_at, (*errors)[0].failed_at);
}

TEST_P(SchedulerResults, EmptyRetryBudgetDeadLettersWithTheMarker) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  scheduler::TaskSettings settings;
  settings.retry_budget = admission::Rate{1, 1.0 / 60};
  state->task_settings["f"] = settings;
  // The namespace-less bucket is "retry::::f"; spend its only token.
  auto first = storage::acquire_rate_limit(storage(), "retry::::f", 1, 1, 1.0 / 60);
  ASSERT_TRUE(first.ok() && *first);

  Job job = running_job(*state, 3, "f");
  auto out = scheduler::handle_and_publish(*state, failure_of(job));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(std::holds_alternative<outcome::Dead>(*out));
  EXPECT_EQ(count("dead_letter", "original_job_id = '" + job.id + "' AND metadata = 'retry_budget_exhausted'"), 1);
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>{"job.failed", "job.dead"}));
}

TEST_P(SchedulerResults, VanishedJobIsDeadWithItsClaimCleared) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job job = running_job(*state);
  exec("DELETE FROM jobs WHERE id = '" + job.id + "'");
  auto dependents = scheduler::dead_letter_result(*state, job.id, "boom", std::nullopt, std::nullopt, job.retry_count);
  ASSERT_TRUE(dependents.ok()) << dependents.error().to_string();
  ASSERT_TRUE(dependents->has_value());
  EXPECT_TRUE((*dependents)->empty());
  EXPECT_EQ(count("execution_claims", "job_id = '" + job.id + "'"), 0);
  // A result for it, with or without an in-flight record, finds no running job behind the fence.
  state->dispatcher.in_flight.clear();
  auto handled = scheduler::handle_job_result(*state, failure_of(job));
  ASSERT_TRUE(handled.ok()) << handled.error().to_string();
  EXPECT_TRUE(std::holds_alternative<outcome::Superseded>(handled->outcome));
}

TEST_P(SchedulerResults, DeadLetterFailsDependentsAndPublishesTheirCancellationLast) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job job = running_job(*state, 0);
  NewJob child = request();
  child.depends_on = {job.id};
  Job dependent = enqueue_one(child);
  ASSERT_TRUE(scheduler::handle_and_publish(*state, failure_of(job)).ok());
  ASSERT_EQ(hub->kinds(), (std::vector<std::string>{"job.failed", "job.dead", "job.cancelled"}));
  EXPECT_EQ(hub->events()[2].job_id, dependent.id);
  EXPECT_EQ(hub->events()[2].reason, std::optional<std::string>("dependency failed"));
}

TEST_P(SchedulerResults, CancellationPublishesOnlyWhatStorageStored) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job job = running_job(*state);
  BreakerConfig breaker;
  breaker.threshold = 5;
  ASSERT_TRUE(storage::breaker_register(storage(), "task", breaker).ok());
  auto out = scheduler::handle_and_publish(*state, JobCancelled{job.id, job.task_name, 0});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*out));
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>{"job.cancelled"}));
  auto stored = storage::get_circuit_breaker(storage(), "task");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->failure_count, 0) << "a cancellation is not a failure";

  // A second report for the same job: nothing left to cancel, so no second event.
  auto again = scheduler::handle_and_publish(*state, JobCancelled{job.id, job.task_name, 0});
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(hub->kinds().size(), 1u);
}

TEST_F(SchedulerResultWake, SleepArmsTheLocalDueTimeOrWakesAtOnce) {
  auto state = make_scheduler();
  const int64_t later = clock::now_ms() + 60000;
  ASSERT_TRUE(scheduler::handle_and_publish(*state, JobSlept{"gone-1", "task", later, 0}).ok());
  EXPECT_TRUE(state->due_times.contains(later));
  EXPECT_EQ(hub->events().back().wake_at_ms, std::optional<int64_t>(later));

  ASSERT_TRUE(scheduler::handle_and_publish(*state, JobSlept{"gone-2", "task", 5, 0}).ok());
  EXPECT_FALSE(state->due_times.contains(5));
  EXPECT_TRUE(backend().wake_state->peek().wake_now);
}

TEST_P(SchedulerResults, SupersededResultsWriteAndPublishNothing) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job job = running_job(*state);
  // Another owner took the job over since the hand-over.
  exec("UPDATE execution_claims SET worker_id = 'worker-b' WHERE job_id = '" + job.id + "'");
  const JobResult results[] = {JobSuccess{job.id, "task", std::nullopt, 1}, failure_of(job),
                               JobCancelled{job.id, "task", 1}};
  for (const JobResult& r : results) {
    // Each report finds the record again in recently_released and is fenced with it.
    auto out = scheduler::handle_and_publish(*state, r);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(std::holds_alternative<outcome::Superseded>(*out));
  }
  EXPECT_TRUE(hub->events().empty());
  EXPECT_EQ(count("jobs", "id = '" + job.id + "' AND status = 1"), 1);
  EXPECT_EQ(count("job_errors", "1=1") + count("task_metrics", "1=1"), 0);
}

// A result applies only to the attempt and claim it came from: once attempt 0 failed (timed out),
// every later result of attempt 0 (its late success, a second time-out) and any result naming
// another claim is dropped, writes nothing and leaves the retry's in-flight record alone.
TEST_P(SchedulerResults, ResultsOfAnotherAttemptOrClaimAreDroppedAndLeaveTheCurrentAttempt) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job job = running_job(*state);
  const std::optional<int64_t> first_epoch = state->dispatcher.in_flight.at(job.id).epoch;
  JobFailure timed_out = failure_of(job, "job timed out after 2000ms");
  timed_out.timed_out = true;
  timed_out.epoch = first_epoch;
  auto first = scheduler::complete_batch(*state, {timed_out});
  ASSERT_TRUE(first[0].ok() && std::holds_alternative<outcome::Retrying>(*first[0]));

  JobFailure reaped = failure_of(job, "job timed out after 2000ms");  // the reaper names no epoch
  reaped.timed_out = true;
  // Waiting for its retry, the job takes no second failure for attempt 0.
  auto again = scheduler::complete_batch(*state, {reaped});
  ASSERT_TRUE(again[0].ok() && std::holds_alternative<outcome::Superseded>(*again[0]));

  exec("UPDATE jobs SET scheduled_at = 0 WHERE id = '" + job.id + "'");
  Job retry = claim(*state, job.id);
  ASSERT_EQ(retry.retry_count, 1);
  const scheduler::InFlightRecord current = state->dispatcher.in_flight.at(job.id);
  ASSERT_NE(current.epoch, first_epoch);

  JobSuccess late{job.id, "task", Bytes{1}, 1};
  late.epoch = first_epoch;
  JobSuccess other_claim{job.id, "task", Bytes{2}, 1};
  other_claim.attempt = 1;
  other_claim.epoch = first_epoch;
  JobCancelled cancelled{job.id, "task", 1};
  cancelled.epoch = first_epoch;
  JobSlept slept{job.id, "task", 5, 1};
  slept.epoch = first_epoch;
  struct Case {
    const char* name;
    JobResult result;
  };
  const Case cases[] = {
      {"late success of attempt 0", late},
      {"pool time-out of attempt 0", timed_out},
      {"reaper time-out of attempt 0", reaped},
      {"cancel of attempt 0", cancelled},
      {"sleep of attempt 0", slept},
      {"success naming another claim", other_claim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = scheduler::complete_batch(*state, {c.result});
    ASSERT_TRUE(out[0].ok()) << out[0].error().to_string();
    EXPECT_TRUE(std::holds_alternative<outcome::Superseded>(*out[0]));
    ASSERT_TRUE(state->dispatcher.in_flight.contains(job.id));
    EXPECT_EQ(state->dispatcher.in_flight.at(job.id), current);
    EXPECT_EQ(count("jobs", "id = '" + job.id + "' AND status = 1 AND retry_count = 1"), 1);
    EXPECT_EQ(count("job_errors", "job_id = '" + job.id + "'"), 1);
  }
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>{"job.failed", "job.retrying"}));

  JobSuccess own{job.id, "task", Bytes{3}, 1};
  own.attempt = 1;
  own.epoch = current.epoch;
  auto done = scheduler::complete_batch(*state, {own});
  ASSERT_TRUE(done[0].ok() && std::holds_alternative<outcome::Completed>(*done[0]));
  EXPECT_TRUE(state->dispatcher.in_flight.empty());
}

TEST_P(SchedulerResults, BatchKeepsInputOrderWritesFailuresFirstAndPublishesAfterAllWrites) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job a = running_job(*state);
  Job b = running_job(*state);
  Job c = running_job(*state);
  auto outs = scheduler::complete_batch(
      *state, {JobSuccess{a.id, "task", Bytes{1}, 0}, failure_of(b), JobSuccess{c.id, "task", std::nullopt, 0}});
  ASSERT_EQ(outs.size(), 3u);
  ASSERT_TRUE(outs[0].ok() && outs[1].ok() && outs[2].ok());
  EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*outs[0]));
  EXPECT_TRUE(std::holds_alternative<outcome::Retrying>(*outs[1]));
  EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*outs[2]));
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>{"job.completed", "job.failed", "job.retrying", "job.completed"}));
  // The failure's metric was stored before the batch's two completion metrics.
  EXPECT_EQ(scalar("SELECT CASE WHEN succeeded THEN 1 ELSE 0 END FROM task_metrics ORDER BY id LIMIT 1"), 0);
  EXPECT_EQ(count("archived_jobs", "status = 2"), 2);
  EXPECT_EQ(state->dispatcher.in_flight.size(), 0u);
}

TEST_P(SchedulerResults, FailedBatchFallsBackToPerJobCompletion) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job ok = running_job(*state);
  Job gone = running_job(*state);
  // Every write to this job's row is refused, which fails the whole batch.
  if (GetParam() == Backend::Postgres) {
    exec("CREATE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
    exec("CREATE TRIGGER refuse BEFORE UPDATE OR DELETE ON jobs FOR EACH ROW WHEN (OLD.id = '" + gone.id +
         "') EXECUTE FUNCTION refuse_write()");
  } else {
    for (const char* event : {"UPDATE", "DELETE"}) {
      exec(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event + " ON jobs WHEN OLD.id = '" + gone.id +
           "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
  }
  auto outs = scheduler::complete_batch(
      *state, {JobSuccess{ok.id, "task", std::nullopt, 0}, JobSuccess{gone.id, "task", std::nullopt, 0}});
  ASSERT_EQ(outs.size(), 2u);
  ASSERT_TRUE(outs[0].ok()) << outs[0].error().to_string();
  EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*outs[0]));
  EXPECT_FALSE(outs[1].ok());
  EXPECT_EQ(count("archived_jobs", "id = '" + ok.id + "' AND status = 2"), 1);
  EXPECT_EQ(count("task_metrics", "job_id = '" + ok.id + "' AND succeeded = TRUE"), 1);
  EXPECT_EQ(hub->kinds(), (std::vector<std::string>{"job.completed"}));
}

// A connection that writes to `jobs` is ended by the server, the way a restart ends it; each write
// that tried is counted in the sequence "writes_tried".
// Each write to one of `tables` ends its own server connection (counted in writes_tried), as an
// outage would.
void break_writes(SchedulerStore& store, std::initializer_list<const char*> tables = {"jobs"}) {
  store.exec("CREATE SEQUENCE writes_tried");
  store.exec(
      "CREATE FUNCTION end_connection() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM nextval('writes_tried'); PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$");
  for (const char* table : tables) {
    store.exec(std::string("CREATE TRIGGER end_connection BEFORE UPDATE OR DELETE ON ") + table +
               " FOR EACH STATEMENT EXECUTE FUNCTION end_connection()");
  }
}

// One attempt failed at once by two processes (its owner, and another worker's reaper timing it
// out), both past the claim fence: the attempt is retried (or, its retries spent, dead-lettered)
// once and its error recorded once.
TEST_P(SchedulerResults, TwoProcessesFailingOneAttemptSettleItOnce) {
  constexpr int kJobs = 20;
  for (const int32_t max_retries : {3, 0}) {
    SCOPED_TRACE(max_retries == 0 ? "last attempt" : "retries left");
    auto owner = make_scheduler();
    auto reaper = make_scheduler(std::nullopt, {}, "worker-b");
    std::vector<Job> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.push_back(running_job(*owner, max_retries));
    std::latch start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      for (const Job& job : jobs) EXPECT_TRUE(scheduler::handle_and_publish(*owner, failure_of(job, "owner")).ok());
    });
    std::thread b([&] {
      start.arrive_and_wait();
      for (const Job& job : jobs) {
        EXPECT_TRUE(scheduler::handle_orphan_result(*reaper, job, failure_of(job, "reaper")).ok());
      }
    });
    a.join();
    b.join();
    auto dead = storage::dead_letters(storage(), 10000, 0, std::nullopt);
    ASSERT_TRUE(dead.ok());
    for (const Job& job : jobs) {
      auto stored = storage::get_job(storage(), job.id, std::nullopt);
      ASSERT_TRUE(stored.ok() && stored->has_value());
      EXPECT_EQ((*stored)->status, max_retries == 0 ? JobStatus::Dead : JobStatus::Pending) << job.id;
      EXPECT_EQ((*stored)->retry_count, max_retries == 0 ? 0 : 1) << job.id;
      auto errors = storage::get_job_errors(storage(), job.id, std::nullopt);
      ASSERT_TRUE(errors.ok());
      EXPECT_EQ(errors->size(), 1u) << job.id;
      EXPECT_EQ(std::count_if(dead->begin(), dead->end(),
                              [&](const DeadJobSummary& d) { return d.original_job_id == job.id; }),
                max_retries == 0 ? 1 : 0)
          << job.id;
    }
  }
}

// Storage going away inside a batch: what is not settled is not tried (one write tried in all) and
// comes back as an unreachable error; handled again once storage is back, each result settles once
// and the failure's error row, metric and breaker failure are not written twice.
TEST_P(SchedulerResults, BatchStopsAtTheFirstUnreachableWriteAndItsRetryWritesOnce) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "ends its own server connections";
  auto state = make_scheduler();
  Job failed = running_job(*state);
  std::vector<JobResult> batch{failure_of(failed)};
  for (int i = 0; i < 3; ++i) batch.push_back(JobSuccess{running_job(*state).id, "task", std::nullopt, 0});
  break_writes(*this);

  for (const Result<JobOutcome>& out : scheduler::complete_batch(*state, batch)) {
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is_unreachable()) << out.error().to_string();
  }
  EXPECT_EQ(scalar("SELECT last_value FROM writes_tried"), 1);
  EXPECT_EQ(count("job_errors", "job_id = '" + failed.id + "'"), 0);  // recorded once its attempt is settled

  exec("DROP TRIGGER end_connection ON jobs");
  std::vector<Result<JobOutcome>> again = scheduler::complete_batch(*state, batch);
  ASSERT_TRUE(again[0].ok()) << again[0].error().to_string();
  EXPECT_TRUE(std::holds_alternative<outcome::Retrying>(*again[0]));
  for (size_t i = 1; i < again.size(); ++i) {
    ASSERT_TRUE(again[i].ok()) << again[i].error().to_string();
    EXPECT_TRUE(std::holds_alternative<outcome::Completed>(*again[i]));
  }
  EXPECT_EQ(count("job_errors", "job_id = '" + failed.id + "'"), 1);
  EXPECT_EQ(count("task_metrics", "job_id = '" + failed.id + "' AND succeeded = FALSE"), 1);
  EXPECT_EQ(count("archived_jobs", "status = 2"), 3);
}

// A worker gives back a job it never started after its attempt was failed elsewhere and another
// worker runs the retry: the give-back (by the job or by its id) leaves that run alone; the same
// worker's give-back of an attempt it still holds puts the job back.
TEST_P(SchedulerResults, GiveBackLeavesAJobAnotherWorkerNowRuns) {
  auto first = make_scheduler();
  auto second = make_scheduler(std::nullopt, {}, "worker-b");
  Job job = running_job(*first);
  ASSERT_TRUE(storage::schedule_retry(storage(), job.id, 0, 0, std::nullopt).value());
  Job retried = claim(*second, job.id);
  ASSERT_EQ(retried.retry_count, 1);

  scheduler::give_back(*first, job);
  scheduler::give_back(*first, job.id);
  auto stored = storage::get_job(storage(), job.id, std::nullopt);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->status, JobStatus::Running);
  EXPECT_EQ((*stored)->retry_count, 1);
  auto taken = storage::claim_execution(storage(), job.id, "worker-c");
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(taken->has_value()) << "the second worker's claim was cleared";

  scheduler::give_back(*second, retried);
  stored = storage::get_job(storage(), job.id, std::nullopt);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->status, JobStatus::Pending);
  EXPECT_EQ((*stored)->retry_count, 1);
}

// Once a storage call of the worker's shutdown found storage unreachable, the shutdown's other calls
// are not tried: a later give-back leaves its job Running with its execution claim (for orphan
// recovery) and a result batch gets that error without a write. Before the shutdown began, a failure
// stops nothing: storage may be back for the next call.
TEST_P(SchedulerResults, ShutdownStorageCallsStopAtTheFirstUnreachableOne) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "ends its own server connections";
  auto state = make_scheduler();
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(running_job(*state));
  break_writes(*this, {"execution_claims", "jobs"});

  scheduler::give_back(*state, jobs[0].id);
  scheduler::give_back(*state, jobs[1].id);
  EXPECT_EQ(scalar("SELECT last_value FROM writes_tried"), 2) << "each give-back of the main phase is tried";

  state->shutdown_probe.arm();
  EXPECT_FALSE(state->shutdown_probe.away().has_value());
  scheduler::give_back(*state, jobs[2].id);
  ASSERT_TRUE(state->shutdown_probe.away().has_value());
  scheduler::give_back(*state, jobs[3].id);
  std::vector<JobResult> batch{JobSuccess{jobs[0].id, "task", std::nullopt, 0}, failure_of(jobs[1])};
  for (const Result<JobOutcome>& out : worker::handle_result_batch(*state, batch)) {
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is_unreachable()) << out.error().to_string();
  }
  EXPECT_EQ(scalar("SELECT last_value FROM writes_tried"), 3);
  EXPECT_EQ(count("job_errors", "true"), 0);
  for (const Job& job : jobs) {
    EXPECT_EQ(count("jobs", "id = '" + job.id + "' AND status = 1"), 1);
    EXPECT_EQ(count("execution_claims", "job_id = '" + job.id + "' AND worker_id = '" + state->claim_owner + "'"), 1);
  }
}

// A best-effort write of a result during the drain (here the breaker's) that finds storage away is
// noted like the settling calls, although the result stands: the results after it in its batch and
// the writer's next batch are not tried, their jobs left Running with their claims, instead of
// waiting out another time-out each.
TEST_P(SchedulerResults, DrainBestEffortWriteFindingStorageAwayStopsLaterBatches) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "ends its own server connections";
  auto state = make_scheduler();
  const Job retried = running_job(*state);
  const Job next = running_job(*state);
  const Job done = running_job(*state);
  BreakerConfig breaker;
  breaker.threshold = 5;
  ASSERT_TRUE(storage::breaker_register(storage(), "task", breaker).ok());
  break_writes(*this, {"circuit_breakers"});
  state->shutdown_probe.arm();

  std::vector<JobResult> first{failure_of(retried), failure_of(next)};
  const std::vector<Result<JobOutcome>> settled = worker::handle_result_batch(*state, first);
  ASSERT_TRUE(settled[0].ok()) << settled[0].error().to_string();
  EXPECT_TRUE(std::holds_alternative<outcome::Retrying>(*settled[0]));
  EXPECT_EQ(scalar("SELECT last_value FROM writes_tried"), 1);
  ASSERT_TRUE(state->shutdown_probe.away().has_value());
  ASSERT_FALSE(settled[1].ok());
  EXPECT_TRUE(settled[1].error().is_unreachable()) << settled[1].error().to_string();

  std::vector<JobResult> second{JobSuccess{done.id, "task", std::nullopt, 0}};
  const std::vector<Result<JobOutcome>> kept = worker::handle_result_batch(*state, second);
  ASSERT_FALSE(kept[0].ok());
  EXPECT_TRUE(kept[0].error().is_unreachable()) << kept[0].error().to_string();
  for (const Job& job : {next, done}) {
    EXPECT_EQ(count("jobs", "id = '" + job.id + "' AND status = 1 AND retry_count = 0"), 1) << job.id;
    EXPECT_EQ(count("execution_claims", "job_id = '" + job.id + "' AND worker_id = '" + state->claim_owner + "'"), 1);
  }
}

// Results kept because storage was away hold their jobs Running: no new job is claimed until they
// are handled.
TEST_P(SchedulerResults, NothingIsClaimedWhileResultsAreKept) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  scheduler::SchedulerConfig config;
  config.max_in_flight = 8;
  auto state = make_scheduler(std::nullopt, config);
  const std::string id = enqueue_one(request()).id;
  auto [tx, rx] = scheduler::make_job_channel(4);
  state->kept_results = 1;
  EXPECT_FALSE(scheduler::poll_and_dispatch(*state, tx));
  EXPECT_EQ(count("jobs", "id = '" + id + "' AND status = 0"), 1);
  state->kept_results = 0;
  EXPECT_TRUE(scheduler::poll_and_dispatch(*state, tx));
  EXPECT_EQ(rx.try_recv()->id, id);
}

TEST_P(SchedulerResults, CompletionWithoutRecordHasEmptyQueueAndNoAttempt) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto state = make_scheduler();
  Job job = running_job(*state);
  state->dispatcher.in_flight.clear();
  state->dispatcher.task_in_flight.clear();
  ASSERT_TRUE(scheduler::handle_and_publish(*state, JobSuccess{job.id, "task", std::nullopt, 0}).ok());
  ASSERT_EQ(hub->events().size(), 1u);
  EXPECT_EQ(hub->events()[0].queue, "");
  EXPECT_FALSE(hub->events()[0].attempt.has_value());
  EXPECT_FALSE(hub->events()[0].wall_time_ns.has_value());
}

TEST(SchedulerInFlight, ReleaseCountsSignalsAtCapAndBoundsTheReleasedRecords) {
  scheduler::SchedulerConfig config;
  config.max_in_flight = 2;
  TempDir dir;
  auto opened = storage::open_sqlite(dir.file("k.db"), true);
  ASSERT_TRUE(opened.ok());
  auto state = scheduler::scheduler_new(std::move(opened).value(), {"default"}, config, std::nullopt);
  scheduler::dispatcher::track_dispatch(*state, "a", "t", "default", 0, 11);
  scheduler::dispatcher::track_dispatch(*state, "b", "t", "default", 0, 12);
  ASSERT_EQ(state->claim_tokens->size(), 2u);

  ASSERT_TRUE(scheduler::take_in_flight(*state, "a").has_value());
  EXPECT_TRUE(state->dispatch_notify.try_take()) << "released while at the cap";
  EXPECT_EQ(state->dispatcher.task_in_flight.at("t"), 1u);
  ASSERT_TRUE(scheduler::take_in_flight(*state, "b").has_value());
  EXPECT_FALSE(state->dispatch_notify.try_take());
  EXPECT_FALSE(state->dispatcher.task_in_flight.contains("t"));
  EXPECT_EQ(state->claim_tokens->size(), 0u);

  // A repeated report finds the released record; 1024 later releases push it out.
  EXPECT_EQ(scheduler::take_in_flight(*state, "a")->epoch, std::optional<int64_t>(11));
  for (int i = 0; i < 1024; ++i) {
    scheduler::dispatcher::track_dispatch(*state, "j" + std::to_string(i), "t", "default", 0, i);
    ASSERT_TRUE(scheduler::take_in_flight(*state, "j" + std::to_string(i)).has_value());
  }
  EXPECT_FALSE(scheduler::take_in_flight(*state, "a").has_value());
  EXPECT_EQ(state->dispatcher.released_fifo.size(), 1024u);
}

TEST(JobEvents, IdsAndStrippedCopies) {
  events::JobEvent e = events::new_job_event(events::EventKind::Dead, "j", std::nullopt, "q", "t");
  EXPECT_EQ(events::event_id(e), "j:-:-:job.dead");
  e.attempt = -2;
  e.claim_epoch = 3;
  e.payload = Bytes{1};
  EXPECT_EQ(events::event_id(e), "j:-2:3:job.dead");
  events::JobEvent stripped = events::strip_payload(e);
  EXPECT_FALSE(stripped.payload.has_value());
  EXPECT_EQ(events::event_id(stripped), events::event_id(e));
}

TEST(JobEvents, FailurePairReplacesAHeldErrorInBothEvents) {
  RecordingHub hub;
  events::JobEvent failed = events::new_job_event(events::EventKind::Failed, "j", "acme", "q", "t");
  failed.error = "stale";
  scheduler::result_handler::publish_failure_events(hub, failed, "fresh", true, events::EventKind::Dead);
  auto events = hub.events();
  ASSERT_EQ(hub.kinds(), (std::vector<std::string>{"job.failed", "job.dead"}));
  for (const auto& e : events) {
    EXPECT_EQ(e.error, std::optional<std::string>("fresh"));
    EXPECT_EQ(e.timed_out, std::optional<bool>(true));
    EXPECT_EQ(e.ns, std::optional<std::string>("acme"));
  }
}

KORVEL_INSTANTIATE_BACKENDS_ON(SchedulerResults, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::testing
