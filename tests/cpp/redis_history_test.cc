// Task logs, metrics and replay history on Redis as stored: purges by page and by namespace with
// their index entries, documents gone from under their index, byte-exact filters, and the metrics
// window read a page at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/history.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

// Seeds documents and their index entries with raw Redis commands, so a test picks its ids and
// times itself. The key names are spelled out here, so a change to the stored layout has to be
// repeated in these helpers.
class RedisHistoryTest : public testing::RedisStorageTest {
 protected:

  // `n` log lines of job "j" at time `at` (namespace `ns`), stored in one pipeline.
  void lines(int n, int64_t at, const std::optional<std::string>& ns = std::nullopt, const std::string& tag = "l") {
    redis::Pipeline p;
    for (int i = 0; i < n; ++i) {
      // The id is the tag plus a counter, so a second call with the same tag would overwrite the
      // first call's documents and move their index scores. Tests that seed twice pass different
      // tags.
      const std::string id = tag + std::to_string(i);
      std::string doc;
      LogEntry{id, "j", "task", "info", "m", std::nullopt, at, ns}.write_json(doc);
      // The namespace is written only into the document. Neither index carries it, so telling
      // namespaces apart takes a read of the document.
      p.add(Command("SET").arg("korvel:log:" + id).arg(doc));
      p.add(Command("ZADD").arg("korvel:logs:by_job:j").arg(at).arg(id));
      p.add(Command("ZADD").arg("korvel:logs:all").arg(at).arg(id));
    }
    run(p);
  }
  // The counterpart of `lines` for metrics, each filed under the one task name "task".
  void metrics(int n, int64_t at, const std::optional<std::string>& ns = std::nullopt, const std::string& tag = "m") {
    redis::Pipeline p;
    for (int i = 0; i < n; ++i) {
      const std::string id = tag + std::to_string(i);
      p.add(Command("SET").arg("korvel:metric:" + id).arg(MetricEntry{id, "task", "j", 1, 1, true, at, ns}.write_json()));
      p.add(Command("ZADD").arg("korvel:metrics:all").arg(at).arg(id));
      p.add(Command("ZADD").arg("korvel:metrics:by_task:task").arg(at).arg(id));
    }
    run(p);
  }
  // ZCARD answers 0 for a key that does not exist, so an index emptied by a purge reads as 0.
  int64_t card(const std::string& k) { return testing::redis_int(Command("ZCARD").arg(k)); }
};

// A window of 1,700 metrics (700 at its first millisecond) is read in pages of 500, each page's
// documents in one MGET, and comes back whole: newest first, equal times in id order.
TEST_F(RedisHistoryTest, TheMetricsWindowIsReadAPageAtATime) {
  // These 300 lie before the window's start of 100 and must not come back. The next 700 sit
  // exactly on it and must, as the lower bound is inclusive.
  metrics(300, 50, std::nullopt, "old");
  metrics(700, 100, std::nullopt, "a");
  metrics(600, 101, std::string("other"), "b");
  metrics(400, 102, std::nullopt, "c");
  std::vector<std::tuple<int64_t, std::string, bool>> expected;  // time, id, default namespace
  for (const auto& [n, at, tag] : {std::tuple{700, 100, "a"}, std::tuple{600, 101, "b"}, std::tuple{400, 102, "c"}}) {
    for (int i = 0; i < n; ++i) expected.emplace_back(at, tag + std::to_string(i), tag[0] != 'b');
  }
  // Ids compare as strings, so "a10" comes before "a2". A plain reverse range of the sorted set
  // would not do, since Redis then gives members of equal score in descending order.
  std::sort(expected.begin(), expected.end(),
            [](const auto& x, const auto& y) { return std::get<0>(x) != std::get<0>(y) ? std::get<0>(x) > std::get<0>(y) : std::get<1>(x) < std::get<1>(y); });
  // A failed read is recorded as a test failure and yields an empty list, so `*rows` is never
  // touched without a value.
  const auto ids = [&](const std::optional<std::string>& task, const std::optional<std::string>& ns) {
    auto rows = get_job_metrics(b(), 100, task, ns);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    std::vector<std::string> out;
    for (const MetricEntry& e : rows.ok() ? *rows : std::vector<MetricEntry>{}) out.push_back(e.id);
    return out;
  };
  std::vector<std::string> all;
  std::vector<std::string> other;
  for (const auto& [at, id, plain] : expected) {
    all.push_back(id);
    if (!plain) other.push_back(id);
  }
  // The result is dropped: this call only sets the point from which the next one counts.
  calls_since("mget");
  EXPECT_EQ(ids(std::nullopt, std::nullopt), all);
  // 1,700 ids in pages of 500 make 500 + 500 + 500 + 200, hence four MGETs.
  EXPECT_EQ(calls_since("mget"), 4) << "the window was not read a page at a time";
  EXPECT_EQ(ids(std::string("task"), std::nullopt), all);
  // Here no namespace means every namespace, as the reads above show by including the "other"
  // rows. In the namespaced purges it means the default namespace alone.
  EXPECT_EQ(ids(std::nullopt, std::string("other")), other);
  EXPECT_TRUE(ids(std::string("none"), std::nullopt).empty());
}

