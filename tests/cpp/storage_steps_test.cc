// The durable-step store on every storage backend: run steps memoized under the execution
// claim, sleep commits that park the job, the sequence and limit refusals with their exact texts,
// and loading steps back in position order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/records/job.h"
#include "core/records/uuid.h"
#include "core/sql/statements/jobs_write.h"
#include "core/storage/storage.h"
#include "core/storage/sql_common/step_rows.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Drives the durable-step store through commits, refusals and reloads on each backend. A typical
// test creates a Running job, builds a StepFence naming the attempt, a PendingStep and StepLimits,
// and hands them to commit_run or commit_sleep. It then checks the returned value or error text
// together with the step rows, the claim and the job, which the fixture reads directly by SQL or
// through Redis helpers. The same helpers write states that a commit would refuse to create.
// kNoLimit leaves a configured limit open, but the store's built-in caps still apply.
constexpr uint64_t kNoLimit = UINT64_MAX;

PendingStep run_step(const std::string& job_id, std::string key, int32_t seq, std::optional<Bytes> result) {
  return PendingStep{job_id, std::move(key), seq, StepKind::Run, std::move(result)};
}

// A sleep carries no result, and its deadline is not part of the step: it goes to commit_sleep or
// store() as a separate argument.
PendingStep sleep_step(const std::string& job_id, std::string key, int32_t seq) {
  return PendingStep{job_id, std::move(key), seq, StepKind::Sleep, std::nullopt};
}

// The defaults fit a job from running() with its own defaults: attempt 0 and no namespace. Leaving
// out the epoch means that only the owner is compared with an existing claim.
StepFence fence(std::string owner = "w1", int32_t retry_count = 0, std::optional<int64_t> epoch = std::nullopt,
                std::optional<std::string> ns = std::nullopt) {
  return StepFence{std::move(owner), retry_count, epoch, std::move(ns)};
}

StepLimits limits(uint64_t step_bytes = kNoLimit, uint64_t total_bytes = kNoLimit, uint64_t step_count = kNoLimit) {
  return StepLimits{step_bytes, total_bytes, step_count};
}

// The members are public because the case lambdas reach them through a StorageSteps reference.
// Each TEST_P body is a derived class, and C++ refuses protected access through a reference to the
// base.
class StorageSteps : public testing::StorageBackendTest {
 public:
  // A dispatched job: Running since 2000, at `retry_count`, without a claim row.
  Job running(std::optional<std::string> ns = std::nullopt, int32_t retry_count = 0) {
    Job j;
    // A fresh id for each call keeps jobs apart when a test creates one per case or per round.
    j.id = records::new_uuid_v7();
    j.queue = "default";
    j.task_name = "task";
    j.payload = Bytes{1, 2, 3};
    j.status = JobStatus::Running;
    j.created_at = 1000;
    j.scheduled_at = 1000;
    j.started_at = 2000;
    j.retry_count = retry_count;
    j.max_retries = 3;
    j.timeout_ms = 300000;
    j.ns = std::move(ns);
    if (sql_backend()) return insert(j);
    put(j);
    return j;
  }

  // The job document (and its indexes) on Redis, as given.
  void put(const Job& j) {
    // std::get throws when the variant holds another backend, so put() may be called only after
    // sql_backend() returned false.
    const auto& b = std::get<RedisBackend>(storage().backend);
    redis::Pipeline p;
    redis_backend::pipe_insert_job(b, p, j, j.write_json(), {});
    auto conn = redis_backend::pool_get(b);
    // A fatal assertion returns from this helper only, not from the calling test, and compiles
    // only in a function returning void; store() works the same way.
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(p.run(**conn).ok());
  }

  // Changes the stored job (on SQL by `sql_set`, a SET clause; on Redis by `change`).
  void update_job(const Job& j, const std::string& sql_set, const std::function<void(Job&)>& change) {
    if (sql_backend()) {
      exec("UPDATE jobs SET " + sql_set + " WHERE id = '" + j.id + "'");
      return;
    }
    testing::redis_change_job(j.id, change);
  }

  // The epoch of the owner's execution claim; -1 without one.
  int64_t claim_epoch(const Job& j, const std::string& owner) {
    if (sql_backend()) {
      return int_at("SELECT epoch FROM execution_claims WHERE job_id = '" + j.id + "' AND worker_id = '" + owner + "'");
    }
    auto claim = testing::redis_claim(j.id);
    // A claim held by another owner reads as -1, just as the SQL query finds no row for that
    // worker.
    return claim && claim->first == owner ? claim->second : -1;
  }

