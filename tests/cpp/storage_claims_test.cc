// Claiming due jobs on every storage backend: claim order, expiry at claim time, quotas
// across queues, namespaces, dependencies, racing claimers on separate connections, and a queue
// that fails after earlier queues committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/storage/sql_common/claims.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

constexpr int64_t kNow = 1'000'000;

class StorageClaims : public testing::StorageBackendTest {
 protected:
  Job due(std::string queue, int32_t priority = 0, int64_t scheduled_at = kNow - 10,
          std::optional<std::string> ns = std::nullopt) {
    Job j = make_job(std::move(queue), "task", std::move(ns));
    j.priority = priority;
    j.scheduled_at = scheduled_at;
    return j;
  }

  // A due job with a chosen id.
  Job job(std::string id, std::string queue, int32_t priority, int64_t scheduled_at,
          std::optional<std::string> ns = std::nullopt) {
    Job j = due(std::move(queue), priority, scheduled_at, std::move(ns));
    j.id = std::move(id);
    return j;
  }

  Result<ClaimedJobs> claim(std::vector<std::string> queues, uint64_t count,
                            std::optional<std::string> ns = std::nullopt, NewestFirstQueues lifo = {}) {
    return claim_job(storage(), queues, kNow, ns, count, lifo);
  }

  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }
};

TEST_P(StorageClaims, ClaimedJobIsRunningWithTheClaimTime) {
  Job j = insert(due("q"));
  auto got = claim({"q"}, 5);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->claimed.size(), 1u);
  EXPECT_EQ(got->claimed[0].id, j.id);
  EXPECT_EQ(got->claimed[0].status, JobStatus::Running);
  EXPECT_EQ(got->claimed[0].started_at, kNow);
  EXPECT_EQ(got->claimed[0].payload, j.payload);
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);

  auto again = claim({"q"}, 5);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->claimed.empty());
}

// Priority first; among equal priorities oldest scheduled first (ties by smallest id), or newest
// first (ties by largest id) for a queue dispatched newest first.
TEST_P(StorageClaims, ClaimOrderIsPriorityThenAgeInTheQueuesDirection) {
  for (bool newest_first : {false, true}) {
    if (newest_first && !sql_backend()) continue;  // Redis serves every queue oldest first
    SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
    const std::string q = newest_first ? "lifo" : "fifo";
    Job low_old = insert(due(q, 0, kNow - 300));
    Job high_new = insert(due(q, 9, kNow - 1));
    Job tie_a = insert(due(q, 0, kNow - 200));
    Job tie_b = insert(due(q, 0, kNow - 200));  // larger id than tie_a (time-ordered ids)
    Job low_new = insert(due(q, 0, kNow - 100));
    NewestFirstQueues lifo;
    if (newest_first) lifo.insert(q);
    auto got = claim({q}, 10, std::nullopt, lifo);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    std::vector<std::string> want =
        newest_first ? std::vector<std::string>{high_new.id, low_new.id, tie_b.id, tie_a.id, low_old.id}
                     : std::vector<std::string>{high_new.id, low_old.id, tie_a.id, tie_b.id, low_new.id};
    EXPECT_EQ(ids(got->claimed), want);
  }
}

TEST_P(StorageClaims, FutureJobsAreNotCandidates) {
  insert(due("q", 0, kNow + 1));
  Job now = insert(due("q", 0, kNow));
  auto got = claim({"q"}, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ids(got->claimed), std::vector<std::string>{now.id});
}

// Expiry is strict: expires_at equal to now is still claimed.
TEST_P(StorageClaims, ExpiryAtClaimTimeIsStrict) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job at_now = due("q", 1);
  at_now.expires_at = kNow;
  at_now = insert(at_now);
  Job past = due("q", 2);
  past.expires_at = kNow - 1;
  past = insert(past);
  exec("UPDATE jobs SET error = 'old error' WHERE id = '" + past.id + "'");

  auto got = claim({"q"}, 5);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(ids(got->claimed), std::vector<std::string>{at_now.id});
  ASSERT_EQ(got->expired.size(), 1u);
  EXPECT_EQ(got->expired[0].id, past.id);
  EXPECT_EQ(got->expired[0].status, JobStatus::Cancelled);

  EXPECT_FALSE(live(past.id).has_value());
  std::optional<Job> stored = archived(past.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, JobStatus::Cancelled);
  EXPECT_EQ(stored->completed_at, kNow);
  EXPECT_EQ(stored->error, "expired before execution");
}

