// The step session over an in-memory store: opening checks, the three limits (checked before the
// store is touched), the order store-then-sequence, sleeps, and poisoning of the locked session.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/step/session.h"

namespace korvel::step {
namespace {

// Keeps committed steps in memory, records every call and can be told to fail.
struct MemoryStore final : StepStore {
  // This state lives outside the store because opening a session hands the store over; the test
  // keeps its share, reads rows and commits through it, and can open a second session on the same
  // rows.
  struct Shared {
    std::vector<RecordedStep> rows;
    // Counts calls to either commit, including those that fail, so zero shows that a refusal came
    // before the store.
    int commits = 0;
    bool supported = true;
    std::optional<CoreError> fail;
  };
  explicit MemoryStore(std::shared_ptr<Shared> s) : s(std::move(s)) {}

  bool supports_steps(const Job&) override { return s->supported; }
  Result<std::vector<RecordedStep>> load_steps(const std::string&, const std::optional<std::string>&) override {
    return s->rows;
  }
  Result<bool> commit_run(const PendingStep& p, StepLimits, const std::optional<std::string>&) override {
    ++s->commits;
    if (s->fail) return *s->fail;
    s->rows.push_back(RecordedStep{p.job_id, p.seq, p.step_key, p.kind, p.result, std::nullopt, 0});
    return false;
  }
  Result<SleepCommit> commit_sleep(const PendingStep& p, int64_t wake_at, StepLimits,
                                   const std::optional<std::string>&) override {
    ++s->commits;
    if (s->fail) return *s->fail;
    // A row already stored at this position wins: its deadline is returned and the requested one
    // dropped. That row must have a deadline, as wake_at is dereferenced.
    for (const RecordedStep& r : s->rows) {
      if (r.seq == p.seq) return SleepCommit{true, *r.wake_at};
    }
    s->rows.push_back(RecordedStep{p.job_id, p.seq, p.step_key, p.kind, std::nullopt, wake_at, 0});
    return SleepCommit{false, wake_at};
  }

  std::shared_ptr<Shared> s;
};

Job job(std::optional<std::string> metadata = std::nullopt) {
  Job j;
  j.id = "J";
  j.metadata = std::move(metadata);
  return j;
}

class StepSessionTest : public ::testing::Test {
 public:
  // Wraps the current shared state in a new store, so reopening within a test acts like a later
  // attempt over the same committed rows.
  Result<Session> open(StepLimits limits = kSessionLimits, Job j = job()) {
    return Session::open(std::make_unique<MemoryStore>(store), j, limits);
  }
  Session opened(StepLimits limits = kSessionLimits) {
    auto s = open(limits);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
  }
  // Numbering starts at 0 on each call, so the rows must be empty beforehand or positions would
  // repeat. The keys s#0, s#1 and so on are what repeated unkeyed begins of s look for.
  void record(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      store->rows.push_back(
          RecordedStep{"J", static_cast<int32_t>(i), "s#" + std::to_string(i), StepKind::Run, Bytes{1}, std::nullopt, 0});
    }
  }