// The cutoff is strict: records at 99 go and those at exactly 100 stay, in the counts and the
// purges alike.
TEST_F(RedisHistoryTest, PurgesTakeEveryPageWithItsIndexEntries) {
  lines(1000, 99);
  lines(3, 100, std::nullopt, "kept");
  metrics(1200, 99);
  metrics(2, 100, std::nullopt, "kept");
  EXPECT_EQ(count_task_logs(b(), 100).value(), 1000);
  EXPECT_EQ(count_metrics(b(), 100).value(), 1200);
  EXPECT_EQ(purge_task_logs(b(), 100).value(), 1000);
  EXPECT_EQ(purge_metrics(b(), 100).value(), 1200);
  EXPECT_EQ(card("korvel:logs:all"), 3);
  EXPECT_EQ(card("korvel:logs:by_job:j"), 3);
  EXPECT_EQ(card("korvel:metrics:by_task:task"), 2);
  EXPECT_EQ(testing::redis_keys("korvel:log:*").size(), 3u);
  EXPECT_EQ(purge_task_logs(b(), 100).value(), 0);
}

TEST_F(RedisHistoryTest, NamespacedPurgesKeepOtherNamespaces) {
  lines(3, 100, "a", "a");
  lines(2, 100, std::nullopt, "d");
  metrics(600, 100, "a", "a");
  metrics(2, 100, std::nullopt, "d");
  // Only the document goes; "d0" stays a member of both log indexes.
  testing::redis_run(Command("DEL").arg("korvel:log:d0"));  // a line whose document is gone
  EXPECT_EQ(purge_task_logs_in(b(), std::string("b"), 200).value(), 0);
  EXPECT_EQ(purge_task_logs_in(b(), std::string("a"), 200).value(), 3);
  EXPECT_EQ(card("korvel:logs:all"), 2);
  // Two are counted though only d1 still has a document: the default sweep also takes the index
  // entry left by d0.
  EXPECT_EQ(purge_task_logs_in(b(), std::nullopt, 200).value(), 2);
  EXPECT_EQ(card("korvel:logs:all"), 0);

  // The default sweep pages past another namespace's 600 records.
  EXPECT_EQ(purge_metrics_in(b(), std::nullopt, 200).value(), 2);
  // At equal scores members sort by bytes, so the "a" ids stand ahead of the "d" ids in the index.
  EXPECT_EQ(card("korvel:metrics:all"), 600);
  EXPECT_EQ(purge_metrics_in(b(), std::string("a"), 200).value(), 600);
}