// Expiry at claim time is a compare-and-set on Pending: a job another claimer took (or settled)
// after the candidate read is neither archived nor ended.
TEST_P(StorageClaims, ExpiryOfAJobNoLongerPendingChangesNothing) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job j = due("q");
  j.expires_at = kNow + 100;
  j = insert(j);
  ASSERT_TRUE(claim({"q"}, 1).ok());
  ASSERT_EQ(live(j.id)->status, JobStatus::Running);
  auto conn = pool().checkout();
  ASSERT_TRUE(conn.ok());
  auto ended = sql_common::in_transaction(**conn, sql::TxnKind::Write, [&] {
    return sql_common::expire_claimed_job(**conn, j.id, kNow + 1000);
  });
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  EXPECT_FALSE(ended->has_value());
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);
  EXPECT_FALSE(archived(j.id).has_value());
}

// With an owner, every claimed job comes with its execution claim, taken in the claim's own
// transaction; a job whose claim row another owner already holds is claimed without an epoch.
TEST_P(StorageClaims, ClaimWithAnOwnerTakesTheExecutionClaimsWithIt) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  for (uint64_t count : {1u, 3u}) {
    SCOPED_TRACE(count);
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(insert(due("q", 0, kNow - 10 + i)));
    auto held = claim_execution(storage(), jobs[0].id, "other");
    ASSERT_TRUE(held.ok() && held->has_value());
    std::vector<std::optional<int64_t>> epochs;
    std::vector<Job> claimed;
    if (count == 1) {
      auto one = claim_batch(storage(), {"q"}, kNow, std::nullopt, {}, std::string("me"));
      ASSERT_TRUE(one.ok()) << one.error().to_string();
      ASSERT_TRUE(one->claimed.has_value());
      claimed.push_back(*one->claimed);
      epochs.push_back(one->epoch);
    } else {
      auto many = claim_job(storage(), {"q"}, kNow, std::nullopt, count, {}, std::string("me"));
      ASSERT_TRUE(many.ok()) << many.error().to_string();
      claimed = many->claimed;
      epochs = many->epochs;
    }
    ASSERT_EQ(epochs.size(), claimed.size());
    EXPECT_EQ(ids(claimed)[0], jobs[0].id);
    EXPECT_FALSE(epochs[0].has_value());
    for (size_t i = 1; i < claimed.size(); ++i) {
      ASSERT_TRUE(epochs[i].has_value());
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + claimed[i].id +
                       "' AND worker_id = 'me' AND epoch = " + std::to_string(*epochs[i])),
                1);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + jobs[0].id + "' AND worker_id = 'other'"),
              1);
  }
}

// One-job claims with an owner decide as those without: an expired head is ended, a head waiting
// on a dependency is passed over, and the rest follow the claim order in either direction.
TEST_P(StorageClaims, OneJobClaimsWithAnOwnerEndAndPassTheHeadAsWithout) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  auto sequence = [&](const std::optional<std::string>& owner, bool newest_first) {
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
    std::map<std::string, std::string> label;
    Job dep = make_job("deps");
    dep.scheduled_at = kNow + 1'000'000;
    label[insert(dep).id] = "dep";
    Job expired = due("q", 9);
    expired.expires_at = kNow - 1;
    label[insert(expired).id] = "expired";
    label[insert(due("q", 8), {dep.id}).id] = "waiting";
    for (int i = 0; i < 3; ++i) label[insert(due("q", 5, kNow - 10 + i)).id] = fmt::format("plain{}", i);
    NewestFirstQueues lifo;
    if (newest_first) lifo.insert("q");
    std::vector<std::string> out;
    for (int call = 0; call < 4; ++call) {
      auto got = claim_batch(storage(), {"q"}, kNow, std::nullopt, lifo, owner);
      EXPECT_TRUE(got.ok()) << got.error().to_string();
      if (!got.ok()) break;
      for (const Job& j : got->expired) out.push_back("ended " + label[j.id]);
      out.push_back(got->claimed ? label[got->claimed->id] : "-");
      if (owner && got->claimed) {
        EXPECT_TRUE(got->epoch.has_value());
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + got->claimed->id +
                         "' AND worker_id = '" + *owner + "'"),
                  1);
      }
    }
    return out;
  };
  for (bool newest_first : {false, true}) {
    SCOPED_TRACE(newest_first);
    const std::vector<std::string> without = sequence(std::nullopt, newest_first);
    const std::vector<std::string> expected =
        newest_first ? std::vector<std::string>{"ended expired", "plain2", "plain1", "plain0", "-"}
                     : std::vector<std::string>{"ended expired", "plain0", "plain1", "plain2", "-"};
    EXPECT_EQ(without, expected);
    EXPECT_EQ(sequence(std::string("me"), newest_first), expected);
  }
}