  std::shared_ptr<MemoryStore::Shared> store = std::make_shared<MemoryStore::Shared>();
};

// Fails the test and gives back an empty slot when the step is refused or replayed, so no missing
// value is read.
StepSlot begun(Session& s, const char* name) {
  auto d = s.begin_run(name, std::nullopt);
  EXPECT_TRUE(d.ok() && std::holds_alternative<MustRun>(*d));
  return d.ok() && std::holds_alternative<MustRun>(*d) ? std::get<MustRun>(*d).step : StepSlot{};
}

std::string text_of(const Status& s) { return s.ok() ? "ok" : s.error().to_string(); }

TEST_F(StepSessionTest, OpeningRefusesUnsupportedStoresAndHoles) {
  store->supported = false;
  EXPECT_EQ(open().error().to_string(),
            "config error: job J uses durable steps, which this storage backend does not implement");
  store->supported = true;
  record(4);
  store->rows.erase(store->rows.begin() + 2);  // positions 0, 1, 3
  EXPECT_EQ(open().error().to_string(), "config error: job J has a hole in its step sequence: position 2 holds seq 3");
}

TEST_F(StepSessionTest, RunKeyIsTheOriginJobOfARetriedRun) {
  EXPECT_EQ(open(kSessionLimits, job())->run_key(), "J");
  EXPECT_EQ(open(kSessionLimits, job(R"({"__origin_job_id":"first"})"))->run_key(), "first");
  EXPECT_EQ(open(kSessionLimits, job(R"({"__origin_job_id":""})"))->run_key(), "J");
}

struct LimitCase {
  const char* label;
  // Initialised in the order bytes per step, total bytes, number of steps: {10, 5, 100} allows 10
  // bytes in one step, 5 overall and 100 steps.
  StepLimits limits;
  size_t recorded;  // steps stored before the attempt, 1 byte each
  size_t size;      // bytes of the result committed
  std::string expected;
};

// Limits count the recorded steps plus the new one: two recorded and one new make 3, refused by a
// limit of 2, and 2 bytes plus 4 make 6, over 5. Even with limits at the largest value, one step
// stays capped at 1048576 bytes.
TEST_F(StepSessionTest, LimitsAreCheckedBeforeTheStoreAndEqualPasses) {
  const LimitCase cases[] = {
      {"step bytes equal", kSessionLimits, 0, 262144, "ok"},
      {"step bytes over", kSessionLimits, 0, 262145, "step 'x#0' exceeds the step bytes limit: 262145 > 262144"},
      {"step bytes cap", {UINT64_MAX, UINT64_MAX, UINT64_MAX}, 0, 1048577,
       "step 'x#0' exceeds the step bytes limit: 1048577 > 1048576"},
      {"step count equal", {10, 100, 3}, 2, 1, "ok"},
      {"step count over", {10, 100, 2}, 2, 1, "step 'x#0' exceeds the step count limit: 3 > 2"},
      {"total bytes equal", {10, 5, 100}, 2, 3, "ok"},
      {"total bytes over", {10, 5, 100}, 2, 4, "step 'x#0' exceeds the total bytes limit: 6 > 5"},
  };
  for (const LimitCase& c : cases) {
    // Fresh state per row puts the commit counter back to 0, which the last check in the loop body
    // depends on.
    store = std::make_shared<MemoryStore::Shared>();
    record(c.recorded);
    Session s = opened(c.limits);
    // The recorded steps have to be replayed first; beginning x while they are outstanding would
    // be a changed sequence, not a new step.
    for (size_t i = 0; i < c.recorded; ++i) ASSERT_TRUE(s.begin_run("s", std::nullopt).ok());
    StepSlot step = begun(s, "x");
    EXPECT_EQ(text_of(s.commit_run(step, Bytes(c.size, 'b'))), c.expected) << c.label;
    EXPECT_EQ(store->commits, c.expected == "ok" ? 1 : 0) << c.label;
  }
}

TEST_F(StepSessionTest, ThousandRecordedStepsReplayButTheNextNewOneIsRefused) {
  // Replaying is not refused by the count limit: 1000 rows fill it exactly and all replay, and the
  // refusal comes when a 1001st is to be committed.
  record(1000);
  Session s = opened();
  for (int i = 0; i < 1000; ++i) {
    auto d = s.begin_run("s", std::nullopt);
    ASSERT_TRUE(d.ok() && std::holds_alternative<Memoized>(*d)) << i;
  }
  EXPECT_EQ(text_of(s.commit_run(begun(s, "x"), Bytes{1})), "step 'x#0' exceeds the step count limit: 1001 > 1000");
  // The first session has begun x without committing it, so the sleep path is tried on a new
  // session, which replays from position 0.
  Session again = opened();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(again.begin_run("s", std::nullopt).ok());
  auto slept = again.sleep(std::nullopt, std::nullopt, 5, 0);
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().to_string(), "step 'sleep#0' exceeds the step count limit: 1001 > 1000");
  EXPECT_EQ(store->commits, 0);
}

