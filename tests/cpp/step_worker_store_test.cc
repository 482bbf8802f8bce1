// Worker step sessions on real storage: the attempt check at opening, the claim fence of every
// commit, replays across attempts, sleeps that park the job, and stored rows that must not be
// replayed. Written against the storage facade only, so the suite runs per backend.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock/clock.h"
#include "core/step/worker_store.h"
#include "core/storage/history.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using step::Memoized;
using step::MustRun;
using step::Session;

class StepWorkerStoreFixture : public StorageFixture {
 public:
  // A job dispatched on attempt `attempt`, Running, without a claim row.
  std::string running(int32_t attempt = 0) {
    Job j = enqueue_one(request());
    set_job(j.id, "status = 1, retry_count = " + std::to_string(attempt), [&](Job& s) {
      s.status = JobStatus::Running;
      s.retry_count = attempt;
    });
    return j.id;
  }
  // Changes the stored job (on SQL by `sql_set`, a SET clause; on Redis by `change`).
  void set_job(const std::string& id, const std::string& sql_set, const std::function<void(Job&)>& change) {
    if (sql_backend()) {
      exec("UPDATE jobs SET " + sql_set + " WHERE id = '" + id + "'");
    } else {
      redis_change_job(id, change);
    }
  }
  std::optional<Job> stored_job(const std::string& id) {
    if (!sql_backend()) return redis_job(id);
    auto j = storage::get_job(storage(), id, std::nullopt);
    return j.ok() ? *j : std::nullopt;
  }
  int64_t claims(const std::string& id) {
    if (!sql_backend()) return redis_claim(id) ? 1 : 0;
    return scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + id + "'");
  }
  int64_t step_rows(const std::string& id) {
    if (!sql_backend()) return redis_step_count(id);
    return scalar("SELECT COUNT(*) FROM job_steps WHERE job_id = '" + id + "'");
  }
  // Stores a step as given, outside any commit.
  void store(const std::string& job_id, int32_t seq, const std::string& kind, std::optional<int64_t> wake_at) {
    if (!sql_backend()) {
      redis_store_step(job_id, seq, StepDoc{"a#0", kind, Bytes{}, wake_at});
      return;
    }
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, wake_at, created_at) VALUES ('s', '" +
         job_id + "', 'a#0', " + std::to_string(seq) + ", '" + kind + "', 0, " +
         (wake_at ? std::to_string(*wake_at) : std::string("NULL")) + ", 1)");
  }
  void claim(const std::string& job_id, const std::string& owner) {
    if (!sql_backend()) {
      redis_set_claim(job_id, owner);
      return;
    }
    exec("DELETE FROM execution_claims WHERE job_id = '" + job_id + "'");
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('" + job_id + "', '" + owner + "', 1)");
  }
  Result<Session> open(const std::string& job_id, int32_t attempt, const std::string& owner = "w1") {
    return step::open_worker_session(storage(), owner, std::nullopt, job_id, attempt);
  }
  Session opened(const std::string& job_id, int32_t attempt = 0, const std::string& owner = "w1") {
    auto s = open(job_id, attempt, owner);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
  }
  std::vector<std::string> load_step_keys(const std::string& job_id) {
    auto steps = storage::load_steps(storage(), job_id, std::nullopt);
    EXPECT_TRUE(steps.ok());
    std::vector<std::string> keys;
    if (steps.ok()) {
      for (const RecordedStep& s : *steps) keys.push_back(s.step_key);
    }
    return keys;
  }
  // Begins the run `name` and commits `result`.
  Status run_step(Session& s, const char* name, const std::string& result) {
    auto d = s.begin_run(name, std::nullopt);
    if (!d.ok()) return d.error();
    return s.commit_run(std::get<MustRun>(*d).step, Bytes(result.begin(), result.end()));
  }
};

using StepWorkerStoreTest = BackendTest<StepWorkerStoreFixture>;
KORVEL_INSTANTIATE_BACKENDS_ON(StepWorkerStoreTest, ::korvel::testing::kAllBackends);