  // Takes the claim through the storage call itself, so the epoch is the one the store drew. A
  // refusal records a test failure and returns -1.
  int64_t claim(const Job& j, const std::string& owner = "w1") {
    auto epoch = claim_execution(storage(), j.id, owner);
    EXPECT_TRUE(epoch.ok() && epoch->has_value());
    return epoch.ok() && epoch->has_value() ? **epoch : -1;
  }

  // Writes a step row as it stands, outside any commit.
  void store(const PendingStep& step, std::optional<std::string> ns = std::nullopt,
             std::optional<int64_t> wake_at = std::nullopt, const std::string& kind_text = "") {
    // `kind_text` takes effect on Redis only; an SQL test that needs an odd kind has to update the
    // row afterwards.
    if (!sql_backend()) {
      const std::string kind = kind_text.empty() ? std::string(step_kind_text(step.kind)) : kind_text;
      testing::redis_store_step(step.job_id, step.seq, StepDoc{step.step_key, kind, step.result, wake_at}, ns);
      return;
    }
    auto conn = pool().checkout();
    ASSERT_TRUE(conn.ok());
    // The row goes in without a fence, sequence check or limits, so no claim is written and gaps
    // or missing deadlines are possible.
    auto n = sql_common::insert_step(**conn, step, ns, wake_at);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
  }

  // The first column of the first row, as an integer; -1 for NULL or no row.
  int64_t int_at(const std::string& text) {
    // NULL and a missing row are folded into -1, which lets a test check a cleared started_at with
    // the same integer comparison on both backends.
    auto got = rows<std::optional<int64_t>>(text, [](const sql::Row& row) { return row.opt_i64(0); });
    return got.empty() || !got.front() ? -1 : *got.front();
  }

