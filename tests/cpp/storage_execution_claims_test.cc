// Execution claims on every storage backend: taking and re-owning claims, the claim fence,
// orphan recovery, settle deadlines, the stale-claim purge and expired-lock reaping.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/storage/sql_common/execution_claims.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Upper end of the range a claim epoch may take. Epochs are signed 64-bit values and must not be
// negative.
constexpr int64_t kMaxEpoch = INT64_MAX;

// The helpers read `execution_claims` by SQL, so a test can compare what a storage call returned
// with what the table really holds.
class StorageExecutionClaims : public testing::StorageBackendTest {
 protected:
  // Inserts a job that is already Running but has no claim row. A test that needs an owner calls
  // `claim_execution` afterwards; one that does not gets the state of a running job without a
  // claim.
  Job running(std::optional<std::string> ns = std::nullopt, int32_t retry_count = 0) {
    Job j = make_job("default", "task", std::move(ns));
    j.status = JobStatus::Running;
    j.retry_count = retry_count;
    return insert(j);
  }

  int64_t claim_count(const std::string& id) {
    return scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + id + "'");
  }
  int64_t claim_int(const std::string& id, const std::string& column) {
    return scalar("SELECT " + column + " FROM execution_claims WHERE job_id = '" + id + "'");
  }
  // False both when another owner holds the claim and when there is no claim row, so tests that
  // must tell these apart also use `claim_count`.
  bool claim_owned_by(const std::string& id, const std::string& owner) {
    return scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + id + "' AND worker_id = '" + owner +
                  "'") == 1;
  }
};

TEST_P(StorageExecutionClaims, ASecondClaimOfAJobGetsNothing) {
  Job j = running();
  auto first = claim_execution(storage(), j.id, "w1");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_GE(**first, 0);
  EXPECT_LE(**first, kMaxEpoch);
  auto second = claim_execution(storage(), j.id, "w2");
  // Losing the race is not an error: the call succeeds with an empty optional, and the row keeps
  // the first owner and epoch.
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(claim_owned_by(j.id, "w1"));
  EXPECT_EQ(claim_int(j.id, "epoch"), **first);
}

TEST_P(StorageExecutionClaims, BatchSkipsClaimedJobsAndSharesOneClaimTime) {
  Job a = running(), b = running(), c = running();
  ASSERT_TRUE(claim_execution(storage(), b.id, "other").ok());
  auto got = claim_execution_batch(storage(), {a.id, b.id, c.id}, "w1");
  // Results follow the order of the ids. The job already claimed leaves an empty entry in the
  // middle and does not shorten the list or fail the batch.
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0].has_value());
  EXPECT_FALSE((*got)[1].has_value());
  EXPECT_TRUE((*got)[2].has_value());
  EXPECT_TRUE(claim_owned_by(b.id, "other"));
  EXPECT_EQ(claim_int(a.id, "claimed_at"), claim_int(c.id, "claimed_at"));
}

TEST_P(StorageExecutionClaims, BatchListingAJobTwiceClaimsItOnce) {
  Job a = running();
  auto got = claim_execution_batch(storage(), {a.id, a.id}, "w1");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_TRUE((*got)[0].has_value());
  // The second mention is treated like a job that someone else has claimed. The caller must
  // therefore start the job for the first entry only, and the stored epoch is that entry's.
  EXPECT_FALSE((*got)[1].has_value());
  EXPECT_EQ(claim_int(a.id, "epoch"), *(*got)[0]);
}

TEST_P(StorageExecutionClaims, EmptyListsTouchNothing) {
  // With the pool stopped no connection can be had, so the two successes below show that empty
  // input returns before the database is needed.
  pool().stop();
  auto batch = claim_execution_batch(storage(), {}, "w1");
  ASSERT_TRUE(batch.ok());
  EXPECT_TRUE(batch->empty());
  auto orphans = list_orphaned_jobs(storage(), {}, std::nullopt);
  ASSERT_TRUE(orphans.ok());
  EXPECT_TRUE(orphans->empty());
}

