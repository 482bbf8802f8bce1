// The batched purge loop, and the two-phase retention purges of the storage facade on every storage
// backend.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/records/dead_letter.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sql_common/purge_batch.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

// A batch function that deletes the given counts in turn (0 once they run out) and records the
// limits it was called with.
struct FakeBatches {
  explicit FakeBatches(std::vector<int64_t> c) : counts(std::move(c)) {}

  std::vector<int64_t> counts;
  // Its length is also the number of calls so far, which picks the next count.
  std::vector<int64_t> limits;

  sql_common::BatchFn fn() {
    // Captures this, so the object has to outlive the returned function and stay in place.
    return [this](int64_t limit) -> Result<int64_t> {
      const size_t i = limits.size();
      limits.push_back(limit);
      return i < counts.size() ? counts[i] : 0;
    };
  }
};

// Collects what purge_in_batches reports when it stops at its batch cap. Calling CapLog().fn() on
// a temporary works in the tests because the temporary lives to the end of the statement, past the
// purge call.
struct CapLog {
  std::vector<std::pair<int64_t, int64_t>> calls;
  sql_common::CapReporter fn() {
    return [this](int64_t batches, int64_t rows) { calls.emplace_back(batches, rows); };
  }
};

// A batch that deletes less than its limit shows that nothing is left: 500 + 500 + 499 = 1499, and
// the fourth count is not asked for.
TEST(PurgeLoop, StopsAfterTheFirstShortBatch) {
  FakeBatches b({500, 500, 499, 500});
  CapLog cap;
  auto total = sql_common::purge_in_batches(std::nullopt, b.fn(), cap.fn());
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 1499);
  EXPECT_EQ(b.limits, (std::vector<int64_t>{500, 500, 500}));
  EXPECT_TRUE(cap.calls.empty());
}

// A full batch cannot show whether more rows remain, so a second call follows and returns 0.
TEST(PurgeLoop, ExactlyFiveHundredRowsTakeTwoBatches) {
  FakeBatches b({500});
  auto total = sql_common::purge_in_batches(std::nullopt, b.fn(), CapLog().fn());
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 500);
  EXPECT_EQ(b.limits.size(), 2u);
}

TEST(PurgeLoop, StopsAtTheBatchCapAndReportsOnce) {
  // 300 full batches are on offer; the loop stops after 200 of them, that is 200 * 500 = 100000
  // rows.
  FakeBatches b(std::vector<int64_t>(300, 500));
  CapLog cap;
  auto total = sql_common::purge_in_batches(std::nullopt, b.fn(), cap.fn());
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 100000);
  EXPECT_EQ(b.limits.size(), 200u);
  EXPECT_EQ(cap.calls, (std::vector<std::pair<int64_t, int64_t>>{{200, 100000}}));
  EXPECT_EQ(sql_common::cap_warning_text(200, 100000),
            "purge sweep stopped at the 200-batch cap after 100000 rows; the backlog resumes next tick");
}

// The limit handed to a batch is the smaller of 500 and what is left of the budget: 700 gives 500,
// then 200. A spent budget ends the loop without another call, unlike a full batch when there is
// no budget.
TEST(PurgeLoop, BudgetLimitsTheRowsDeleted) {
  FakeBatches b({500, 200});
  auto total = sql_common::purge_in_batches(700, b.fn(), CapLog().fn());
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 700);
  EXPECT_EQ(b.limits, (std::vector<int64_t>{500, 200}));

  FakeBatches exact({500, 500});
  ASSERT_TRUE(sql_common::purge_in_batches(1000, exact.fn(), CapLog().fn()).ok());
  EXPECT_EQ(exact.limits.size(), 2u) << "nothing remains after two full batches";

  FakeBatches none({500});
  // A negative budget counts as nothing to delete: zero rows, and the batch function is not
  // called.
  auto zero = sql_common::purge_in_batches(-3, none.fn(), CapLog().fn());
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0);
  EXPECT_TRUE(none.limits.empty());
}

// The error replaces the total, so the 500 rows of the first batch are not reported, and no third
// batch runs.
TEST(PurgeLoop, FirstBatchErrorEndsTheSweep) {
  int calls = 0;
  auto total = sql_common::purge_in_batches(
      std::nullopt,
      [&](int64_t) -> Result<int64_t> {
        if (++calls == 2) return CoreError::other("batch failed");
        return int64_t{500};
      },
      CapLog().fn());
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().to_string(), "batch failed");
  EXPECT_EQ(calls, 2);
}