  int64_t step_count(const Job& j) {
    if (sql_backend()) return int_at("SELECT COUNT(*) FROM job_steps WHERE job_id = '" + j.id + "'");
    return testing::redis_step_count(j.id);
  }
  int64_t claim_count(const Job& j) {
    // EXISTS on a single key answers 1 or 0, so the value compares directly with the SQL row
    // count.
    if (!sql_backend()) return testing::redis_int(redis::Command("EXISTS").arg("korvel:exec_claim:" + j.id));
    return int_at("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + j.id + "'");
  }
  int64_t job_int(const Job& j, const std::string& column) {
    if (sql_backend()) return int_at("SELECT " + column + " FROM jobs WHERE id = '" + j.id + "'");
    // Redis stores the job as one document, so each supported column is mapped by hand. A name not
    // listed here fails the test instead of passing as -1 unnoticed; a new column needs its own
    // line.
    std::optional<Job> stored = testing::redis_job(j.id);
    if (!stored) return -1;
    if (column == "status") return job_status_code(stored->status);
    if (column == "scheduled_at") return stored->scheduled_at;
    if (column == "started_at") return stored->started_at.value_or(-1);
    if (column == "retry_count") return stored->retry_count;
    ADD_FAILURE() << column;
    return -1;
  }
};

template <class T>
std::string error_text(const Result<T>& r) {
  // The "(ok)" text lets a refusal be compared as a plain string: an unexpected success shows up
  // as a mismatch, and error() is never called on a successful result.
  return r.ok() ? std::string("(ok)") : r.error().to_string();
}

template <class T>
Status status_of(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return {};
}

TEST_P(StorageSteps, RunStepIsStoredOnceAndMemoizedForTheAttempt) {
  Job j = running("acme");
  const int64_t epoch = claim(j);
  const PendingStep step = run_step(j.id, "fetch#0", 0, Bytes{7, 8, 9});

  // The boolean says whether the step was already stored: false for the commit that writes it,
  // true for an identical repeat.
  auto first = commit_run(storage(), fence("w1", 0, epoch, "acme"), step, limits());
  ASSERT_TRUE(first.ok()) << error_text(first);
  EXPECT_FALSE(*first);
  auto again = commit_run(storage(), fence("w1", 0, epoch, "acme"), step, limits());
  ASSERT_TRUE(again.ok()) << error_text(again);
  EXPECT_TRUE(*again);

  EXPECT_EQ(step_count(j), 1);
  if (sql_backend()) {
    EXPECT_EQ(int_at("SELECT result_len FROM job_steps WHERE job_id = '" + j.id + "'"), 3);
    EXPECT_EQ(int_at("SELECT COUNT(*) FROM job_steps WHERE namespace = 'acme' AND kind = 'run' AND wake_at IS NULL"),
              1);
  }
  EXPECT_EQ(job_int(j, "status"), job_status_code(JobStatus::Running));
  // Unlike a sleep, a run step leaves the job Running and its claim under the same epoch, so the
  // attempt can go on.
  EXPECT_EQ(claim_epoch(j, "w1"), epoch);

  auto loaded = load_steps(storage(), j.id, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  const RecordedStep& got = loaded->front();
  EXPECT_EQ(got.job_id, j.id);
  EXPECT_EQ(got.seq, 0);
  EXPECT_EQ(got.step_key, "fetch#0");
  EXPECT_EQ(got.kind, StepKind::Run);
  EXPECT_EQ(got.result, (Bytes{7, 8, 9}));
  EXPECT_FALSE(got.wake_at.has_value());
  EXPECT_GT(got.created_at, 0);
}

TEST_P(StorageSteps, StoredResultAndAbsentResultBothCountAsEmpty) {
  Job j = running();
  ASSERT_TRUE(commit_run(storage(), fence(), run_step(j.id, "none#0", 0, std::nullopt), limits()).ok());
  // The repeat passes empty bytes where the first commit had no result. The two must compare as
  // equal, or this would be refused as a different result for the same step.
  auto empty = commit_run(storage(), fence(), run_step(j.id, "none#0", 0, Bytes{}), limits());
  ASSERT_TRUE(empty.ok()) << error_text(empty);
  EXPECT_TRUE(*empty);
  if (sql_backend()) {
    EXPECT_EQ(int_at("SELECT COUNT(*) FROM job_steps WHERE result IS NULL AND result_len = 0"), 1);
  }
}

TEST_P(StorageSteps, FirstCommitOfAnAttemptWithoutClaimWritesTheCallersClaim) {
  Job j = running();
  // No claim exists yet, so the fence writes one from the caller's own owner and epoch, here 42.
  auto r = commit_run(storage(), fence("w1", 0, 42), run_step(j.id, "a#0", 0, Bytes{1}), limits());
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(claim_epoch(j, "w1"), 42);
}

TEST_P(StorageSteps, RefusedCommitRollsBackTheClaimItsFenceWrote) {
  Job j = running();
  // Writing the row directly leaves position 0 taken but no claim. The commit below therefore
  // passes its fence, which writes the claim, and is refused only afterwards by the sequence
  // check.
  store(run_step(j.id, "a#0", 0, Bytes{1}));
  auto r = commit_run(storage(), fence(), run_step(j.id, "b#0", 0, Bytes{1}), limits());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::StepDivergence);
  // A Redis script has no rollback: the claim its fence wrote for the caller stays.
  EXPECT_EQ(claim_count(j), sql_backend() ? 0 : 1);
}

// A step belongs to the current attempt only: the job live and Running at the expected retry
// count, in the namespace, claimed by the same owner under the same epoch where both are known.
TEST_P(StorageSteps, CommitsUnderASupersededClaimAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> job_ns;
    // Brings the job into the superseded state and returns the fence that the outdated attempt
    // would still present.
    std::function<StepFence(StorageSteps&, const Job&)> arrange;
  };
  const std::vector<Case> cases = {
      {"another owner holds the claim", std::nullopt,
       [](StorageSteps& t, const Job& j) {
         t.claim(j, "w2");
         return fence("w1");
       }},
      {"the claim was re-drawn under another epoch", std::nullopt,
       [](StorageSteps& t, const Job& j) {
         const int64_t epoch = t.claim(j, "w1");
         // Flipping the lowest bit gives an epoch that is sure to differ from the drawn one, while
         // the owner stays the same.
         return fence("w1", 0, epoch ^ 1);
       }},
      {"the job moved on to another attempt", std::nullopt,
       [](StorageSteps& t, const Job& j) {
         t.update_job(j, "retry_count = 1", [](Job& s) { s.retry_count = 1; });
         return fence("w1", 0);
       }},
      {"the job is no longer running", std::nullopt,
       [](StorageSteps& t, const Job& j) {
         t.update_job(j, "status = 0", [](Job& s) { s.status = JobStatus::Pending; });
         return fence("w1");
       }},
      {"the job is gone", std::nullopt,
       [](StorageSteps& t, const Job& j) {
         if (t.sql_backend()) {
           t.exec("DELETE FROM jobs WHERE id = '" + j.id + "'");
         } else {
           testing::redis_run(redis::Command("DEL").arg("korvel:job:" + j.id));
         }
         return fence("w1");
       }},
      {"the job lives in another namespace", "a", [](StorageSteps&, const Job&) { return fence("w1", 0, {}, "b"); }},
      {"the job has no namespace but one is given", std::nullopt,
       [](StorageSteps&, const Job&) { return fence("w1", 0, {}, "a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = running(c.job_ns);
    const StepFence f = c.arrange(*this, j);
    // The baseline is taken after `arrange`, because some cases add a claim or change the status
    // themselves. For the deleted job the status reads -1 both before and after.
    const int64_t claims_before = claim_count(j);
    const int64_t status_before = job_int(j, "status");

    auto run = commit_run(storage(), f, run_step(j.id, "a#0", 0, Bytes{1}), limits());
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().to_string(), "execution claim lost for job " + j.id);
    // The sleep goes through the same fence check, and a refusal here must not park a job that now
    // belongs to another attempt.
    auto sleep = commit_sleep(storage(), f, sleep_step(j.id, "nap#0", 0), 5000, limits());
    ASSERT_FALSE(sleep.ok());
    EXPECT_EQ(sleep.error().kind(), ErrorKind::ClaimLost);

    EXPECT_EQ(step_count(j), 0);
    EXPECT_EQ(claim_count(j), claims_before);
    EXPECT_EQ(job_int(j, "status"), status_before);
  }
}

TEST_P(StorageSteps, SequenceMismatchesGiveTheirDivergenceTexts) {
  struct Case {
    const char* name;
    std::vector<PendingStep> stored;  // written by commits first, in order
    PendingStep pending;
    bool sleep;  // the pending step is committed as a sleep
    std::string expected_found;
  };
  const std::string id = "J";
  // The gap's expected text differs per backend: SQL counts the stored steps, Redis looks for the
  // previous position.
  auto gap = [&](int next, int found) {
    return (sql_backend() ? "expected position " + std::to_string(next) : std::string("expected the next unused position")) +
           ", found position " + std::to_string(found);
  };
  // Each case breaks one rule. In the reused-key case, for instance, position 1 is the next free
  // one, so only the key 'a#0', stored at 0, can cause the refusal.
  const std::vector<Case> cases = {
      {"a different result for the same run step",
       {run_step(id, "fetch#0", 0, Bytes{1, 2})},
       run_step(id, "fetch#0", 0, Bytes{1, 3}),
       false,
       "expected the stored result of 'fetch#0', found a different result for the same step"},
      {"another key at the position",
       {run_step(id, "a#0", 0, Bytes{1})},
       run_step(id, "b#0", 0, Bytes{1}),
       false,
       "expected a run step 'a#0', found a run step 'b#0'"},
      {"a sleep where a run step with the same key is stored",
       {run_step(id, "nap#0", 0, Bytes{1})},
       sleep_step(id, "nap#0", 0),
       true,
       "expected a run step 'nap#0', found a sleep step 'nap#0'"},
      {"a key already committed at another position",
       {run_step(id, "a#0", 0, Bytes{1})},
       run_step(id, "a#0", 1, Bytes{1}),
       false,
       "expected an unused step key, found 'a#0', already committed at position 0"},
      {"a position past the next free one",
       {run_step(id, "a#0", 0, Bytes{1}), run_step(id, "b#0", 1, Bytes{1})},
       run_step(id, "c#0", 3, Bytes{1}),
       false,
       gap(2, 3)},
      {"a sleep past the next free position",
       {},
       sleep_step(id, "nap#0", 1),
       true,
       gap(0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = running();
    // The step is copied by value because its job id is replaced, while the table itself is const.
    for (PendingStep s : c.stored) {
      s.job_id = j.id;
      auto r = commit_run(storage(), fence(), s, limits());
      ASSERT_TRUE(r.ok()) << error_text(r);
    }
    PendingStep p = c.pending;
    p.job_id = j.id;
    Status got = c.sleep ? status_of(commit_sleep(storage(), fence(), p, 5000, limits()))
                         : status_of(commit_run(storage(), fence(), p, limits()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::StepDivergence);
    EXPECT_EQ(got.error().to_string(),
              "step divergence on job " + j.id + " at position " + std::to_string(p.seq) + ": " + c.expected_found);
    EXPECT_EQ(got.error().step_divergence_info()->position, p.seq);
    // Only the steps committed as preparation remain, so the refused one left no row.
    EXPECT_EQ(step_count(j), static_cast<int64_t>(c.stored.size()));
    // This matters for the sleep cases: a refused sleep must not move the job to Pending.
    EXPECT_EQ(job_int(j, "status"), job_status_code(JobStatus::Running));
  }
}

TEST_P(StorageSteps, NextFreePositionIsAccepted) {
  Job j = running();
  ASSERT_TRUE(commit_run(storage(), fence(), run_step(j.id, "a#0", 0, Bytes{1}), limits()).ok());
  ASSERT_TRUE(commit_run(storage(), fence(), run_step(j.id, "b#0", 1, Bytes{1}), limits()).ok());
  auto third = commit_run(storage(), fence(), run_step(j.id, "c#0", 2, Bytes{1}), limits());
  ASSERT_TRUE(third.ok()) << error_text(third);
  EXPECT_FALSE(*third);
  EXPECT_EQ(step_count(j), 3);
}

TEST_P(StorageSteps, SleepCommitStoresTheDeadlineAndParksTheJob) {
  // Starting at retry count 2 shows that the fence compares the real attempt number and that
  // parking does not reset it.
  Job j = running(std::nullopt, 2);
  claim(j);
  ASSERT_TRUE(commit_run(storage(), fence("w1", 2), run_step(j.id, "a#0", 0, Bytes{1}), limits()).ok());

  auto slept = commit_sleep(storage(), fence("w1", 2), sleep_step(j.id, "nap#0", 1), 5000, limits());
  ASSERT_TRUE(slept.ok()) << error_text(slept);
  EXPECT_FALSE(slept->already);
  EXPECT_EQ(slept->wake_at, 5000);

  if (sql_backend()) {
    EXPECT_EQ(int_at("SELECT COUNT(*) FROM job_steps WHERE job_id = '" + j.id +
                     "' AND seq = 1 AND kind = 'sleep' AND wake_at = 5000 AND result IS NULL AND result_len = 0"),
              1);
  }
  // Parking drops the claim, sets the job back to Pending, moves scheduled_at to the deadline and
  // clears started_at. Without the claim, another worker can take the job when it is due.
  EXPECT_EQ(claim_count(j), 0);
  EXPECT_EQ(job_int(j, "status"), job_status_code(JobStatus::Pending));
  EXPECT_EQ(job_int(j, "scheduled_at"), 5000);
  EXPECT_EQ(job_int(j, "started_at"), -1);
  EXPECT_EQ(job_int(j, "retry_count"), 2);

  // The resumed attempt (same retry count, dispatched again by another worker) repeats the sleep:
  // the stored deadline stays in force and the job is parked again.
  update_job(j, "status = 1, started_at = 6000", [](Job& s) {
    s.status = JobStatus::Running;
    s.started_at = 6000;
  });
  const int64_t epoch = claim(j, "w2");
  // The repeat asks for 9000, but position 1 already holds a sleep until 5000. The stored deadline
  // wins, so replaying the job does not lengthen its sleep.
  auto again = commit_sleep(storage(), fence("w2", 2, epoch), sleep_step(j.id, "nap#0", 1), 9000, limits());
  ASSERT_TRUE(again.ok()) << error_text(again);
  EXPECT_TRUE(again->already);
  EXPECT_EQ(again->wake_at, 5000);
  EXPECT_EQ(step_count(j), 2);
  EXPECT_EQ(claim_count(j), 0);
  EXPECT_EQ(job_int(j, "status"), job_status_code(JobStatus::Pending));
  EXPECT_EQ(job_int(j, "scheduled_at"), 5000);
  EXPECT_EQ(job_int(j, "started_at"), -1);

  auto loaded = load_steps(storage(), j.id, std::nullopt);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].kind, StepKind::Sleep);
  EXPECT_EQ((*loaded)[1].wake_at, 5000);
  EXPECT_FALSE((*loaded)[1].result.has_value());
}

TEST_P(StorageSteps, StoredSleepWithoutDeadlineDiverges) {
  Job j = running();
  // No wake_at is passed, so the stored sleep matches the step by key and kind but offers no
  // deadline to park the job until.
  store(sleep_step(j.id, "nap#0", 0));
  auto r = commit_sleep(storage(), fence(), sleep_step(j.id, "nap#0", 0), 5000, limits());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "step divergence on job " + j.id +
                " at position 0: expected a sleep step with a deadline, found 'nap#0' with none");
  EXPECT_EQ(job_int(j, "status"), job_status_code(JobStatus::Running));
}

TEST_P(StorageSteps, RunCommitOverAStoredSleepDiverges) {
  Job j = running();
  ASSERT_TRUE(commit_sleep(storage(), fence(), sleep_step(j.id, "x#0", 0), 5000, limits()).ok());
  // The sleep commit parked the job. Without setting it back to Running, the fence would refuse
  // the next commit as a lost claim before the step kinds were compared.
  update_job(j, "status = 1", [](Job& s) { s.status = JobStatus::Running; });
  auto r = commit_run(storage(), fence(), run_step(j.id, "x#0", 0, Bytes{1}), limits());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "step divergence on job " + j.id + " at position 0: expected a sleep step 'x#0', found a run step 'x#0'");
}

TEST_P(StorageSteps, StepBytesAreCheckedBeforeTheDatabase) {
  Job j = running();
  // 16 bytes under a limit of 16 are accepted, so the limit is inclusive and 17 is the first size
  // refused.
  auto exact = commit_run(storage(), fence(), run_step(j.id, "big#0", 0, Bytes(16, 1)), limits(16));
  ASSERT_TRUE(exact.ok()) << error_text(exact);

  // With the pool stopped, a commit that needed a connection could not return the limit text, so
  // the errors below show that the size is checked first. Redis runs check only the texts.
  if (sql_backend()) pool().stop();
  auto over = commit_run(storage(), fence(), run_step(j.id, "big#1", 1, Bytes(17, 1)), limits(16));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "step 'big#1' exceeds the step bytes limit: 17 > 16");
  // No limit is configured here, yet one byte above 1048576 is refused by the built-in cap.
  auto capped = commit_run(storage(), fence(), run_step(j.id, "big#1", 1, Bytes(1048577, 1)), limits());
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().to_string(), "step 'big#1' exceeds the step bytes limit: 1048577 > 1048576");
}