// A result is accepted only for the current attempt: the job Running at the expected retry count,
// in the namespace, claimed by the same owner under the same epoch where both are known.
TEST_P(StorageExecutionClaims, FenceRefusesEverySupersededAttempt) {
  Job j = running("ns", 2);
  auto epoch = claim_execution(storage(), j.id, "w1");
  ASSERT_TRUE(epoch.ok() && epoch->has_value());
  const int64_t e = **epoch;
  struct Case {
    const char* name;
    std::string owner;
    int32_t retry_count;
    std::optional<int64_t> epoch;
    std::optional<std::string> ns;
    // True means the attempt has lost its claim. This is the value `check_claim_fence` returns, so
    // false is the good answer.
    bool lost;
  };
  // An empty owner matches any owner and a missing epoch matches any epoch, but the other
  // conditions still apply. `e ^ 1` flips the lowest bit, 6 to 7 or 7 to 6, so it always differs
  // from the real epoch and never turns negative.
  const Case cases[] = {
      {"current attempt", "w1", 2, e, "ns", false},
      {"no expected epoch", "w1", 2, std::nullopt, std::nullopt, false},
      {"other owner", "w2", 2, e, "ns", true},
      {"any owner, this claim", "", 2, e, "ns", false},
      {"any owner, other epoch", "", 2, e ^ 1, "ns", true},
      {"any owner, other attempt", "", 3, e, "ns", true},
      {"other epoch", "w1", 2, e ^ 1, "ns", true},
      {"retry count one lower", "w1", 1, e, "ns", true},
      {"other namespace", "w1", 2, e, "other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lost = check_claim_fence(storage(), j.id, c.owner, c.retry_count, c.epoch, c.ns);
    ASSERT_TRUE(lost.ok()) << lost.error().to_string();
    EXPECT_EQ(*lost, c.lost);
  }
}

// The fence of many results in one read answers each exactly as the fence of that result alone.
TEST_P(StorageExecutionClaims, FenceOfManyResultsAnswersEachAsAlone) {
  Job held = running("ns", 1), other = running("ns"), unclaimed = running("ns"), pending = running("ns");
  Job elsewhere = running("other-ns");
  auto epoch = claim_execution(storage(), held.id, "w1");
  ASSERT_TRUE(epoch.ok() && epoch->has_value());
  ASSERT_TRUE(claim_execution(storage(), other.id, "w2").ok());
  // Takes the job out of Running behind the storage layer's back, so its query must lose although
  // nobody else claimed it.
  exec("UPDATE jobs SET status = 0 WHERE id = '" + pending.id + "'");
  // The list mixes held and lost results, an unknown id and the same job three times: with the
  // right values, with a wrong retry count and with a wrong epoch. An answer given per job and not
  // per query would get these wrong.
  const std::vector<FenceQuery> queries = {
      {held.id, "w1", 1, **epoch},       {other.id, "w1", 0, std::nullopt}, {unclaimed.id, "w1", 0, 5},
      {pending.id, "w1", 0, std::nullopt}, {"no-such-job", "w1", 0, std::nullopt}, {held.id, "w1", 0, **epoch},
      {elsewhere.id, "w1", 0, std::nullopt}, {held.id, "w1", 1, **epoch ^ 1},
  };
  // Run once with a namespace and once without. The filter matters for the job in `other-ns`,
  // which lies outside the first run.
  for (const std::optional<std::string>& ns : {std::optional<std::string>("ns"), std::optional<std::string>()}) {
    auto together = check_claim_fences(storage(), queries, ns);
    ASSERT_TRUE(together.ok()) << together.error().to_string();
    ASSERT_EQ(together->size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
      const FenceQuery& q = queries[i];
      auto alone = check_claim_fence(storage(), q.job_id, q.owner, q.expected_retry_count, q.expected_epoch, ns);
      ASSERT_TRUE(alone.ok()) << alone.error().to_string();
      EXPECT_EQ((*together)[i], *alone) << "query " << i << " namespace " << ns.value_or("(none)");
    }
    EXPECT_FALSE((*together)[0]);
    EXPECT_FALSE((*together)[2]) << "a running job without a claim row holds";
  }
  EXPECT_TRUE(*check_claim_fences(storage(), {}, std::nullopt) == std::vector<bool>{});
}

TEST_P(StorageExecutionClaims, FenceOnAJobThatLeftTheLiveTableIsLost) {
  Job j = running();
  ASSERT_TRUE(claim_execution(storage(), j.id, "w1").ok());
  // The claim row still names `w1` after this update, so the loss comes from the job's status
  // alone.
  exec("UPDATE jobs SET status = 0 WHERE id = '" + j.id + "'");
  EXPECT_TRUE(*check_claim_fence(storage(), j.id, "w1", 0, std::nullopt, std::nullopt));
  exec("DELETE FROM jobs WHERE id = '" + j.id + "'");
  EXPECT_TRUE(*check_claim_fence(storage(), j.id, "w1", 0, std::nullopt, std::nullopt));

  auto conn = pool().checkout();
  // `fence_claim` works on a connection that the caller supplies and reports a lost claim as an
  // error, where `check_claim_fence` returns true.
  auto fenced = sql_common::fence_claim(**conn, j.id, "w1", 0, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().to_string(), "execution claim lost for job " + j.id);
}

TEST_P(StorageExecutionClaims, FenceWithANullStoredEpochComparesOnlyTheOwner) {
  Job j = running();
  ASSERT_TRUE(claim_execution(storage(), j.id, "w1").ok());
  // Has no WHERE clause, as this test stores only one claim. With no stored epoch the expected
  // 12345 has nothing to be compared with, and the owner decides.
  exec("UPDATE execution_claims SET epoch = NULL");
  EXPECT_FALSE(*check_claim_fence(storage(), j.id, "w1", 0, 12345, std::nullopt));
  EXPECT_TRUE(*check_claim_fence(storage(), j.id, "w2", 0, 12345, std::nullopt));
}

TEST_P(StorageExecutionClaims, FenceWithoutAClaimRowHoldsAndInsertsOnlyWhenAsked) {
  Job j = running("ns");
  EXPECT_FALSE(*check_claim_fence(storage(), j.id, "w1", 0, 77, std::nullopt));
  // The check only reads: it accepts a running job without a claim but must not create the missing
  // row.
  EXPECT_EQ(claim_count(j.id), 0);

  auto conn = pool().checkout();
  // The last argument asks for the missing claim to be inserted, with the given owner and the
  // expected epoch 77. The value returned on success is the job's namespace.
  auto fenced = sql_common::fence_claim(**conn, j.id, "w1", 0, 77, std::nullopt, true);
  ASSERT_TRUE(fenced.ok()) << fenced.error().to_string();
  EXPECT_EQ(*fenced, std::optional<std::string>("ns"));
  EXPECT_TRUE(claim_owned_by(j.id, "w1"));
  EXPECT_EQ(claim_int(j.id, "epoch"), 77);

  Job k = running();
  // Without an expected epoch the inserted claim stores NULL, so later fences on it compare just
  // the owner.
  ASSERT_TRUE(sql_common::fence_claim(**conn, k.id, "w1", 0, std::nullopt, std::nullopt, true).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + k.id + "' AND epoch IS NULL"), 1);
}