// Fixture for the purges on real storage. The rows get chosen times, mostly relative to the one
// now_ taken in SetUp, so that ages and cutoffs within a test differ by exact amounts.
class StoragePurge : public StorageBackendTest {
 public:
  void SetUp() override {
    StorageBackendTest::SetUp();
    now_ = clock::now_ms();
  }

  // Archived jobs completed at `completed_at` with an optional result TTL; their ids.
  std::vector<std::string> archive(int n, std::optional<int64_t> completed_at, std::optional<int64_t> ttl) {
    std::vector<Job> jobs;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      Job j;
      // seq_ runs on across calls, so several groups of rows in one test do not clash on their
      // ids.
      j.id = "a-" + std::to_string(seq_++);
      j.queue = "default";
      j.task_name = "task";
      j.status = JobStatus::Complete;
      j.completed_at = completed_at;
      j.result_ttl_ms = ttl;
      ids.push_back(j.id);
      jobs.push_back(std::move(j));
    }
    insert_archived(jobs);
    return ids;
  }

  void dead(int n, int64_t failed_at, std::optional<int64_t> ttl) {
    std::vector<DeadJobEntry> entries;
    for (int i = 0; i < n; ++i) {
      DeadJobEntry e;
      e.id = "d-" + std::to_string(seq_++);
      e.original_job_id = e.id;
      e.queue = "default";
      e.task_name = "task";
      e.failed_at = failed_at;
      e.result_ttl_ms = ttl;
      entries.push_back(std::move(e));
    }
    insert_dead(entries);
  }

  int64_t now_ = 0;
  int seq_ = 0;
};

// A row's own TTL counts from completed_at: now_ - 5000 + 1000 has passed, now_ - 5000 + 3600000
// has not. Without a cutoff, rows with no TTL stay however old they are. Of ten archived rows two
// go and 3 + 4 + 1 = 8 stay.
TEST_P(StoragePurge, WithoutACutoffOnlyResultTtlRowsGo) {
  archive(3, now_ - 86400000, std::nullopt);           // old, governed by the (absent) window
  archive(2, now_ - 5000, 1000);                        // own TTL expired
  archive(4, now_ - 5000, 3600000);                     // own TTL not yet expired
  archive(1, std::nullopt, 1);                          // no completed_at: never by TTL
  // However long after the archiving the purge runs (a loaded machine's pause once let the row
  // without completed_at go, its TTL counted from the archiving).
  const int64_t archived_at = clock::now_ms();
  while (clock::now_ms() <= archived_at + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto n = storage::purge_completed_with_ttl(storage(), std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(archived_count(), 8);

  // The same rule for dead letters, with the TTL counted from failed_at.
  dead(3, now_ - 86400000, std::nullopt);
  dead(2, now_ - 5000, 1000);
  auto d = storage::purge_dead_with_ttl(storage(), std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 2);
  EXPECT_EQ(dead_count(), 3);
}

// Rows without a TTL go when strictly older than the cutoff of now_ - 1000: the three at now_ -
// 10000, but not the two exactly on it, nor the one without completed_at. With the two expired TTL
// rows that makes 5 gone and 3 kept.
TEST_P(StoragePurge, WithACutoffBothPhasesRunAndTheWindowIsStrict) {
  archive(3, now_ - 10000, std::nullopt);
  archive(2, now_ - 1000, std::nullopt);  // at the cutoff: kept
  archive(1, std::nullopt, std::nullopt);
  archive(2, now_ - 5000, 1000);
  auto n = storage::purge_completed_with_ttl(storage(), now_ - 1000);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(archived_count(), 3);

  dead(3, now_ - 10000, std::nullopt);
  dead(2, now_ - 1000, std::nullopt);
  dead(4, now_ - 5000, 1000);
  // Older than the cutoff but kept, because its own TTL, not yet over, decides instead of the
  // window. So 3 + 4 = 7 go and 2 + 1 = 3 stay.
  dead(1, now_ - 5000, 3600000);
  auto d = storage::purge_dead_with_ttl(storage(), now_ - 1000);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 7);
  EXPECT_EQ(dead_count(), 3);
}

TEST_P(StoragePurge, PurgedArchivedJobsTakeTheirEdgesAndReplayHistoryButKeepTheirErrors) {
  KORVEL_SKIP_ON_REDIS("checks stored SQL rows; StorageRetention.RetentionPassesKeepAnArchivedJobsOwnHistory holds "
                       "the rule on every backend");
  const std::vector<std::string> ids = archive(1, now_ - 10000, std::nullopt);
  const std::string& id = ids.front();
  // The purged job stands on either side of an edge, as the dependency in e1 and as the dependent
  // in e2, and both must go. e3 links other jobs and is the one left.
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('e1', 'other', '" + id + "')");
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('e2', '" + id + "', 'x')");
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('e3', 'p', 'q')");
  exec("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES ('r', '" + id +
       "', 'r2', 1)");
  exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('je', '" + id + "', 1, 'x', 1)");
  auto n = storage::purge_completed_with_ttl(storage(), now_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_dependencies"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM replay_history"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_errors"), 1);
}

TEST_P(StoragePurge, ExactlyFiveHundredDueRowsTakeTwoRealBatches) {
  KORVEL_SKIP_ON_REDIS("the SQL batch function itself");
  archive(500, now_ - 10000, std::nullopt);
  std::vector<int64_t> deleted;
  // Wraps the real SQL batch to note what it deleted. The counts 500 and 0 show the loop going
  // back once after a full batch.
  auto total = sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) -> Result<int64_t> {
    auto n = sql_common::purge_batch::archived_by_window(pool(), now_, limit);
    if (n.ok()) deleted.push_back(*n);
    return n;
  });
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 500);
  EXPECT_EQ(deleted, (std::vector<int64_t>{500, 0}));
  EXPECT_EQ(archived_count(), 0);
}

