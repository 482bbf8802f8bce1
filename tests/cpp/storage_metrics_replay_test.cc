// Task metrics and replay history on every storage backend: rows appended and read back by task, namespace and
// time, newest first.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {


// Checks that metric and replay rows come back from the storage as they were written, filtered and
// newest first. StorageMetrics writes through record_metric, which sets the id and time itself, or
// through insert_at, which fixes both so that expected results can be given as id lists.
// StorageReplay calls record_replay and get_replay_history directly and lets the clock advance
// between writes where order matters. Both suites use is_uuid_v7, which accepts the lower-case
// 8-4-4-4-12 form with version digit 7, on ids the storage generated.
bool is_uuid_v7(const std::string& id) {
  if (id.size() != 36 || id[14] != '7') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // One comparison covers both mistakes: a dash missing at one of these four places and a dash
    // anywhere else.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    // isxdigit and isupper are undefined for negative values, which a plain char may hold, hence
    // the casts.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// Waits until the wall clock has moved past `ms`, so the next row gets a later time.
void wait_for_clock_after(int64_t ms) {
  while (clock::now_ms() <= ms) std::this_thread::yield();
}

class StorageMetrics : public testing::StorageBackendTest {
 protected:
  void record(const std::string& task, const std::string& job, std::optional<std::string> ns = std::nullopt,
              bool succeeded = true) {
    Status s = record_metric(storage(), task, job, 1500, 2048, succeeded, ns);
    // A failed ASSERT leaves just this helper, so the calling test runs on.
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }

  std::vector<MetricEntry> metrics(int64_t since, std::optional<std::string> task = std::nullopt,
                                   std::optional<std::string> ns = std::nullopt) {
    // A failed read is reported as a test failure and then looks like an empty list. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    auto rows = get_job_metrics(storage(), since, task, ns);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    return rows.ok() ? *rows : std::vector<MetricEntry>{};
  }

  // A metric row with a chosen time, written directly.
  void insert_at(const std::string& id, const std::string& task, int64_t recorded_at,
                 std::optional<std::string> ns = std::nullopt) {
    const MetricEntry e{id, task, "job", 1, 1, true, recorded_at, std::move(ns)};
    if (sql_backend()) {
      run(sql::insert_into_task_metrics(dialect(), e));
      return;
    }
    // On Redis the row takes three writes: the JSON value under its id, and the id in two sorted
    // sets scored by recorded_at, one for all metrics and one for the task. The namespace is
    // written only in the JSON. These keys must stay in step with the ones the storage reads.
    testing::redis_run(redis::Command("SET").arg("korvel:metric:" + id).arg(e.write_json()));
    testing::redis_run(redis::Command("ZADD").arg("korvel:metrics:all").arg(recorded_at).arg(id));
    testing::redis_run(redis::Command("ZADD").arg("korvel:metrics:by_task:" + task).arg(recorded_at).arg(id));
  }
};

std::vector<std::string> ids_of(const std::vector<MetricEntry>& rows) {
  std::vector<std::string> ids;
  for (const MetricEntry& m : rows) ids.push_back(m.id);
  return ids;
}

TEST_P(StorageMetrics, EachRecordIsARowOfItsOwn) {
  const int64_t before = clock::now_ms();
  record("app.add", "job-1", "acme", true);
  record("app.add", "job-1", "acme", false);
  const int64_t after = clock::now_ms();

  std::vector<MetricEntry> rows = metrics(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].id, rows[1].id);
  for (const MetricEntry& m : rows) {
    EXPECT_TRUE(is_uuid_v7(m.id)) << m.id;
    EXPECT_EQ(m.task_name, "app.add");
    EXPECT_EQ(m.job_id, "job-1");
    EXPECT_EQ(m.wall_time_ns, 1500);
    EXPECT_EQ(m.memory_bytes, 2048);
    EXPECT_EQ(m.ns, "acme");
    EXPECT_GE(m.recorded_at, before);
    EXPECT_LE(m.recorded_at, after);
  }
  // The two calls differ just in this flag. Which row comes first is left open, since both may be
  // recorded in the same millisecond.
  EXPECT_NE(rows[0].succeeded, rows[1].succeeded);
}