TEST_F(RedisHistoryTest, ReadsSkipGoneAndUnreadableDocumentsAndCompareBytes) {
  ASSERT_TRUE(write_task_log(b(), "j", "task", "info", "one", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(write_task_log(b(), "j", "task", "info", "two", std::nullopt, std::nullopt).ok());
  // The ids are generated on writing, so they are learned from this read. The list is kept because
  // later steps address both documents by id after they are deleted or overwritten.
  auto all = get_task_logs(b(), "j", std::nullopt);
  ASSERT_TRUE(all.ok() && all->size() == 2u);
  testing::redis_run(Command("DEL").arg("korvel:log:" + (*all)[0].id));
  EXPECT_EQ(get_task_logs(b(), "j", std::nullopt).value().size(), 1u);
  EXPECT_EQ(query_task_logs(b(), std::nullopt, std::nullopt, 0, 10, std::nullopt).value().size(), 1u);
  // The level is matched by exact bytes, so "INFO" does not find lines stored as "info".
  EXPECT_TRUE(query_task_logs(b(), std::nullopt, std::string("INFO"), 0, 10, std::nullopt).value().empty());
  EXPECT_EQ(query_task_logs(b(), std::nullopt, std::string("info"), 0, 10, std::nullopt).value().size(), 1u);

  // A document that cannot be read is passed over, and left as stored; the rest are read.
  testing::redis_run(Command("SET").arg("korvel:log:" + (*all)[1].id).arg("[1,2"));
  // The job's index now holds three members: one without a document, one unreadable and this one,
  // the only line a read can return.
  ASSERT_TRUE(write_task_log(b(), "j", "task", "info", "three", std::nullopt, std::nullopt).ok());
  auto passed = get_task_logs(b(), "j", std::nullopt);
  ASSERT_TRUE(passed.ok()) << passed.error().to_string();
  ASSERT_EQ(passed->size(), 1u);
  EXPECT_EQ(passed->front().message, "three");
  EXPECT_EQ(query_task_logs(b(), std::nullopt, std::nullopt, 0, 10, std::nullopt).value().size(), 1u);
  EXPECT_EQ(testing::redis_run(Command("GET").arg("korvel:log:" + (*all)[1].id)).view().optional_bytes().value(),
            std::optional<std::string>("[1,2"));

  // Job errors are list elements holding the document itself, with no separate index. The broken
  // one is pushed first, so the read has to get past it to reach "boom".
  testing::redis_run(Command("RPUSH").arg("korvel:job_errors:j").arg("[1,2"));
  testing::redis_run(Command("RPUSH").arg("korvel:job_errors:j").arg(R"({"id":"e","job_id":"j","attempt":0,"error":"boom","failed_at":1})"));
  auto errors = get_job_errors(b(), "j", std::nullopt);
  ASSERT_TRUE(errors.ok()) << errors.error().to_string();
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ(errors->front().error, "boom");
}

// r1 and r2 share time 5 and r3 has 6. The list under the original job's key records the order of
// writing.
TEST_F(RedisHistoryTest, ReplaysOfOneMillisecondKeepTheirWritingOrder) {
  for (const char* id : {"r1", "r2", "r3"}) {
    testing::redis_run(Command("SET").arg(std::string("korvel:replay:") + id).arg(
        ReplayHistoryEntry{id, "orig", std::string("new-") + id, std::string(id) == "r3" ? 6 : 5, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt}
            .write_json()));
    testing::redis_run(Command("RPUSH").arg("korvel:replay:by_original:orig").arg(id));
  }
  // A list entry with no document behind it, which the read leaves out: four entries give three
  // rows.
  testing::redis_run(Command("RPUSH").arg("korvel:replay:by_original:orig").arg("gone"));
  auto h = get_replay_history(b(), "orig");
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  ASSERT_EQ(h->size(), 3u);
  // Newest first, with ties in list order. Simply reversing the list would give r3, r2, r1, so the
  // ordering by time has to keep equal entries as they were.
  EXPECT_EQ((std::vector<std::string>{(*h)[0].id, (*h)[1].id, (*h)[2].id}), (std::vector<std::string>{"r3", "r1", "r2"}));
}

}  // namespace
}  // namespace korvel::storage::redis_backend