TEST_P(StoragePurge, LargeBacklogIsDeletedInBatchesOf500) {
  KORVEL_SKIP_ON_REDIS("the SQL batch function itself");
  dead(1200, now_ - 10000, std::nullopt);
  std::vector<int64_t> deleted;
  // 500 + 500 + 200 = 1200; the short third batch ends the loop without an empty fourth.
  auto total = sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) -> Result<int64_t> {
    auto n = sql_common::purge_batch::dead_by_window(pool(), now_, limit);
    if (n.ok()) deleted.push_back(*n);
    return n;
  });
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(deleted, (std::vector<int64_t>{500, 500, 200}));
  EXPECT_EQ(dead_count(), 0);
}

TEST_P(StoragePurge, PurgeDeadStopsAtTheBatchCapAndTheBacklogGoesNextCall) {
  KORVEL_SKIP_ON_REDIS("the cap is the SQL purge loop's; on Redis one purge_dead walks every page");
  // Builds the numbers 1 to 100500 inside the database, 500 more than one call may delete. SQLite
  // gets a recursive query, PostgreSQL generate_series.
  const std::string series =
      dialect() == sql::Dialect::Sqlite
          ? "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100500) "
          : "WITH n(i) AS (SELECT generate_series(1, 100500)) ";
  exec(series +
       "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at) "
       "SELECT 'bulk-' || i, 'job-' || i, 'default', 'task', " +
       empty_bytes_literal() + ", 0, " + std::to_string(now_ - 10000) + " FROM n");
  ASSERT_EQ(dead_count(), 100500);

  auto first = storage::purge_dead(storage(), now_, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, 100000u) << "one call deletes at most 200 batches of 500";
  EXPECT_EQ(dead_count(), 500);
  auto second = storage::purge_dead(storage(), now_, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(*second, 500u);
  EXPECT_EQ(dead_count(), 0);
}

TEST_P(StoragePurge, AFailingBatchEndsThePurgeWithItsError) {
  KORVEL_SKIP_ON_REDIS("drops an SQL table to make a batch fail");
  archive(2, now_ - 10000, std::nullopt);
  // The batch also deletes the replay rows of its jobs, so without this table it fails. Both
  // archived rows must still be there afterwards, as a batch takes effect as a whole or not at
  // all.
  exec("DROP TABLE replay_history");
  auto n = storage::purge_completed_with_ttl(storage(), now_);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), ErrorKind::Storage);
  EXPECT_EQ(archived_count(), 2) << "the failed batch rolled back";
}

KORVEL_INSTANTIATE_BACKENDS_ON(StoragePurge, kAllBackends);

}  // namespace
}  // namespace korvel::testing