// One-job claims with an owner follow the claim order however the ids relate to it: a group of
// equal priority and due time stored in an id order of its own, with jobs of another queue and of
// a namespace among its smallest ids (fewer and more than the head group is looked for among), in
// a namespace or in none.
TEST_P(StorageClaims, OneJobClaimsWithAnOwnerFollowTheClaimOrderWhateverTheIds) {
  KORVEL_SKIP_ON_REDIS("empties the jobs table between its cases; the Redis claim order is a sorted set's");
  for (int others : {4, 40}) {
    for (const std::optional<std::string>& ns : {std::optional<std::string>(), std::optional<std::string>("n")}) {
      SCOPED_TRACE(fmt::format("{} others, namespace {}", others, ns.value_or("none")));
      exec("DELETE FROM jobs");
      exec("DELETE FROM execution_claims");
      std::vector<Job> want;
      for (int i = 0; i < others; ++i) {
        const bool named = i % 2 == 0;
        Job j = insert(job(fmt::format("a{:02}", i), named ? "q" : "other", 0, kNow - 300,
                           named ? std::optional<std::string>("n") : std::nullopt));
        if (named && ns) want.push_back(j);
      }
      for (const char* id : {"m7", "m2", "m9", "m1", "m5"}) {
        Job j = insert(job(id, "q", 0, kNow - 300, ns));
        want.push_back(j);
      }
      want.push_back(insert(job("z1", "q", 0, kNow - 400, ns)));
      want.push_back(insert(job("z0", "q", 3, kNow - 1, ns)));
      insert(job("b0", "q", 9, kNow + 1, ns));
      std::sort(want.begin(), want.end(), [](const Job& a, const Job& b) {
        return std::tuple(-a.priority, a.scheduled_at, a.id) < std::tuple(-b.priority, b.scheduled_at, b.id);
      });
      std::vector<std::string> got;
      for (size_t i = 0; i <= want.size(); ++i) {
        auto one = claim_batch(storage(), {"q"}, kNow, ns, {}, std::string("me"));
        ASSERT_TRUE(one.ok()) << one.error().to_string();
        if (!one->claimed) continue;
        got.push_back(one->claimed->id);
        EXPECT_TRUE(one->epoch.has_value());
      }
      EXPECT_EQ(got, ids(want));
    }
  }
}

