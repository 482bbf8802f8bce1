// Counting jobs on every storage backend: per-status statistics over live and archived jobs, and the single counts
// of live jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Checks the job counters against known sets of jobs written straight into the live and archived
// stores with a chosen status. The totals span the whole storage, so each test relies on starting
// with no jobs. The first tests compare whole QueueStats values, overall, per queue and per
// namespace; another covers the single-number counts, which ignore the archive. The last one reads
// statistics while a second thread moves jobs into the archive, to show that a read sees each job
// in one place.
class StorageStats : public testing::StorageBackendTest {
 protected:
  void live_jobs(int n, JobStatus status, const std::string& queue = "default",
                 std::optional<std::string> ns = std::nullopt, const std::string& task = "task") {
    for (int i = 0; i < n; ++i) {
      Job j = make_job(queue, task, ns);
      j.status = status;
      insert(j);
    }
  }

  void archived_jobs(int n, JobStatus status, const std::string& queue = "default",
                     std::optional<std::string> ns = std::nullopt) {
    for (int i = 0; i < n; ++i) {
      Job j = make_job(queue, "task", ns);
      j.status = status;
      j.completed_at = 2000;
      insert_archived(j);
    }
  }

  // The arguments follow the field order of QueueStats: pending, running, complete, failed, dead,
  // cancelled. The aggregate is filled by position, so reordering its fields would silently shift
  // the expected values.
  static QueueStats counts(int64_t p, int64_t r, int64_t c, int64_t f, int64_t d, int64_t x) {
    return QueueStats{p, r, c, f, d, x};
  }
};

TEST_P(StorageStats, CountsLiveAndArchivedJobs) {
  live_jobs(3, JobStatus::Pending);
  archived_jobs(7, JobStatus::Complete);
  auto s = stats(storage(), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(*s, counts(3, 0, 7, 0, 0, 0));
}

TEST_P(StorageStats, AddsAStatusFoundInBothTables) {
  KORVEL_SKIP_ON_REDIS("an older SQL layout; Redis counts finished jobs in the archive sets only");
  // Finished rows left in `jobs` by an older layout still count beside the archive's.
  live_jobs(2, JobStatus::Cancelled);
  archived_jobs(3, JobStatus::Cancelled);
  live_jobs(1, JobStatus::Running);
  auto s = stats(storage(), std::nullopt);
  ASSERT_TRUE(s.ok());
  // The 2 live and 3 archived cancelled jobs add up to 5 under one status.
  EXPECT_EQ(*s, counts(0, 1, 0, 0, 0, 5));
}

TEST_P(StorageStats, NamespaceFiltersAndQueueSelects) {
  KORVEL_SKIP_ON_REDIS("writes an SQL row with an unknown status code; the Redis form is in redis_job_reads_test.cc");
  live_jobs(1, JobStatus::Pending, "a");
  live_jobs(2, JobStatus::Running, "b", "tenant");
  archived_jobs(4, JobStatus::Dead, "a", "tenant");
  archived_jobs(1, JobStatus::Failed, "c");
  // A status code outside 0..5 is not counted, but its queue is still reported.
  exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
       "retry_count, max_retries, timeout_ms, cancel_requested) VALUES ('odd', 'odd', 't', " +
       empty_bytes_literal() + ", 9, 0, 1, 1, 0, 0, 0, 0)");

  struct Case {
    const char* name;
    std::optional<std::string> ns;
    QueueStats expected;
  };
  // Without a namespace nothing is filtered: 1 pending in "a", 2 running in "b", 1 failed in "c"
  // and 4 dead in "a". With "tenant" only the 2 running and 4 dead jobs remain.
  for (const Case& c : {Case{"every namespace", std::nullopt, counts(1, 2, 0, 1, 4, 0)},
                        Case{"one namespace", "tenant", counts(0, 2, 0, 0, 4, 0)},
                        Case{"unknown namespace", "nobody", counts(0, 0, 0, 0, 0, 0)}}) {
    SCOPED_TRACE(c.name);
    auto s = stats(storage(), c.ns);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.expected);
  }

  auto a = stats_by_queue(storage(), "a", std::nullopt);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, counts(1, 0, 0, 0, 4, 0));
  auto a_tenant = stats_by_queue(storage(), "a", std::string("tenant"));
  ASSERT_TRUE(a_tenant.ok());
  EXPECT_EQ(*a_tenant, counts(0, 0, 0, 0, 4, 0));

  auto all = stats_all_queues(storage(), std::nullopt);
  ASSERT_TRUE(all.ok());
  // The queues are "a", "b", "c" and "odd"; the last is listed with all counts at zero.
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->at("a"), counts(1, 0, 0, 0, 4, 0));
  EXPECT_EQ(all->at("b"), counts(0, 2, 0, 0, 0, 0));
  EXPECT_EQ(all->at("c"), counts(0, 0, 0, 1, 0, 0));
  EXPECT_EQ(all->at("odd"), counts(0, 0, 0, 0, 0, 0));
  auto tenant = stats_all_queues(storage(), std::string("tenant"));
  ASSERT_TRUE(tenant.ok());
  // Only "a" and "b" hold jobs of this namespace, so the other queues are left out rather than
  // reported with zeros.
  EXPECT_EQ(tenant->size(), 2u);
  EXPECT_EQ(tenant->at("a"), counts(0, 0, 0, 0, 4, 0));
}