TEST_P(StepWorkerStoreTest, OpeningRefusesAStaleAttemptOrAVanishedJobBeforeReadingSteps) {
  std::string id = running(3);
  // Rows that could not open a session: the attempt check must answer first.
  store(id, 7, "run", std::nullopt);
  auto stale = open(id, 2);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), ErrorKind::ClaimLost);
  EXPECT_EQ(stale.error().to_string(),
            "execution claim lost for job " + id + " (job " + id + " is on attempt 3 and this one is 2)");
  auto gone = open("no-such-job", 0);
  EXPECT_EQ(gone.error().to_string(),
            "execution claim lost for job no-such-job (job no-such-job no longer exists)");
  EXPECT_EQ(open(id, 3).error().to_string(),
            "config error: job " + id + " has a hole in its step sequence: position 0 holds seq 7");
}

TEST_P(StepWorkerStoreTest, CommitsAreFencedByTheClaimOwner) {
  std::string id = running();
  Session mine = opened(id);
  // No claim row: the commit passes and writes the claim for its owner.
  ASSERT_TRUE(run_step(mine, "a", "A").ok());
  if (sql_backend()) {
    EXPECT_EQ(text("SELECT worker_id FROM execution_claims WHERE job_id = '" + id + "'"), "w1");
  } else {
    EXPECT_EQ(redis_claim(id).value_or(std::make_pair(std::string(), 0)).first, "w1");
  }
  // Taken over by another worker: refused, nothing written.
  claim(id, "w2");
  Status lost = run_step(mine, "b", "B");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), ErrorKind::ClaimLost);
  EXPECT_EQ(step_rows(id), 1);
}

TEST_P(StepWorkerStoreTest, ALaterAttemptReplaysWhatTheFirstCommitted) {
  std::string id = running();
  {
    Session first = opened(id);
    ASSERT_TRUE(run_step(first, "a", "A").ok());
  }
  set_job(id, "retry_count = 1", [](Job& s) { s.retry_count = 1; });
  claim(id, "w2");
  Session retry = opened(id, 1, "w2");
  auto a = retry.begin_run("a", std::nullopt);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::get<Memoized>(*a).result, (Bytes{'A'}));
  ASSERT_TRUE(run_step(retry, "b", "B").ok());
  auto rows = load_step_keys(id);
  EXPECT_EQ(rows, (std::vector<std::string>{"a#0", "b#0"}));
}

TEST_P(StepWorkerStoreTest, ASleepParksTheJobAndASecondCommitKeepsTheFirstDeadline) {
  std::string id = running();
  claim(id, "w1");
  const int64_t deadline = clock::now_ms() + 60000;
  {
    Session s = opened(id);
    auto slept = s.sleep(std::nullopt, std::nullopt, deadline, clock::now_ms());
    ASSERT_TRUE(slept.ok()) << slept.error().to_string();
    EXPECT_FALSE(slept->elapsed);
    EXPECT_EQ(slept->wake_at, deadline);
  }
  EXPECT_EQ(stored_job(id)->status, JobStatus::Pending);
  EXPECT_EQ(stored_job(id)->scheduled_at, deadline);
  EXPECT_EQ(claims(id), 0);

  // Dispatched again before the deadline: the sleep commits again at its first deadline.
  set_job(id, "status = 1", [](Job& s) { s.status = JobStatus::Running; });
  Session again = opened(id);
  auto slept = again.sleep(std::nullopt, std::nullopt, deadline + 5000, clock::now_ms());
  ASSERT_TRUE(slept.ok()) << slept.error().to_string();
  EXPECT_EQ(slept->wake_at, deadline);
  EXPECT_EQ(stored_job(id)->scheduled_at, deadline);
}

TEST_P(StepWorkerStoreTest, StoredRowsThatDoNotDecodeRefuseToOpen) {
  std::string id = running();
  store(id, 0, "Sleep", 5);
  auto s = open(id, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "config error: job " + id +
                                       " has a stored step at position 0 that does not decode: a run step with a "
                                       "deadline");
}

}  // namespace
}  // namespace korvel::testing