TEST_F(StepSessionTest, StoreErrorLeavesTheStepPendingAndUncounted) {
  Session s = opened();
  StepSlot step = begun(s, "x");
  store->fail = CoreError::claim_lost("J");
  // The sequence moves on only after the store succeeds, so a failed commit can be repeated with
  // the same slot.
  EXPECT_EQ(text_of(s.commit_run(step, Bytes{1})), "execution claim lost for job J");
  store->fail.reset();
  ASSERT_TRUE(s.commit_run(step, Bytes{1}).ok());
  EXPECT_EQ(s.sequence().next_position(), 1u);
  EXPECT_EQ(s.sequence().total_bytes(), 1u);
  // Committing the same decision again reaches the store, then the sequence refuses it.
  EXPECT_EQ(text_of(s.commit_run(step, Bytes{1})), "config error: step 'x#0' of job J was committed out of turn");
  EXPECT_EQ(store->commits, 3);
}

TEST_F(StepSessionTest, SleepsCommitNewOnesAndKeepTheFirstDeadline) {
  {
    Session s = opened();
    auto first = s.sleep(std::nullopt, std::nullopt, /*deadline=*/-5, /*now=*/100);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first->elapsed);  // a new sleep is committed whatever its deadline
    EXPECT_EQ(first->wake_at, -5);
    EXPECT_EQ(first->step_key, "sleep#0");
  }
  // Replaces the earlier row with one whose deadline is 2000. The requested 9999 then has no
  // effect: at 1000 the sleep still waits until 2000, and at 2000 it has elapsed.
  store->rows = {RecordedStep{"J", 0, "sleep#0", StepKind::Sleep, std::nullopt, 2000, 0}};
  {
    Session s = opened();
    auto again = s.sleep(std::nullopt, std::nullopt, 9999, 1000);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->elapsed);
    EXPECT_EQ(again->wake_at, 2000);
    EXPECT_EQ(s.sequence().next_position(), 1u);
  }
  {
    // Earlier blocks have already raised the counter, so the check compares with this value: an
    // elapsed sleep is replayed without a commit.
    const int commits = store->commits;
    Session s = opened();
    auto woke = s.sleep(std::nullopt, std::nullopt, 9999, 2000);
    ASSERT_TRUE(woke.ok());
    EXPECT_TRUE(woke->elapsed);
    EXPECT_EQ(woke->wake_at, 2000);
    EXPECT_EQ(store->commits, commits);
  }
}

TEST_F(StepSessionTest, AnExceptionInsideTheLockPoisonsTheSession) {
  LockedSession locked(opened());
  // The return type is spelled out because a body that only throws would deduce void. The
  // exception still reaches the caller, and the session refuses the next call.
  EXPECT_THROW(locked.with([](Session&) -> Status { throw std::runtime_error("boom"); }), std::runtime_error);
  auto after = locked.with([](Session& s) { return s.begin_run("a", std::nullopt); });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), ErrorKind::Other);
  EXPECT_EQ(after.error().to_string(), "step session is poisoned");
  locked.finish();  // quiet
}

TEST_F(StepSessionTest, AnErrorResultDoesNotPoison) {
  LockedSession locked(opened());
  // A returned error is an ordinary outcome: it is handed back, and the next call may still begin
  // a step.
  Status failed = locked.with([](Session&) -> Status { return CoreError::other("refused"); });
  EXPECT_FALSE(failed.ok());
  auto next = locked.with([](Session& s) { return s.begin_run("a", std::nullopt); });
  EXPECT_TRUE(next.ok());
}

}  // namespace
}  // namespace korvel::step