// Claims of several jobs with an owner take what the same claims without one take, call by call,
// with an execution claim of its own epoch for each: an expired job ended, one waiting on a
// dependency passed over, a group of equal priority and due time stored in an id order of its own
// (larger and smaller than the jobs by id a claim looks through), either direction, a namespace.
TEST_P(StorageClaims, ClaimsOfSeveralJobsWithAnOwnerTakeWhatTheyTakeWithout) {
  KORVEL_SKIP_ON_REDIS("empties the jobs table between its cases; the Redis claim order is a sorted set's");
  struct Fixture {
    int others;  // jobs of another queue among the smallest ids
    std::optional<std::string> ns;
  };
  auto sequence = [&](const Fixture& f, uint64_t count, bool newest_first, const std::optional<std::string>& owner) {
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
    for (int i = 0; i < f.others; ++i) insert(job(fmt::format("a{:02}", i), "other", 0, kNow - 300, f.ns));
    Job dep = job("d0", "deps", 0, kNow + 1'000'000, f.ns);
    insert(dep);
    Job expired = job("e0", "q", 9, kNow - 5, f.ns);
    expired.expires_at = kNow - 1;
    insert(expired);
    insert(job("w0", "q", 8, kNow - 5, f.ns), {dep.id});
    for (const char* id : {"m7", "m2", "m9", "m1", "m5", "m3", "m8"}) insert(job(id, "q", 0, kNow - 300, f.ns));
    insert(job("z1", "q", 0, kNow - 400, f.ns));
    insert(job("z0", "q", 3, kNow - 1, f.ns));
    insert(job("b0", "q", 9, kNow + 1, f.ns));
    NewestFirstQueues lifo;
    if (newest_first) lifo.insert("q");
    std::vector<std::string> out;
    std::set<int64_t> epochs;
    for (int call = 0; call < 12; ++call) {
      auto got = claim_job(storage(), {"q"}, kNow, f.ns, count, lifo, owner);
      EXPECT_TRUE(got.ok()) << got.error().to_string();
      if (!got.ok()) break;
      std::string line;
      for (const Job& j : got->expired) line += "ended " + j.id + " ";
      for (const Job& j : got->claimed) line += j.id + " ";
      out.push_back(line.empty() ? "-" : line);
      if (line.empty()) break;
      if (!owner) continue;
      EXPECT_EQ(got->epochs.size(), got->claimed.size());
      for (size_t i = 0; i < got->claimed.size() && i < got->epochs.size(); ++i) {
        EXPECT_TRUE(got->epochs[i].has_value()) << got->claimed[i].id;
        if (!got->epochs[i]) continue;
        EXPECT_TRUE(epochs.insert(*got->epochs[i]).second) << "epoch shared by " << got->claimed[i].id;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + got->claimed[i].id +
                         "' AND worker_id = '" + *owner + "' AND epoch = " + std::to_string(*got->epochs[i])),
                  1);
      }
    }
    return out;
  };
  for (const Fixture& f : {Fixture{4, std::nullopt}, Fixture{40, std::nullopt}, Fixture{4, std::string("n")}}) {
    for (uint64_t count : {2u, 3u, 8u, 64u}) {
      for (bool newest_first : {false, true}) {
        SCOPED_TRACE(fmt::format("{} others, namespace {}, count {}, newest first {}", f.others, f.ns.value_or("none"),
                                 count, newest_first));
        const std::vector<std::string> without = sequence(f, count, newest_first, std::nullopt);
        EXPECT_EQ(sequence(f, count, newest_first, std::string("me")), without);
      }
    }
  }
}

// An expired job never completes, so its pending dependents end with it in the same transaction.
TEST_P(StorageClaims, ExpiryEndsThePendingDependents) {
  Job root = due("q");
  root.expires_at = kNow - 5;
  root = insert(root);
  Job child = insert(due("other"), {root.id});

  auto got = claim({"q"}, 1);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->expired.size(), 1u);
  EXPECT_EQ(ids(got->dependents_ended), std::vector<std::string>{child.id});
  std::optional<Job> ended = archived(child.id);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, JobStatus::Cancelled);
  EXPECT_EQ(ended->error, "dependency cancelled: " + root.id);
}

TEST_P(StorageClaims, ExpiredCandidatesPastTheQuotaStayPending) {
  Job first = insert(due("q", 5));
  Job expired = due("q", 1);
  expired.expires_at = kNow - 1;
  expired = insert(expired);
  auto got = claim({"q"}, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ids(got->claimed), std::vector<std::string>{first.id});
  EXPECT_TRUE(got->expired.empty());
  EXPECT_EQ(live(expired.id)->status, JobStatus::Pending);
}

TEST_P(StorageClaims, CountSpansQueuesInOrderAndStopsEarly) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  for (int i = 0; i < 2; ++i) insert(due("q1"));
  for (int i = 0; i < 5; ++i) insert(due("q2"));
  for (int i = 0; i < 5; ++i) insert(due("q3"));
  auto got = claim({"q1", "q2", "q3"}, 3);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->claimed.size(), 3u);
  EXPECT_EQ(got->claimed[0].queue, "q1");
  EXPECT_EQ(got->claimed[1].queue, "q1");
  EXPECT_EQ(got->claimed[2].queue, "q2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'q3' AND status = 0"), 5);
}