// A worker that disappeared leaves running jobs behind; a live worker re-owns them, after which a
// late result of the old owner is refused.
TEST_P(StorageExecutionClaims, OrphanRecoveryReownsJobsOfGoneWorkers) {
  // Only `orphan` may be listed. The others each miss one condition: another namespace, an owner
  // that is still live, or a job that is claimed by the gone worker but not running.
  Job orphan = running("ns");
  Job other_ns = running("elsewhere");
  Job alive = running("ns");
  Job pending = insert(make_job("default", "task", "ns"));
  auto old_epoch = claim_execution(storage(), orphan.id, "gone");
  ASSERT_TRUE(claim_execution(storage(), other_ns.id, "gone").ok());
  ASSERT_TRUE(claim_execution(storage(), alive.id, "live").ok());
  ASSERT_TRUE(claim_execution(storage(), pending.id, "gone").ok());

  auto listed = list_orphaned_jobs(storage(), {"live", "me"}, std::string("ns"));
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].job.id, orphan.id);
  EXPECT_EQ((*listed)[0].worker_id, "gone");
  EXPECT_TRUE((*listed)[0].job.payload.empty());
  // Without a namespace the job in `elsewhere` is listed too, which makes two.
  EXPECT_EQ(list_orphaned_jobs(storage(), {"live"}, std::nullopt)->size(), 2u);

  // Re-owning names the owner it expects to replace. If someone else holds the claim, the call
  // succeeds with `reclaimed` false and changes nothing, so two recovering workers cannot both
  // take the job.
  auto stolen = reclaim_execution(storage(), orphan.id, "someone-else", "me");
  ASSERT_TRUE(stolen.ok());
  EXPECT_FALSE(stolen->reclaimed);
  EXPECT_TRUE(claim_owned_by(orphan.id, "gone"));

  auto reclaimed = reclaim_execution(storage(), orphan.id, "gone", "me");
  ASSERT_TRUE(reclaimed.ok());
  EXPECT_TRUE(reclaimed->reclaimed);
  EXPECT_TRUE(claim_owned_by(orphan.id, "me"));
  EXPECT_EQ(claim_int(orphan.id, "epoch"), reclaimed->epoch);
  // The job is still running, but its owner `me` is now among the live ones, so it is no longer an
  // orphan.
  EXPECT_TRUE(list_orphaned_jobs(storage(), {"live", "me"}, std::string("ns"))->empty());

  EXPECT_TRUE(*check_claim_fence(storage(), orphan.id, "gone", 0, **old_epoch, std::nullopt));
  EXPECT_FALSE(*check_claim_fence(storage(), orphan.id, "me", 0, reclaimed->epoch, std::nullopt));
}

