// Helpers of the SQLite storage tests: a migrated database in a temporary directory behind a
// storage handle, enqueue requests, and direct SQL for setting up and inspecting rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/records/job.h"
#include "core/sql/sqlite.h"
#include "core/storage/handle.h"
#include "core/storage/storage.h"
#include "core/storage/sql_common/frame.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::testing {

// A request for task "task" on queue "default", due now unless `scheduled_at` is given.
inline NewJob request(std::optional<std::string> ns = std::nullopt, std::optional<int64_t> scheduled_at = std::nullopt) {
  NewJob r;
  r.queue = "default";
  r.task_name = "task";
  r.payload = Bytes{1, 2, 3};
  r.ns = std::move(ns);
  r.scheduled_at = scheduled_at.value_or(clock::now_ms());
  r.timeout_ms = 300000;
  r.max_retries = 3;
  return r;
}

// A migrated database file opened as a storage handle.
class SqliteStorageTest : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = dir_.file("korvel.db");
    auto opened = storage::open_sqlite(path_, true);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    storage_.emplace(std::move(opened).value());
  }

  const storage::Storage& storage() const { return *storage_; }
  const storage::SqliteBackend& backend() const { return std::get<storage::SqliteBackend>(storage_->backend); }
  sql::SqlPool pool() const { return backend().sql(); }
  sql::SqlitePool& native_pool() const { return *backend().pool; }
  const std::string& path() const { return path_; }

  // Runs SQL text on a pooled connection.
  void exec(const std::string& text) {
    auto conn = native_pool().get();
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    Status s = (*conn)->execute(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().to_string();
  }

  // The first column of the first row of a query, as an integer.
  int64_t scalar(const std::string& text) {
    auto conn = native_pool().get();
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return -1;
    auto st = (*conn)->prepare(text);
    EXPECT_TRUE(st.ok()) << text;
    if (!st.ok()) return -1;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << text;
    return st->read_i64(0);
  }

  // Runs a rendered statement on a pooled connection.
  void run(const Result<sql::Statement>& stmt) {
    auto conn = native_pool().get();
    ASSERT_TRUE(conn.ok());
    auto n = sql::Connection(**conn).execute(stmt);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
  }

  Job enqueue_one(NewJob r) {
    auto jobs = storage::enqueue(storage(), {std::move(r)});
    EXPECT_TRUE(jobs.ok()) << jobs.error().to_string();
    return jobs.ok() && !jobs->empty() ? jobs->front() : Job{};
  }

  TempDir dir_;
  std::string path_;
  std::optional<storage::Storage> storage_;
};

}  // namespace korvel::testing