TEST_P(StorageClaims, NothingToDoTouchesNothing) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  insert(due("q"));
  pool().stop();  // any checkout now fails
  auto zero = claim({"q"}, 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->claimed.empty());
  auto no_queue = claim({}, 5);
  ASSERT_TRUE(no_queue.ok());
  auto failing = claim({"q"}, 5);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().kind(), ErrorKind::Pool);
}

TEST_P(StorageClaims, ClaimBatchTakesTheFirstClaimableJobOfTheFirstQueueThatHasOne) {
  Job unfinished = due("deps", 0, kNow + 1'000'000);
  insert(unfinished);
  Job blocked = insert(due("q1"), {unfinished.id});
  Job second = insert(due("q2", 0, kNow - 100));
  insert(due("q2", 0, kNow - 50));
  Job third = insert(due("q3"));

  auto got = claim_batch(storage(), {"q1", "q2", "q3"}, kNow, std::nullopt, {});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->claimed.has_value());
  EXPECT_EQ(got->claimed->id, second.id);
  EXPECT_EQ(live(blocked.id)->status, JobStatus::Pending);
  EXPECT_EQ(live(third.id)->status, JobStatus::Pending);

  auto none = claim_batch(storage(), {"empty"}, kNow, std::nullopt, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->claimed.has_value());
}

// A claim of chosen tasks takes their jobs in claim order and passes over the others, which stay
// pending as stored, in their place, for a claim that takes them: one job at a time and in
// batches, with and without an owner, oldest first and (SQL) newest first.
TEST_P(StorageClaims, ClaimsOfChosenTasksPassOverTheOthersUntouched) {
  struct Step {
    TaskFilter tasks;
    uint64_t count;  // 0: a one-job claim
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {TaskFilter::only({"a"}), 5, {"a0", "a1"}},
      {TaskFilter::except({"a"}), 2, {"s0", "s1"}},
      {TaskFilter::only({"a", "b"}), 0, {"b0"}},
      {TaskFilter::only({"a"}), 0, {}},
      {TaskFilter::except({"a", "b"}), 0, {"s2"}},
      {TaskFilter::except({"a", "b", "c", "s"}), 3, {}},
      {TaskFilter{}, 3, {"c0"}},
  };
  for (bool newest_first : {false, true}) {
    if (newest_first && !sql_backend()) continue;  // Redis serves every queue oldest first
    for (const std::optional<std::string>& owner : {std::optional<std::string>(), std::optional<std::string>("me")}) {
      SCOPED_TRACE(fmt::format("{}, {}", newest_first ? "newest first" : "oldest first", owner.value_or("no owner")));
      const std::string q = fmt::format("q-{}-{}", newest_first, owner.has_value());
      std::map<std::string, std::string> label;
      std::map<std::string, int64_t> due_at;
      const std::vector<std::string> names = {"s0", "a0", "s1", "b0", "a1", "s2", "c0"};
      for (size_t i = 0; i < names.size(); ++i) {
        // In claim order: due times rising oldest first, falling newest first.
        const int64_t step = static_cast<int64_t>(newest_first ? names.size() - i : i);
        Job j = due(q, 0, kNow - 100 + step);
        j.task_name = names[i].substr(0, 1);
        j = insert(j);
        label[j.id] = names[i];
        due_at[j.id] = j.scheduled_at;
      }
      NewestFirstQueues lifo;
      if (newest_first) lifo.insert(q);
      for (const Step& step : steps) {
        std::vector<std::string> got;
        if (step.count == 0) {
          auto one = claim_batch(storage(), {q}, kNow, std::nullopt, lifo, owner, step.tasks);
          ASSERT_TRUE(one.ok()) << one.error().to_string();
          if (one->claimed) got.push_back(label[one->claimed->id]);
        } else {
          auto many = claim_job(storage(), {q}, kNow, std::nullopt, step.count, lifo, owner, step.tasks);
          ASSERT_TRUE(many.ok()) << many.error().to_string();
          for (const Job& j : many->claimed) got.push_back(label[j.id]);
        }
        EXPECT_EQ(got, step.want);
        for (const auto& [id, name] : label) {
          const std::optional<Job> stored = live(id);
          ASSERT_TRUE(stored.has_value());
          EXPECT_EQ(stored->scheduled_at, due_at[id]) << name;
        }
      }
      for (const auto& [id, name] : label) EXPECT_EQ(live(id)->status, JobStatus::Running) << name;
    }
  }
}