TEST_P(StorageSteps, TotalBytesMayReachTheLimitButNotPassIt) {
  Job j = running();
  ASSERT_TRUE(commit_run(storage(), fence(), run_step(j.id, "t#0", 0, Bytes(6, 1)), limits(kNoLimit, 10)).ok());
  auto equal = commit_run(storage(), fence(), run_step(j.id, "t#1", 1, Bytes(4, 1)), limits(kNoLimit, 10));
  ASSERT_TRUE(equal.ok()) << error_text(equal);
  // 6 + 4 bytes fill the limit of 10 exactly; one byte more makes 11.
  auto over = commit_run(storage(), fence(), run_step(j.id, "t#2", 2, Bytes(1, 1)), limits(kNoLimit, 10));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "step 't#2' exceeds the total bytes limit: 11 > 10");
  EXPECT_EQ(step_count(j), 2);
}

TEST_P(StorageSteps, TallyStandsInForTheEarlierStepsOnlyWhileItsLastRowIsStored) {
  if (!sql_backend()) GTEST_SKIP() << "the tally spares an SQL read; Redis keeps its own totals";
  Job j = running();
  // The tally carries the job id, step count, byte total and last row id from one commit to the
  // next, so the store need not sum up the earlier rows each time. A commit that writes a step
  // updates it through the pointer.
  StepTally tally;
  auto commit = [&](const std::string& key, int32_t seq, size_t bytes, uint64_t total_limit = kNoLimit) {
    return commit_run(storage(), fence(), run_step(j.id, key, seq, Bytes(bytes, 1)), limits(kNoLimit, total_limit),
                      &tally);
  };
  auto id_at = [&](int32_t seq) {
    return text("SELECT id FROM job_steps WHERE job_id = '" + j.id + "' AND seq = " + std::to_string(seq));
  };

  ASSERT_TRUE(commit("t#0", 0, 6).ok());
  ASSERT_TRUE(commit("t#1", 1, 4).ok());
  EXPECT_EQ(tally.job_id, j.id);
  EXPECT_EQ(tally.count, 2);
  EXPECT_EQ(tally.total_bytes, 10);
  EXPECT_EQ(tally.last_id, id_at(1));
  // The tally holds 6 + 4 = 10 bytes, so one more byte gives 11 against a limit of 10.
  EXPECT_EQ(error_text(commit("t#2", 2, 1, 10)), "step 't#2' exceeds the total bytes limit: 11 > 10");
  EXPECT_EQ(*commit("t#1", 1, 4), true);
  EXPECT_EQ(tally.count, 2);  // neither a refusal nor a repeat moves it

  // Another writer takes position 2: the tally's count no longer matches the next position.
  ASSERT_TRUE(commit_run(storage(), fence(), run_step(j.id, "t#2", 2, Bytes(5, 1)), limits()).ok());
  // The rows are summed again: 15 + 1 = 16. Trusting the outdated tally would give 11 and let the
  // step through under the limit of 15.
  EXPECT_EQ(error_text(commit("t#3", 3, 1, 15)), "step 't#3' exceeds the total bytes limit: 16 > 15");
  ASSERT_TRUE(commit("t#3", 3, 1).ok());
  // The accepted commit refreshes the tally from the reread rows: 4 steps with 6 + 4 + 5 + 1 = 16
  // bytes.
  EXPECT_EQ(tally.count, 4);
  EXPECT_EQ(tally.total_bytes, 16);

  // The job's rows replaced (the row the tally names is gone): the steps are read again.
  exec("DELETE FROM job_steps WHERE job_id = '" + j.id + "'");
  // Four rows replace the old four, so job id and count still fit the tally and only its last row
  // id gives it away. The new rows hold 4 * 25 = 100 bytes; the old total of 16 would have let one
  // more byte pass the limit of 100.
  for (int32_t seq = 0; seq < 4; ++seq) store(run_step(j.id, "r#" + std::to_string(seq), seq, Bytes(25, 1)));
  EXPECT_EQ(error_text(commit("r#4", 4, 1, 100)), "step 'r#4' exceeds the total bytes limit: 101 > 100");
  EXPECT_EQ(tally.count, 4);  // the refusal leaves the stale tally as it was

  // A tally of another job is not used for this one.
  Job other = running();
  // The copy still describes the first job with 4 steps. After a commit for the other job it must
  // hold only that job's figures, 1 step and 3 bytes, with nothing carried over.
  StepTally foreign = tally;
  ASSERT_TRUE(commit_run(storage(), fence(), run_step(other.id, "o#0", 0, Bytes(3, 1)), limits(), &foreign).ok());
  EXPECT_EQ(foreign.job_id, other.id);
  EXPECT_EQ(foreign.count, 1);
  EXPECT_EQ(foreign.total_bytes, 3);
}