TEST_P(StorageStats, SingleCountsReadLiveJobsOnly) {
  live_jobs(2, JobStatus::Pending, "q");
  live_jobs(1, JobStatus::Pending, "q", "tenant");
  live_jobs(3, JobStatus::Running, "q", std::nullopt, "work");
  live_jobs(4, JobStatus::Running, "q", "tenant", "work");
  archived_jobs(5, JobStatus::Complete, "q");

  struct Case {
    const char* name;
    // The counts are read while the case table is being built, after all the inserts, and the loop
    // only compares them.
    Result<int64_t> got;
    int64_t expected;
  };
  // A missing namespace means different things here: count_pending_in_namespace then counts only
  // jobs without one, giving 2, while count_running_by_task counts all namespaces, giving 3 + 4 =
  // 7. The 5 archived jobs appear in none of the results.
  const std::vector<Case> cases = {
      {"pending without a namespace: only jobs without one",
       count_pending_in_namespace(storage(), std::nullopt, JobStatus::Pending), 2},
      {"pending of a namespace", count_pending_in_namespace(storage(), std::string("tenant"), JobStatus::Pending), 1},
      {"running of a namespace", count_pending_in_namespace(storage(), std::string("tenant"), JobStatus::Running), 4},
      {"pending of a queue, every namespace", count_pending_by_queue(storage(), "q"), 3},
      {"pending of an unknown queue", count_pending_by_queue(storage(), "none"), 0},
      {"running of a task, every namespace", count_running_by_task(storage(), "work", std::nullopt), 7},
      {"running of a task in a namespace", count_running_by_task(storage(), "work", std::string("tenant")), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok()) << c.got.error().to_string();
    EXPECT_EQ(*c.got, c.expected);
  }
}

// Each cancel turns a pending live job into a cancelled archived one, so pending plus cancelled
// must stay at 300 in every read. Reading the two places at different moments could count a moving
// job twice or miss it.
TEST_P(StorageStats, AJobArchivedMeanwhileIsCountedOnce) {
  constexpr int kJobs = 300;
  std::vector<Job> jobs = insert_many(kJobs, "default", "task");
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread canceller([&] {
    started = true;
    started.notify_all();
    for (const Job& j : jobs) EXPECT_TRUE(cancel_job(storage(), j.id, std::nullopt).ok());
    finished = true;
  });
  // Blocks until the canceller has set the flag, so that polling does not begin before that thread
  // runs.
  started.wait(false);
  int reads = 0;
  bool exact = true;
  // At least one read is made even if the canceller finishes first, and the loop stops at the
  // first wrong sum so that `reads` names it.
  while (exact && (!finished || reads == 0)) {
    auto s = stats(storage(), std::nullopt);
    exact = s.ok() && s->pending + s->cancelled == kJobs;
    ++reads;
  }
  // No fatal assertion may come between starting the thread and this join: returning early would
  // destroy a joinable std::thread, which terminates the process.
  canceller.join();
  EXPECT_TRUE(exact) << "read " << reads << " counted a job twice or not at all";
  auto s = stats(storage(), std::nullopt);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, counts(0, 0, 0, 0, 0, kJobs));
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageStats, testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