// One or a few jobs at a time, jobs leave in claim order however their ids relate to the order
// they were stored in: a group of equal priority and due time stored in an id order of its own,
// jobs of other queues and namespaces with smaller ids in that group (fewer and more than the head
// of the claim order is looked for among), a future job, and a group whose first job is expired
// or waits on another job.
TEST_P(StorageClaims, SmallClaimsFollowTheClaimOrderWhateverTheIds) {
  KORVEL_SKIP_ON_REDIS("empties the jobs table between its cases; the Redis claim order is a sorted set's");
  for (auto [others, count] : {std::pair(4, 1u), std::pair(40, 1u), std::pair(4, 3u), std::pair(40, 3u)}) {
    SCOPED_TRACE(fmt::format("{} others, {} at a time", others, count));
    exec("DELETE FROM jobs");
    for (int i = 0; i < others; ++i) {
      const bool named = i % 2 == 0;
      insert(job(fmt::format("a{:02}", i), named ? "q" : "other", 0, kNow - 300,
                 named ? std::optional<std::string>("n") : std::nullopt));
    }
    std::vector<Job> want;
    for (const char* id : {"m7", "m2", "m9", "m1", "m5"}) want.push_back(insert(job(id, "q", 0, kNow - 300)));
    want.push_back(insert(job("z1", "q", 0, kNow - 400)));
    want.push_back(insert(job("z0", "q", 3, kNow - 1)));
    insert(job("b0", "q", 9, kNow + 1));
    std::sort(want.begin(), want.end(), [](const Job& a, const Job& b) {
      return std::tuple(-a.priority, a.scheduled_at, a.id) < std::tuple(-b.priority, b.scheduled_at, b.id);
    });
    std::vector<std::string> got;
    for (size_t i = 0; i <= want.size(); ++i) {
      if (count == 1) {
        auto one = claim_batch(storage(), {"q"}, kNow, std::nullopt, {});
        ASSERT_TRUE(one.ok()) << one.error().to_string();
        if (one->claimed) got.push_back(one->claimed->id);
      } else {
        auto some = claim({"q"}, count);
        ASSERT_TRUE(some.ok()) << some.error().to_string();
        for (const Job& j : some->claimed) got.push_back(j.id);
      }
    }
    EXPECT_EQ(got, ids(want));
  }

  Job expired = job("c1", "late", 0, kNow - 300);
  expired.expires_at = kNow - 1;
  insert(expired);
  Job blocker = insert(job("c0", "deps", 0, kNow + 1'000'000));
  insert(job("c2", "late", 0, kNow - 300), {blocker.id});
  insert(job("c3", "late", 0, kNow - 300));
  auto first = claim_batch(storage(), {"late"}, kNow, std::nullopt, {});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->claimed.has_value());
  EXPECT_EQ(first->claimed->id, "c3");
  ASSERT_EQ(first->expired.size(), 1u);
  EXPECT_EQ(first->expired[0].id, "c1");
  EXPECT_EQ(live("c2")->status, JobStatus::Pending);
}

TEST_P(StorageClaims, NamespacesAreScoped) {
  Job plain = insert(due("q"));
  Job named = insert(due("q", 0, kNow - 10, "a"));
  auto without = claim({"q"}, 5);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(ids(without->claimed), std::vector<std::string>{plain.id});
  Job plain2 = insert(due("q"));
  auto with = claim({"q"}, 5, "a");
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(ids(with->claimed), std::vector<std::string>{named.id});
  EXPECT_EQ(live(plain2.id)->status, JobStatus::Pending);
}