TEST_P(StorageSteps, ConfiguredStepCountRefusesOneStepMore) {
  Job j = running();
  for (int32_t i = 0; i < 5; ++i) {
    auto r = commit_run(storage(), fence(), run_step(j.id, "s#" + std::to_string(i), i, Bytes{1}),
                        limits(kNoLimit, kNoLimit, 5));
    ASSERT_TRUE(r.ok()) << error_text(r);
  }
  auto run = commit_run(storage(), fence(), run_step(j.id, "s#5", 5, Bytes{1}), limits(kNoLimit, kNoLimit, 5));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().to_string(), "step 's#5' exceeds the step count limit: 6 > 5");
  // The limit counts sleeps and runs together: a sleep at position 5 would also be the sixth step,
  // and its refusal must leave the job Running.
  auto sleep = commit_sleep(storage(), fence(), sleep_step(j.id, "nap#0", 5), 5000, limits(kNoLimit, kNoLimit, 5));
  ASSERT_FALSE(sleep.ok());
  EXPECT_EQ(sleep.error().to_string(), "step 'nap#0' exceeds the step count limit: 6 > 5");
  EXPECT_EQ(step_count(j), 5);
  EXPECT_EQ(job_int(j, "status"), job_status_code(JobStatus::Running));
}

TEST_P(StorageSteps, StepCountIsCappedWhateverTheConfiguredLimit) {
  if (!sql_backend()) GTEST_SKIP() << "fills 99999 SQL rows; the Redis cap is in redis_steps_test.cc";
  Job j = running();
  // One recursive query writes positions 0 to 99998, which is 99999 rows, instead of that many
  // separate commits.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99998) "
           "INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
           "SELECT 'row-' || i, '" + j.id + "', 's#' || i, i, 'run', 0, 1000 FROM n");
  ASSERT_EQ(step_count(j), 99999);
  // Position 99999 holds the 100000th step and just fits; the next commit would be number 100001
  // and is refused although no count limit is configured.
  auto last = commit_run(storage(), fence(), run_step(j.id, "s#99999", 99999, Bytes{1}), limits());
  ASSERT_TRUE(last.ok()) << error_text(last);
  auto over = commit_run(storage(), fence(), run_step(j.id, "s#100000", 100000, Bytes{1}), limits());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "step 's#100000' exceeds the step count limit: 100001 > 100000");
}