TEST_P(StorageMetrics, ReadsFilterByTimeTaskAndNamespaceNewestFirst) {
  insert_at("m1", "a", 100);
  insert_at("m2", "b", 200);
  insert_at("m3", "a", 300, "n");
  insert_at("m4", "a", 400);

  // The lower time bound is inclusive: m2 at 200 is found with since 200 and gone with 201. An
  // absent namespace means no filter, so task a also returns m3 from namespace n. Filters given
  // together must all match: b has just m2, which has no namespace, so b with n is empty.
  const struct {
    const char* what;
    int64_t since;
    std::optional<std::string> task;
    std::optional<std::string> ns;
    std::vector<std::string> ids;
  } cases[] = {
      {"everything", 0, std::nullopt, std::nullopt, {"m4", "m3", "m2", "m1"}},
      {"since a row's own time", 200, std::nullopt, std::nullopt, {"m4", "m3", "m2"}},
      {"just after it", 201, std::nullopt, std::nullopt, {"m4", "m3"}},
      {"one task", 0, "a", std::nullopt, {"m4", "m3", "m1"}},
      {"one namespace", 0, std::nullopt, "n", {"m3"}},
      {"task and namespace", 0, "b", "n", {}},
      {"nothing that recent", 401, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(metrics(c.since, c.task, c.ns)), c.ids) << c.what;
}

TEST_P(StorageMetrics, AMetricWithoutNamespaceIsNotSeenFromANamedOne) {
  record("t", "j");
  EXPECT_EQ(metrics(0, std::nullopt, std::nullopt).size(), 1u);
  EXPECT_TRUE(metrics(0, std::nullopt, "n").empty());
  const int64_t at = metrics(0).front().recorded_at;
  EXPECT_EQ(metrics(at).size(), 1u);
  EXPECT_TRUE(metrics(at + 1).empty());
}

class StorageReplay : public testing::StorageBackendTest {};

TEST_P(StorageReplay, HistoryListsTheReplaysOfOneJobNewestFirst) {
  std::vector<std::string> replays;
  int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    // Two replays in one millisecond would break the strict time order checked below. On the first
    // pass last is 0 and the wait ends at once.
    wait_for_clock_after(last);
    const std::string replay_id = "replay-" + std::to_string(i);
    Status s = record_replay(storage(), "orig", replay_id, Bytes{static_cast<uint8_t>(i)}, std::nullopt,
                             "boom " + std::to_string(i), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    replays.push_back(replay_id);
    last = clock::now_ms();
  }
  ASSERT_TRUE(
      record_replay(storage(), "other", "replay-x", std::nullopt, std::nullopt, std::nullopt, std::nullopt).ok());

  auto history = get_replay_history(storage(), "orig");
  ASSERT_TRUE(history.ok()) << history.error().to_string();
  ASSERT_EQ(history->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const ReplayHistoryEntry& h = (*history)[i];
    // Newest first turns the order of writing round: position 0 holds replay 2, with result byte 2
    // and error "boom 2".
    const size_t n = 2 - i;
    EXPECT_EQ(h.replay_job_id, replays[n]);
    EXPECT_EQ(h.original_job_id, "orig");
    EXPECT_TRUE(is_uuid_v7(h.id)) << h.id;
    EXPECT_EQ(h.original_result, Bytes{static_cast<uint8_t>(n)});
    EXPECT_EQ(h.original_error, "boom " + std::to_string(n));
    EXPECT_FALSE(h.replay_result.has_value());
    EXPECT_FALSE(h.replay_error.has_value());
    if (i > 0) {
      EXPECT_GT((*history)[i - 1].replayed_at, h.replayed_at);
    }
  }
}

TEST_P(StorageReplay, AbsentValuesReadBackAbsentAndUnknownJobsHaveNoHistory) {
  const int64_t before = clock::now_ms();
  ASSERT_TRUE(record_replay(storage(), "orig", "r1", std::nullopt, std::nullopt, std::nullopt, std::nullopt).ok());
  // Empty bytes are a value, not an absence: comparing original_result with Bytes{} below fails if
  // it comes back without a value.
  ASSERT_TRUE(record_replay(storage(), "orig2", "r2", Bytes{}, Bytes{7}, "", "late").ok());

  auto bare = get_replay_history(storage(), "orig");
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->size(), 1u);
  const ReplayHistoryEntry& h = bare->front();
  EXPECT_EQ(h.replay_job_id, "r1");
  EXPECT_GE(h.replayed_at, before);
  EXPECT_FALSE(h.original_result || h.replay_result || h.original_error || h.replay_error);

  auto full = get_replay_history(storage(), "orig2");
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ(full->front().original_result, Bytes{});
  EXPECT_EQ(full->front().replay_result, Bytes{7});
  EXPECT_EQ(full->front().original_error, "");
  EXPECT_EQ(full->front().replay_error, "late");

  // A job without replays is a successful read of an empty list, not an error.
  auto none = get_replay_history(storage(), "never-replayed");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageMetrics, ::korvel::testing::kAllBackends);
KORVEL_INSTANTIATE_BACKENDS_ON(StorageReplay, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