// A job is claimed only when every job it waits for completed (live or archived) or is gone.
TEST_P(StorageClaims, JobsWithUnfinishedDependenciesAreNotClaimed) {
  struct Case {
    const char* name;
    std::optional<JobStatus> live_status;      // the dependency as a live row
    std::optional<JobStatus> archived_status;  // or as an archived row
    bool claimable;
  };
  const Case cases[] = {
      {"pending", JobStatus::Pending, std::nullopt, false},
      {"running", JobStatus::Running, std::nullopt, false},
      {"archived complete", std::nullopt, JobStatus::Complete, true},
      {"archived cancelled", std::nullopt, JobStatus::Cancelled, false},
      {"archived dead", std::nullopt, JobStatus::Dead, false},
      {"gone from both tables", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = std::string("q-") + c.name;
    Job dep = make_job("deps");
    dep.scheduled_at = kNow + 1'000'000;  // never a candidate itself
    if (c.live_status) {
      dep.status = *c.live_status;
      insert(dep);
    }
    if (c.archived_status) {
      dep.status = *c.archived_status;
      dep.completed_at = kNow - 1;
      insert_archived(dep);
    }
    Job waiting = insert(due(q), {dep.id});
    auto got = claim({q}, 5);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->claimed.size(), c.claimable ? 1u : 0u);
    EXPECT_EQ(live(waiting.id)->status, c.claimable ? JobStatus::Running : JobStatus::Pending);
  }
}

// Jobs waiting on a dependency hide nothing behind them: with 150 or 1,000 of them ahead of plain
// jobs of the same queue and priority, every kind of claim (one job or several, with an owner or
// without) takes a plain job and none of them. They are claimed in their order once their
// dependency completes (a job enqueued after that is claimable at once), and ended by the cascade
// when it dies.
TEST_P(StorageClaims, JobsWaitingOnADependencyHideNoJobBehindThem) {
  struct Case {
    int waiting;
    bool completes;  // else the dependency dies
  };
  constexpr int64_t kDelayed = kNow + 3'600'000;
  auto req = [](std::string queue, int64_t scheduled_at, std::vector<std::string> deps) {
    NewJob r = testing::request(std::nullopt, scheduled_at);
    r.queue = std::move(queue);
    r.depends_on = std::move(deps);
    return r;
  };
  for (const Case& c : {Case{150, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.waiting);
    const std::string q = "q" + std::to_string(c.waiting);
    const Job parent = enqueue_one(req("parents-" + q, kDelayed, {}));
    std::vector<NewJob> children;
    for (int i = 0; i < c.waiting; ++i) children.push_back(req(q, kNow - 1000, {parent.id}));
    auto waiting = enqueue_batch(storage(), std::move(children));
    ASSERT_TRUE(waiting.ok()) << waiting.error().to_string();
    std::vector<std::string> plain;
    for (int i = 0; i < 4; ++i) plain.push_back(enqueue_one(req(q, kNow - 10 + i, {})).id);

    std::vector<std::string> taken;
    for (const std::optional<std::string>& owner : {std::optional<std::string>(), std::optional<std::string>("me")}) {
      auto one = claim_batch(storage(), {q}, kNow, std::nullopt, {}, owner);
      ASSERT_TRUE(one.ok()) << one.error().to_string();
      ASSERT_TRUE(one->claimed.has_value());
      taken.push_back(one->claimed->id);
    }
    auto single = claim({q}, 1);
    ASSERT_TRUE(single.ok()) << single.error().to_string();
    for (const Job& j : single->claimed) taken.push_back(j.id);
    auto several = claim_job(storage(), {q}, kNow, std::nullopt, 8, {}, std::string("me"));
    ASSERT_TRUE(several.ok()) << several.error().to_string();
    for (const Job& j : several->claimed) taken.push_back(j.id);
    EXPECT_EQ(taken, plain);

    auto running = claim_job(storage(), {"parents-" + q}, kDelayed, std::nullopt, 1, {});
    ASSERT_TRUE(running.ok()) << running.error().to_string();
    ASSERT_EQ(ids(running->claimed), std::vector<std::string>{parent.id});
    if (c.completes) {
      ASSERT_TRUE(complete_job(storage(), {CompletedJob{parent.id, "task", std::nullopt, 0}}, std::nullopt).ok());
      const Job late = enqueue_one(req(q, kNow - 1, {parent.id}));
      std::vector<std::string> after;
      for (;;) {
        auto more = claim({q}, 400);
        ASSERT_TRUE(more.ok()) << more.error().to_string();
        if (more->claimed.empty()) break;
        for (const Job& j : more->claimed) after.push_back(j.id);
      }
      std::vector<std::string> expected = ids(*waiting);
      std::sort(expected.begin(), expected.end());
      expected.push_back(late.id);
      EXPECT_EQ(after, expected);
    } else {
      auto moved = move_to_dlq(storage(), running->claimed.front(), "boom", std::nullopt, false);
      ASSERT_TRUE(moved.ok()) << moved.error().to_string();
      EXPECT_EQ(moved->dependents.size(), static_cast<size_t>(c.waiting));
      auto after = claim({q}, 8);
      ASSERT_TRUE(after.ok()) << after.error().to_string();
      EXPECT_TRUE(after->claimed.empty());
      EXPECT_EQ(archived(waiting->back().id)->status, JobStatus::Cancelled);
    }
  }
}

// A job whose dependency leaves both tables (an archived dependency removed by retention) no
// longer waits for it.
TEST_P(StorageClaims, AJobWhoseDependencyLeavesBothTablesIsClaimed) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job dep = make_job("deps");
  dep.status = JobStatus::Cancelled;
  dep.completed_at = kNow - 1;
  insert_archived(dep);
  Job waiting = insert(due("q"), {dep.id});
  auto before = claim({"q"}, 1);
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  EXPECT_TRUE(before->claimed.empty());
  auto purged = purge_completed_with_ttl(storage(), kNow);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  ASSERT_EQ(*purged, 1);
  auto after = claim({"q"}, 1);
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ(ids(after->claimed), std::vector<std::string>{waiting.id});
}