// More live owners than one statement may bind are still honoured.
TEST_P(StorageExecutionClaims, OrphanListingWithManyLiveOwners) {
  Job orphan = running();
  Job alive = running();
  ASSERT_TRUE(claim_execution(storage(), orphan.id, "gone").ok());
  // The live worker's name is the first of 40000. If the names were split over several queries, a
  // part without `live-0` would by itself report this job as orphaned, so the parts have to be
  // combined.
  ASSERT_TRUE(claim_execution(storage(), alive.id, "live-0").ok());
  std::vector<std::string> live;
  for (int i = 0; i < 40000; ++i) live.push_back("live-" + std::to_string(i));
  auto listed = list_orphaned_jobs(storage(), live, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].job.id, orphan.id);
}

TEST_P(StorageExecutionClaims, SettleMarkersAndTheirClearing) {
  constexpr int64_t now = 1'000'000;
  auto timed_out = [&](std::optional<std::string> ns = std::nullopt) {
    Job j = make_job("default", "task", std::move(ns));
    j.status = JobStatus::Running;
    // A timeout of 10 ms on a job that started 1000 ms before `now` is overdue by 990 ms.
    j.timeout_ms = 10;
    j = insert(j);
    exec("UPDATE jobs SET started_at = " + std::to_string(now - 1000) + " WHERE id = '" + j.id + "'");
    return j;
  };
  Job no_claim = timed_out();
  Job no_deadline = timed_out();
  Job passed = timed_out();
  Job future = timed_out();
  Job in_time = running();
  // `no_claim` is left out on purpose: an overdue job without a claim row must be listed as well.
  for (const Job* j : {&no_deadline, &passed, &future, &in_time}) {
    ASSERT_TRUE(claim_execution(storage(), j->id, "w").ok());
  }
  auto set_deadline = [&](const Job& j, int64_t at) {
    exec("UPDATE execution_claims SET settle_deadline_ms = " + std::to_string(at) + " WHERE job_id = '" + j.id +
         "'");
  };
  set_deadline(passed, now);
  // One millisecond ahead is still pending, while the deadline set to exactly `now` on the line
  // above counts as passed.
  set_deadline(future, now + 1);
  exec("UPDATE jobs SET started_at = " + std::to_string(now) + " WHERE id = '" + in_time.id + "'");  // in time

  auto markers = list_settle_markers(storage(), now, std::nullopt);
  ASSERT_TRUE(markers.ok()) << markers.error().to_string();
  std::map<std::string, bool> got;
  for (const SettleMarker& m : *markers) got[m.job.id] = m.deadline_passed;
  // `future` is missing because its deadline is still ahead, and `in_time` because it has just
  // started. An overdue job without a claim or without a deadline is listed with false.
  std::map<std::string, bool> want = {{no_claim.id, false}, {no_deadline.id, false}, {passed.id, true}};
  EXPECT_EQ(got, want);

  // True means that nothing was cleared. The deadline 1000000 has not passed at 999999, so the
  // guard refuses; the next call fails on the namespace. The third clears the marker, and the
  // fourth finds none left.
  EXPECT_TRUE(*clear_claim_settle(storage(), passed.id, SettleGuard::deadline_passed(now - 1), std::nullopt));
  EXPECT_TRUE(*clear_claim_settle(storage(), passed.id, SettleGuard::deadline_passed(now), std::string("other")));
  EXPECT_FALSE(*clear_claim_settle(storage(), passed.id, SettleGuard::deadline_passed(now), std::nullopt));
  EXPECT_TRUE(*clear_claim_settle(storage(), passed.id, SettleGuard::deadline_passed(now), std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE settle_deadline_ms IS NOT NULL"), 1);

  const int64_t e = claim_int(future.id, "epoch");
  // The epoch guard does not look at the time: the wrong epoch is refused, and the right one
  // clears a deadline that is still ahead.
  EXPECT_TRUE(*clear_claim_settle(storage(), future.id, SettleGuard::epoch_is(e ^ 1), std::nullopt));
  EXPECT_FALSE(*clear_claim_settle(storage(), future.id, SettleGuard::epoch_is(e), std::nullopt));
}

// Old claims go unless their settle deadline is still ahead or their job is still running.
TEST_P(StorageExecutionClaims, PurgeSparesClaimsOfRunningJobsAndPendingDeadlines) {
  Job long_running = running();
  Job requeued = insert(make_job());
  Job settling = insert(make_job());
  Job fresh = insert(make_job());
  for (const Job* j : {&long_running, &requeued, &settling, &fresh}) {
    ASSERT_TRUE(claim_execution(storage(), j->id, "w").ok());
  }
  // Makes every claim but `fresh` older than the cutoff of 1000 used below, so age alone would
  // remove three of them.
  exec("UPDATE execution_claims SET claimed_at = 10 WHERE job_id != '" + fresh.id + "'");
  // A deadline close to the largest 64-bit value is always ahead. The job is not running, so the
  // deadline is the only thing that keeps this old claim.
  exec("UPDATE execution_claims SET settle_deadline_ms = 9223372036854775000 WHERE job_id = '" + settling.id + "'");

  auto purged = purge_execution_claims(storage(), 1000);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(claim_count(requeued.id), 0);
  EXPECT_EQ(claim_count(long_running.id), 1);
  EXPECT_EQ(claim_count(settling.id), 1);
  EXPECT_EQ(claim_count(fresh.id), 1);
}

TEST_P(StorageExecutionClaims, ClearingAClaimHonoursTheNamespace) {
  Job j = running("a");
  ASSERT_TRUE(claim_execution(storage(), j.id, "w").ok());
  // Clearing with the wrong namespace succeeds without deleting, as does clearing an unknown job
  // at the end. A caller cannot tell from the result whether a claim was removed.
  ASSERT_TRUE(clear_execution_claim(storage(), j.id, std::string("b")).ok());
  EXPECT_EQ(claim_count(j.id), 1);
  ASSERT_TRUE(clear_execution_claim(storage(), j.id, std::string("a")).ok());
  EXPECT_EQ(claim_count(j.id), 0);
  ASSERT_TRUE(clear_execution_claim(storage(), "unknown", std::nullopt).ok());
}

TEST_P(StorageExecutionClaims, ReapingDeletesLocksExpiredAtOrBeforeNow) {
  // The three locks lie one millisecond apart around the reaping time of 500: 499 and 500 go, 501
  // stays.
  exec("INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES "
       "('at-now', 'o', 1, 500), ('before', 'o', 1, 499), ('after', 'o', 1, 501)");
  auto reaped = reap_expired_locks(storage(), 500);
  ASSERT_TRUE(reaped.ok());
  EXPECT_EQ(*reaped, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM distributed_locks WHERE lock_name = 'after'"), 1);
}

KORVEL_INSTANTIATE_BACKENDS(StorageExecutionClaims);

}  // namespace
}  // namespace korvel::storage
