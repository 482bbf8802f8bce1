// Durable steps on Redis as stored: the field layout and its reading, the guard replies, the claim
// written by a commit, the step hash's expiry and the parking of a sleeping job.
#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/redis/pipeline.h"
#include "core/storage/history.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/steps.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

// Calls decode_step_row and step_guard_error without a server, then commits steps to a real Redis
// and reads the stored keys back. The server tests start from running(), which stores a job, then
// go through commit_run or commit_sleep and compare the claim, the step hash, the job document and
// its sets with the expected state. A stored row is a decimal timestamp, a newline and a JSON
// document, and a fault in each part gives an error of its own.
TEST(RedisStepRowsTest, StoredFieldsReadBackOrNameTheirFault) {
  const std::string doc = R"({"step_key":"a#0","kind":"SLEEP","result":null,"wake_at":9})";
  auto plain = decode_step_row("j", 4, "1700\n" + doc);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(plain->created_at, 1700);
  EXPECT_EQ(plain->kind, StepKind::Run);  // only "sleep" exactly is a sleep step
  EXPECT_EQ(plain->wake_at, 9);
  EXPECT_EQ(decode_step_row("j", 4, "+5\n" + doc)->created_at, 5);
  EXPECT_EQ(decode_step_row("j", 4, "-5\n" + doc)->created_at, -5);
  // The last prefix has twenty digits, more than an int64_t can hold, so overflow is refused just
  // like a missing digit, a doubled sign or a trailing letter.
  for (const char* prefix : {"", "+", "-", "+-1", "1x", "99999999999999999999"}) {
    EXPECT_EQ(decode_step_row("j", 4, std::string(prefix) + "\n" + doc).error().to_string(),
              "serialization error: malformed step timestamp for job j at 4")
        << prefix;
  }
  // Without a newline the row cannot be split at all; with one, a good timestamp before a cut-off
  // document fails as JSON instead.
  EXPECT_EQ(decode_step_row("j", 4, "1700").error().to_string(), "serialization error: malformed step row for job j at 4");
  EXPECT_EQ(decode_step_row("j", 4, "1700\n{").error().kind(), ErrorKind::Json);
}

TEST(RedisStepRowsTest, GuardRepliesBecomeTheirErrors) {
  const PendingStep step{"j", "k#0", 3, StepKind::Run, std::nullopt};
  // The first word of a reply picks the error and later words fill in its details. Missing details
  // do not fail: too_big without a size prints 0, and a bare diverged leaves kind and key blank,
  // hence the double space in its text.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"gap", "3"}, "step divergence on job j at position 3: expected the next unused position, found position 3"},
      {{"too_big"}, "step 'k#0' exceeds the total bytes limit: 0 > 10"},
      {{"too_many", "21"}, "step 'k#0' exceeds the step count limit: 21 > 20"},
      {{"diverged"}, "step divergence on job j at position 3: expected a  step '', found a run step 'k#0'"},
      {{"key_taken", "1"},
       "step divergence on job j at position 3: expected an unused step key, found 'k#0', already committed at "
       "position 1"},
      {{"diverged_result", "run", "k#0"},
       "step divergence on job j at position 3: expected the stored result of 'k#0', found a different result for "
       "the same step"},
      {{"claim_lost"}, "execution claim lost for job j"},
      {{"what"}, "unexpected step reply for job j: what"},
      {{}, "unexpected step reply for job j: <empty>"},
  };
  // 10 is the byte limit and 20 the step count limit, which is how too_many with 21 becomes "21 >
  // 20".
  for (const auto& [reply, text] : cases) EXPECT_EQ(step_guard_error(step, 10, 20, reply).to_string(), text);
}

class RedisStepsTest : public testing::RedisStorageTest {
 protected:
  // A running job of priority 5 on queue "q", delivered for subscription "orders"/"billing".
  Job running() {
    Job j = make_job("q");
    j.status = JobStatus::Running;
    j.priority = 5;
    j.started_at = 2000;
    // The sleep test finds the subscription's keys under these two values, topic first:
    // orders:billing.
    j.notes = R"({"subscription":"billing","topic":"orders"})";
    redis::Pipeline p;
    pipe_insert_job(b(), p, j, j.write_json(), {});
    // Entered by hand so that parking the job has a running entry to remove.
    p.add(Command("SADD").arg("korvel:sub:running:orders:billing").arg(j.id));
    auto conn = pool_get(b());
    EXPECT_TRUE(conn.ok() && p.run(**conn).ok());
    return j;
  }
  // Hides the base fixture's number(): this one opens a connection for each command instead of
  // using raw(), and also gives -1 on failure.
  int64_t number(const Command& c) { return testing::redis_int(c); }
};