// Two schedulers on separate connections claim from one queue at once: every job is claimed
// exactly once.
TEST_P(StorageClaims, RacingClaimersNeverShareAJob) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  for (bool several : {false, true}) {
    SCOPED_TRACE(several ? "claims of three jobs with owners" : "claims of one job");
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
    constexpr int kJobs = 60;
    insert_many(kJobs, "race", "task");
    std::vector<std::string> claimed[2];
    std::vector<CoreError> errors;
    std::mutex errors_mu;
    std::latch start(2);
    // One claimer asks for a count of one, the other for at most one job; or each for three jobs
    // under an owner of its own.
    auto next = [&](int w) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      if (several) {
        KORVEL_ASSIGN_OR_RETURN(ClaimedJobs some, claim_job(storage(), {"race"}, kNow, std::nullopt, 3, {},
                                                            std::string(w == 0 ? "a" : "b")));
        for (const Job& j : some.claimed) out.push_back(j.id);
        return out;
      }
      if (w == 1) {
        KORVEL_ASSIGN_OR_RETURN(ClaimedJob one, claim_batch(storage(), {"race"}, kNow, std::nullopt, {}));
        if (one.claimed) out.push_back(one.claimed->id);
        return out;
      }
      KORVEL_ASSIGN_OR_RETURN(ClaimedJobs some, claim_job(storage(), {"race"}, kNow, std::nullopt, 1, {}));
      if (!some.claimed.empty()) out.push_back(some.claimed.front().id);
      return out;
    };
    auto worker = [&](int w) {
      start.arrive_and_wait();
      while (true) {
        Result<std::vector<std::string>> got = next(w);
        if (!got.ok()) {
          std::lock_guard lk(errors_mu);
          errors.push_back(got.error());
          return;
        }
        if (got->empty()) return;
        claimed[w].insert(claimed[w].end(), got->begin(), got->end());
      }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    ASSERT_TRUE(errors.empty()) << errors.front().to_string();
    std::multiset<std::string> all(claimed[0].begin(), claimed[0].end());
    all.insert(claimed[1].begin(), claimed[1].end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 1"), kJobs);
    if (several) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE worker_id IN ('a', 'b')"), kJobs);
    }
  }
}

// A later queue's failure does not hide the jobs earlier queues already set Running.
TEST_P(StorageClaims, LaterQueueFailureStillReturnsCommittedClaims) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job first = insert(due("q1"));
  Job second = insert(due("q2"));
  refuse("jobs", "UPDATE", "queue", "q2", "refused");
  auto got = claim({"q1", "q2"}, 5);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(ids(got->claimed), std::vector<std::string>{first.id});
  EXPECT_EQ(live(first.id)->status, JobStatus::Running);
  EXPECT_EQ(live(second.id)->status, JobStatus::Pending);

  auto first_fails = claim({"q2", "q1"}, 5);
  ASSERT_FALSE(first_fails.ok());
  EXPECT_EQ(first_fails.error().kind(), ErrorKind::Storage);
  EXPECT_NE(first_fails.error().to_string().find("refused"), std::string::npos);
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageClaims, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
