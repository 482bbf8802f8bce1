// Task logs on every storage backend: writing lines and reading them back by job and by
// filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Checks that task log lines written through the storage API can be read back by job and by
// filters, with the same expectations on every backend. Tests store lines in two ways: write goes
// through the API, which picks the id and time itself, while insert puts a line straight into the
// backend's own layout with a chosen id and time, so that order and bounds can be asserted
// exactly. The read helpers go through the API again and reduce the lines to messages or ids for
// comparison.
class StorageTaskLogs : public testing::StorageBackendTest {
 protected:
  void write(const std::string& job, const std::string& message, const std::optional<std::string>& ns,
             const std::optional<std::string>& extra = std::nullopt) {
    Status s = write_task_log(storage(), job, "task", "info", message, extra, ns);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
  // The messages come back sorted by text, so a comparison says nothing about read order;
  // JobLinesComeOldestFirst covers that.
  std::vector<std::string> messages_of(const std::string& job, const std::optional<std::string>& ns) {
    auto got = get_task_logs(storage(), job, ns);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    std::vector<std::string> out;
    if (got.ok())
      for (const LogEntry& e : *got) out.push_back(e.message);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A line stored with a chosen time.
  void insert(const std::string& id, const std::string& task, const std::string& level, int64_t at,
              const std::optional<std::string>& ns = std::nullopt) {
    // The id doubles as the message and the job is fixed to "j", so a test must give each line its
    // own id and read job "j".
    const LogEntry e{id, "j", task, level, id, std::nullopt, at, ns};
    if (sql_backend()) {
      run(sql::insert_into_task_logs(dialect(), e));
      return;
    }
    // Redis needs three writes for one line: the JSON document under its id, and the id in the
    // job's sorted set and in the set of all lines, scored by time.
    std::string doc;
    e.write_json(doc);
    testing::redis_run(redis::Command("SET").arg("korvel:log:" + id).arg(doc));
    testing::redis_run(redis::Command("ZADD").arg("korvel:logs:by_job:j").arg(at).arg(id));
    testing::redis_run(redis::Command("ZADD").arg("korvel:logs:all").arg(at).arg(id));
  }
  std::vector<std::string> query_ids(const std::optional<std::string>& task, const std::optional<std::string>& level,
                                     int64_t since, int64_t limit, const std::optional<std::string>& ns) {
    auto got = query_task_logs(storage(), task, level, since, limit, ns);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    std::vector<std::string> out;
    if (got.ok())
      for (const LogEntry& e : *got) out.push_back(e.id);
    return out;
  }
  using Ids = std::vector<std::string>;
};

TEST_P(StorageTaskLogs, LinesComeBackWithTheirFields) {
  // Reading the clock on both sides of the writes bounds logged_at without knowing its exact
  // value.
  const int64_t before = clock::now_ms();
  write("j1", "first", "a", std::string(R"({"k":1})"));
  write("j1", "second", "a");
  const int64_t after = clock::now_ms();
  auto got = get_task_logs(storage(), "j1", "a");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  std::sort(got->begin(), got->end(), [](const LogEntry& x, const LogEntry& y) { return x.message < y.message; });
  const LogEntry& first = (*got)[0];
  EXPECT_EQ(first.job_id, "j1");
  EXPECT_EQ(first.task_name, "task");
  EXPECT_EQ(first.level, "info");
  EXPECT_EQ(first.extra, std::optional<std::string>(R"({"k":1})"));
  EXPECT_FALSE((*got)[1].extra.has_value());
  EXPECT_FALSE(first.ns.has_value()) << "a listed line carries no namespace";
  EXPECT_GE(first.logged_at, before);
  EXPECT_LE(first.logged_at, after);
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.id[14], '7') << "version 7 id";
  EXPECT_NE(first.id, (*got)[1].id);
  // The namespace is stored even though listed lines leave it out, so the SQL check looks at the
  // column itself.
  if (sql_backend()) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_logs WHERE namespace = 'a'"), 2);
  }
}

TEST_P(StorageTaskLogs, JobLinesFilterOnTheNamespaceOnlyWhenGiven) {
  write("j1", "in a", "a");
  write("j1", "in default", std::nullopt);
  write("j2", "other job", "a");
  EXPECT_EQ(messages_of("j1", std::nullopt), (std::vector<std::string>{"in a", "in default"}));
  // A line stored without a namespace does not match a given one, so "in default" drops out here.
  EXPECT_EQ(messages_of("j1", "a"), std::vector<std::string>{"in a"});
  EXPECT_EQ(messages_of("j1", "b"), std::vector<std::string>{});
}

TEST_P(StorageTaskLogs, JobLinesComeOldestFirst) {
  // Inserted out of time order, so that insertion order cannot pass for the expected order.
  insert("late", "t", "info", 300);
  insert("early", "t", "info", 100);
  insert("middle", "t", "info", 200);
  auto got = get_task_logs(storage(), "j", std::nullopt);
  ASSERT_TRUE(got.ok());
  std::vector<std::string> ids;
  for (const LogEntry& e : *got) ids.push_back(e.id);
  EXPECT_EQ(ids, (Ids{"early", "middle", "late"}));
}

TEST_P(StorageTaskLogs, QueryFiltersNewestFirstWithinTheLimit) {
  insert("l1", "t1", "info", 100);
  insert("l2", "t1", "error", 200);
  insert("l3", "t2", "info", 300, "a");
  insert("l4", "t1", "info", 400, "a");
  insert("old", "t1", "info", 50);

  EXPECT_EQ(query_ids(std::nullopt, std::nullopt, 100, 100, std::nullopt), (Ids{"l4", "l3", "l2", "l1"}))
      << "the lower bound is inclusive";
  EXPECT_EQ(query_ids("t1", std::nullopt, 0, 100, std::nullopt), (Ids{"l4", "l2", "l1", "old"}));
  EXPECT_EQ(query_ids(std::nullopt, "info", 100, 100, std::nullopt), (Ids{"l4", "l3", "l1"}));
  EXPECT_EQ(query_ids(std::nullopt, std::nullopt, 0, 100, "a"), (Ids{"l4", "l3"}));
  // The filters combine: "t1" leaves l4, l2, l1 and old, "info" drops l2, and namespace "a" leaves
  // l4.
  EXPECT_EQ(query_ids("t1", "info", 0, 100, "a"), Ids{"l4"});
  EXPECT_EQ(query_ids(std::nullopt, std::nullopt, 0, 2, std::nullopt), (Ids{"l4", "l3"}));
  // A limit of 0 means no lines, not an unlimited read.
  EXPECT_EQ(query_ids(std::nullopt, std::nullopt, 0, 0, std::nullopt), Ids{});
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageTaskLogs, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