TEST_F(RedisStepsTest, ACommitWithoutAClaimWritesItForADayAndTheHashLivesAWeek) {
  Job j = running();
  const int64_t before = clock::now_ms();
  // running() stores no claim, so the owner w1 and epoch 42 read back below can only come from
  // this fence.
  auto r = commit_run(b(), StepFence{"w1", 0, 42, std::nullopt}, PendingStep{j.id, "a#0", 0, StepKind::Run, Bytes{1}},
                      StepLimits{});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(testing::redis_claim(j.id), std::make_pair(std::string("w1"), int64_t{42}));
  const int64_t claim_ttl = number(Command("PTTL").arg("korvel:exec_claim:" + j.id));
  // A day is 86400000 ms; the lower bound leaves a minute for the time between the commit and this
  // read.
  EXPECT_GT(claim_ttl, 86400000 - 60000);
  EXPECT_LE(claim_ttl, 86400000);
  const int64_t expires = number(Command("PEXPIRETIME").arg("korvel:job_steps:" + j.id));
  // PEXPIRETIME gives an absolute time, so the week of 604800000 ms is bracketed by clock readings
  // from before the commit and after it.
  EXPECT_GE(expires, before + 604800000);
  EXPECT_LE(expires, clock::now_ms() + 604800000);
  auto fields = testing::redis_run(Command("HGETALL").arg("korvel:job_steps:" + j.id)).view().text_map();
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(fields->at("k:a#0"), "0");
  EXPECT_EQ(fields->at("__total"), "1");
  EXPECT_EQ(fields->at("__ns"), "");
}

TEST_F(RedisStepsTest, ASleepParksTheJobAndASecondSleepKeepsTheFirstDeadline) {
  Job j = running();
  testing::redis_set_claim(j.id, "w1");
  const int64_t deadline = clock::now_ms() + 3600000;
  const PendingStep nap{j.id, "nap#0", 0, StepKind::Sleep, std::nullopt};
  auto slept = commit_sleep(b(), StepFence{"w1", 0, std::nullopt, std::nullopt}, nap, deadline, StepLimits{});
  ASSERT_TRUE(slept.ok()) << slept.error().to_string();
  EXPECT_EQ(slept->wake_at, deadline);

  std::optional<Job> parked = testing::redis_job(j.id);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->status, JobStatus::Pending);
  EXPECT_EQ(parked->scheduled_at, deadline);
  EXPECT_EQ(parked->started_at, std::nullopt);
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:jobs:status:0").arg(j.id)), 1);
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:jobs:status:1").arg(j.id)), 0);
  auto score = testing::redis_run(Command("ZSCORE").arg("korvel:queue:q:pending").arg(j.id)).view().optional_double();
  ASSERT_TRUE(score.ok() && *score);
  // The priority part is 995, which is 1000 less the job's priority of 5, so higher priorities
  // sort first. A deadline in milliseconds stays below 10000000000000 and cannot spill into that
  // part. The sum is beyond 2^53, where doubles are two apart, so the expected value needs the
  // same rounding to a double.
  EXPECT_EQ(**score, static_cast<double>(995LL * 10000000000000LL + deadline));
  EXPECT_FALSE(testing::redis_claim(j.id));
  auto sub_score =
      testing::redis_run(Command("ZSCORE").arg("korvel:sub:pending:orders:billing").arg(j.id)).view().optional_double();
  // The subscription's pending set is scored by creation time, not by the deadline as the queue's
  // is.
  EXPECT_EQ(sub_score.value(), static_cast<double>(j.created_at));
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:sub:running:orders:billing").arg(j.id)), 0);
  EXPECT_EQ(testing::redis_run(Command("HGET").arg("korvel:job_steps:" + j.id).arg("__wake")).view().optional_text().value(),
            std::to_string(deadline));

  // Puts the job back to Running as if delivered again; the helper moves the status sets and the
  // queue entry but writes no claim, so w2 arrives without one.
  testing::redis_change_job(j.id, [](Job& s) { s.status = JobStatus::Running; });
  auto again = commit_sleep(b(), StepFence{"w2", 0, std::nullopt, std::nullopt}, nap, deadline + 5000, StepLimits{});
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->already);
  EXPECT_EQ(again->wake_at, deadline);
  // A second parking at its own deadline would show here as 5000 ms more.
  EXPECT_EQ(testing::redis_job(j.id)->scheduled_at, deadline);
}

TEST_F(RedisStepsTest, TheStepCountIsCappedWhateverTheConfiguredLimit) {
  Job j = running();
  // One row at position 99998 is enough to make 99999 the next position, so the cap is reached
  // without writing all the rows before it.
  testing::redis_store_step(j.id, 99998, StepDoc{"s#99998", "run", Bytes{}, std::nullopt});
  const StepFence f{"w1", 0, std::nullopt, std::nullopt};
  ASSERT_TRUE(commit_run(b(), f, PendingStep{j.id, "s#99999", 99999, StepKind::Run, Bytes{1}}, StepLimits{}).ok());
  // Position 100000 would be step number 100001, refused even with each limit at its maximum.
  auto over = commit_run(b(), f, PendingStep{j.id, "s#100000", 100000, StepKind::Run, Bytes{1}},
                         StepLimits{UINT64_MAX, UINT64_MAX, UINT64_MAX});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "step 's#100000' exceeds the step count limit: 100001 > 100000");
}

}  // namespace
}  // namespace korvel::storage::redis_backend