TEST_P(StorageSteps, RepeatedCommitIsAcceptedAfterTheLimitsWereLowered) {
  Job j = running();
  ASSERT_TRUE(commit_run(storage(), fence(), run_step(j.id, "a#0", 0, Bytes(8, 1)), limits()).ok());
  ASSERT_TRUE(commit_run(storage(), fence(), run_step(j.id, "b#0", 1, Bytes(8, 1)), limits()).ok());
  // The stored steps already exceed the lowered limits, with 16 bytes against 1 and 2 steps
  // against 1, so a repeat must be recognised before those checks. The step limit stays at 8, the
  // size of the result, because that check comes before the stored steps are read.
  auto again = commit_run(storage(), fence(), run_step(j.id, "a#0", 0, Bytes(8, 1)), limits(8, 1, 1));
  ASSERT_TRUE(again.ok()) << error_text(again);
  EXPECT_TRUE(*again);
}

TEST_P(StorageSteps, LoadReturnsStepsInPositionOrderWithinTheNamespace) {
  Job j = running("a");
  // Positions are stored in the order 2, 0, 1, so an ordered result cannot come from insertion
  // order alone. The capitalised kind text reaches Redis here and SQL through the UPDATE below.
  store(run_step(j.id, "c#0", 2, Bytes{3}), "a", std::nullopt, "Sleep");
  store(sleep_step(j.id, "nap#0", 0), "a", 7000);
  store(run_step(j.id, "b#0", 1, std::nullopt), "b");
  // A step of another job in the same namespace must not appear in what is loaded for the first
  // job.
  store(run_step(running().id, "other#0", 0, Bytes{9}), "a");
  if (sql_backend()) exec("UPDATE job_steps SET kind = 'Sleep' WHERE step_key = 'c#0'");

  auto all = load_steps(storage(), j.id, std::nullopt);
  ASSERT_TRUE(all.ok()) << error_text(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].step_key, "nap#0");
  EXPECT_EQ((*all)[0].kind, StepKind::Sleep);
  EXPECT_EQ((*all)[0].wake_at, 7000);
  EXPECT_EQ((*all)[1].step_key, "b#0");
  EXPECT_FALSE((*all)[1].result.has_value());
  EXPECT_EQ((*all)[2].step_key, "c#0");
  EXPECT_EQ((*all)[2].seq, 2);
  EXPECT_EQ((*all)[2].kind, StepKind::Run);  // only the exact text "sleep" is a sleep step
  EXPECT_EQ((*all)[2].result, Bytes{3});

  auto scoped = load_steps(storage(), j.id, "a");
  ASSERT_TRUE(scoped.ok()) << error_text(scoped);
  if (sql_backend()) {
    // SQL filters row by row: 'b#0' at position 1 was stored under "b", so positions 0 and 2
    // remain.
    ASSERT_EQ(scoped->size(), 2u);
    EXPECT_EQ((*scoped)[0].seq, 0);
    EXPECT_EQ((*scoped)[1].seq, 2);
  } else {
    // Redis keeps one namespace per job, the first commit's.
    EXPECT_EQ(scoped->size(), 3u);
    auto other = load_steps(storage(), j.id, "b");
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other->empty());
  }

  auto none = load_steps(storage(), records::new_uuid_v7(), std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Two attempts racing for one position on separate connections: the commits run one after the
// other, so exactly one writes and the other sees its row.
TEST_P(StorageSteps, RacingCommitsOfOnePositionStoreOneRow) {
  // The job ids are left empty here because each round fills in the id of its own new job.
  struct Case {
    const char* name;
    PendingStep first;
    PendingStep second;
    bool second_diverges;
  };
  const std::vector<Case> cases = {
      {"the same step", run_step("", "a#0", 0, Bytes{1}), run_step("", "a#0", 0, Bytes{1}), false},
      {"different steps", run_step("", "a#0", 0, Bytes{1}), run_step("", "b#0", 0, Bytes{1}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Which thread commits first varies from run to run, so the race is repeated with a fresh job
    // each time.
    for (int round = 0; round < 20; ++round) {
      Job j = running();
      PendingStep steps[2] = {c.first, c.second};
      std::optional<Result<bool>> results[2];
      std::latch start(2);
      {
        // jthread joins when it is destroyed, so this inner scope makes sure that both results are
        // filled in before they are read below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) {
          // The id is set before this step's thread starts, so the thread never reads the step
          // while it is being changed.
          steps[t].job_id = j.id;
          threads.emplace_back([&, t] {
            start.arrive_and_wait();
            results[t].emplace(commit_run(storage(), fence(), steps[t], limits()));
          });
        }
      }
      EXPECT_EQ(step_count(j), 1);
      int written = 0, already = 0, diverged = 0;
      for (const auto& r : results) {
        if (r->ok()) {
          (**r ? already : written) += 1;
        } else {
          // Divergence is the only error a losing commit may return; a lost claim would mean that
          // the two fences, which name the same owner, had refused each other.
          ASSERT_EQ(r->error().kind(), ErrorKind::StepDivergence) << r->error().to_string();
          ++diverged;
        }
      }
      EXPECT_EQ(written, 1);
      // The loser finds the winner's row: an identical step counts as already stored, while
      // another key at the same position is a divergence.
      EXPECT_EQ(c.second_diverges ? diverged : already, 1);
    }
  }
}


KORVEL_INSTANTIATE_BACKENDS_ON(StorageSteps, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
