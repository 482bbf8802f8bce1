// Ending many pending jobs at once on every storage backend: revocation, queue purge and expiry.
#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/storage/scheduler_ops.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

using StorageRevokePurgeExpiry = testing::StorageBackendTest;

TEST_P(StorageRevokePurgeExpiry, EndsEveryMatchingJobAcrossBatches) {
  struct Case {
    const char* name;
    int jobs;
  };
  for (const Case& c : {Case{"revoke", 500}, Case{"purge", 1234}}) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("k-") + c.name;
    // The same key serves as queue and task name, so revoking by task and purging by queue both
    // match these jobs, and the queue statistics below can count either result.
    insert_many(c.jobs, key, key);
    insert_many(3, "other", "other");
    // Both calls report how many jobs they ended, so one set of checks covers them; they differ in
    // the reason stored with the job.
    Result<uint64_t> ended =
        std::string(c.name) == "revoke" ? revoke_task(storage(), key) : purge_queue(storage(), key);
    ASSERT_TRUE(ended.ok()) << ended.error().to_string();
    EXPECT_EQ(*ended, static_cast<uint64_t>(c.jobs));
    auto counts = stats_by_queue(storage(), key, std::nullopt);
    ASSERT_TRUE(counts.ok()) << counts.error().to_string();
    EXPECT_EQ(counts->cancelled, c.jobs);
    EXPECT_EQ(counts->pending, 0);
    if (sql_backend()) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE queue = '" + key + "' AND status = 5 AND error = '" +
                       (std::string(c.name) == "revoke" ? "revoked" : "purged") + "'"),
                c.jobs);
    }
  }
  // The three bystanders from each of the two passes are all that is still live.
  EXPECT_EQ(live_count(), 6);
}

TEST_P(StorageRevokePurgeExpiry, RevokeReachesEveryNamespaceAndSparesRunningJobs) {
  // Revocation takes a task name and no namespace, so the job in the default namespace and the one
  // in "a" both match. The running job has the same task and is left out by its status alone.
  Job plain = insert(make_job("q", "t"));
  Job scoped = insert(make_job("q", "t", "a"));
  Job running = make_job("q", "t");
  running.status = JobStatus::Running;
  running = insert(running);

  auto ended = revoke_task(storage(), "t");
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  EXPECT_EQ(*ended, 2u);
  EXPECT_EQ(archived(plain.id)->error, "revoked");
  EXPECT_EQ(archived(scoped.id)->error, "revoked");
  EXPECT_EQ(live(running.id)->status, JobStatus::Running);
}

TEST_P(StorageRevokePurgeExpiry, ExpiryIsStrictAndNeedsAnExpiryTime) {
  const int64_t now = 50000;
  Job expired = make_job();
  // One job on each side of the limit: 49999 is before now and expires, 50000 equals now and
  // stays. A job without an expiry time is never a candidate.
  expired.expires_at = now - 1;
  expired = insert(expired);
  Job at_now = make_job();
  at_now.expires_at = now;
  at_now = insert(at_now);
  Job never = insert(make_job());

  std::vector<std::vector<std::string>> batches;
  // The callback receives the jobs ended in each batch. Copying their ids lets the test check both
  // how often it was called and with which jobs.
  auto ended = expire_pending_jobs_listed(storage(), now, [&](const std::vector<Job>& batch) {
    std::vector<std::string> ids;
    for (const Job& j : batch) ids.push_back(j.id);
    batches.push_back(ids);
  });
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  EXPECT_EQ(*ended, 1u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], std::vector<std::string>{expired.id});
  auto row = archived(expired.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->error, "expired");
  // The completion time is the time passed in, not the clock's, so callers decide which moment is
  // recorded.
  EXPECT_EQ(row->completed_at, now);
  EXPECT_TRUE(live(at_now.id));
  EXPECT_TRUE(live(never.id));

  batches.clear();
  // With nothing to expire the callback must not be called at all, not even with an empty batch.
  ended = expire_pending_jobs_listed(storage(), now, [&](const std::vector<Job>&) { batches.push_back({}); });
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, 0u);
  EXPECT_TRUE(batches.empty());
  // One millisecond later 50000 lies before now, so the second job expires as well. The count of 1
  // shows that the job without an expiry time is still spared.
  EXPECT_EQ(*expire_pending_jobs(storage(), now + 1), 1u);
}

TEST_P(StorageRevokePurgeExpiry, EndedJobsTakeTheirPendingDependentsWithThem) {
  Job root = insert(make_job("purged-queue", "t"));
  Job same_queue = insert(make_job("purged-queue", "t"), {root.id});
  Job elsewhere = insert(make_job("other-queue", "t2"), {root.id});
  // Depends on elsewhere and not on root, so it can only end if the cancellation travels on from
  // one dependent to the next.
  Job further = insert(make_job("third-queue", "t3"), {elsewhere.id});

  auto ended = purge_queue(storage(), "purged-queue");
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  // Only root and same_queue count, as the jobs matched by the purge itself. The two dependents in
  // other queues end too but are not reported.
  EXPECT_EQ(*ended, 2u);
  // This job is both in the purged queue and a dependent of root; being purged directly decides
  // its reason.
  EXPECT_EQ(archived(same_queue.id)->error, "purged");
  EXPECT_EQ(archived(elsewhere.id)->error, "dependency cancelled: " + root.id);
  // The reason names the job that started the chain, not the direct dependency elsewhere.
  EXPECT_EQ(archived(further.id)->error, "dependency cancelled: " + root.id);
  EXPECT_EQ(live_count(), 0);
}

TEST_P(StorageRevokePurgeExpiry, AFailingBatchIsRolledBackWhole) {
  KORVEL_SKIP_ON_REDIS("a refusal trigger is SQL; on Redis each job ends in a transaction of its own");
  Job a = insert(make_job("q", "t"));
  Job b = insert(make_job("q", "t"));
  // Makes the database reject the archive row of b alone, so the purge fails partway through a
  // batch that also holds a.
  refuse("archived_jobs", "INSERT", "id", b.id, "archive refused");
  auto ended = purge_queue(storage(), "q");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind(), ErrorKind::Storage);
  // Job a could have been archived without trouble. That it is still live, with the archive empty,
  // shows the batch is one transaction.
  EXPECT_TRUE(live(a.id));
  EXPECT_TRUE(live(b.id));
  EXPECT_EQ(archived_count(), 0);
}


KORVEL_INSTANTIATE_BACKENDS_ON(StorageRevokePurgeExpiry, testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
