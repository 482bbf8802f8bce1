// A migrated SQLite database for the tests of the operations that end jobs (cancellation, bulk
// ending, dead letters): jobs and dependency rows written directly, rows read back directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/migrations/sqlite_migrate.h"
#include "core/records/job.h"
#include "core/records/uuid.h"
#include "core/sql/sqlite_pool.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/frame.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::testing {

// Gives a test its own migrated file. The helpers check out a connection per call and give it back
// on return, so a test can mix them with the operations under test without keeping a connection
// busy.
class SqliteJobEndingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::PoolSettings settings = sql::sqlite_pool_settings();
    settings.connection_timeout = std::chrono::seconds(10);
    auto pool = sql::open_sqlite_pool(dir_.file("jobs.db"), settings);
    ASSERT_TRUE(pool.ok()) << pool.error().to_string();
    pool_ = std::move(pool).value();
    auto migrated = sqlite::migrate(*pool_);
    ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();
  }

  // Both accessors reach the same pool: this one wraps the shared pointer in the type whose
  // connections sql_common accepts, native_pool gives direct access to SQLite calls.
  sql::SqlPool pool() { return sql::SqlPool(pool_); }
  sql::SqlitePool& native_pool() { return *pool_; }

  // A job as the enqueue would store it.
  static Job make_job(std::string queue = "default", std::string task = "task",
                      std::optional<std::string> ns = std::nullopt) {
    // scheduled_at equals created_at, so the job is due from the moment it exists. Fields not set
    // here keep the defaults of Job.
    Job j;
    j.id = records::new_uuid_v7();
    j.queue = std::move(queue);
    j.task_name = std::move(task);
    j.payload = Bytes{1, 2, 3};
    j.created_at = 1000;
    j.scheduled_at = 1000;
    j.max_retries = 3;
    j.timeout_ms = 300000;
    j.ns = std::move(ns);
    return j;
  }

  // Stores the job and one dependency row per id it waits for.
  Job insert(Job job, const std::vector<std::string>& waits_for = {}) {
    // Keeps the flag in step with the rows written below. A caller can also set it beforehand to
    // get a job marked as waiting without any dependency row.
    job.has_deps = job.has_deps || !waits_for.empty();
    auto conn = native_pool().get();
    EXPECT_TRUE(conn.ok());
    auto r = sql::Connection(**conn).execute(sql::insert_into_jobs(sql::Dialect::Sqlite, sql::job_insert_row(job)));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    for (const std::string& dep : waits_for) {
      auto d = sql::Connection(**conn).execute(sql::insert_into_job_dependencies(sql::Dialect::Sqlite, records::new_uuid_v7(),
                                                                         job.id, dep));
      EXPECT_TRUE(d.ok()) << d.error().to_string();
    }
    // Returns the job as stored, with has_deps possibly changed, so compare against this value and
    // not the argument.
    return job;
  }

  std::vector<Job> insert_many(int n, const std::string& queue, const std::string& task) {
    std::vector<Job> out;
    auto conn = native_pool().get();
    EXPECT_TRUE(conn.ok());
    // One transaction around the loop: n inserts cost one commit, and other connections see the
    // whole batch or nothing.
    EXPECT_TRUE((*conn)->execute("BEGIN").ok());
    for (int i = 0; i < n; ++i) {
      Job j = make_job(queue, task);
      EXPECT_TRUE(sql::Connection(**conn).execute(sql::insert_into_jobs(sql::Dialect::Sqlite, sql::job_insert_row(j))).ok());
      out.push_back(std::move(j));
    }
    EXPECT_TRUE((*conn)->execute("COMMIT").ok());
    return out;
  }

  // Gives nullopt when the jobs table has no such row. A failed query gives nullopt too, but is
  // also recorded as a test failure.
  std::optional<Job> live(const std::string& id) {
    auto conn = pool().checkout();
    auto r = sql_common::query_job(**conn, sql::select_jobs_rows_by_id(sql::Dialect::Sqlite, id), sql::JobRowList::Full);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::nullopt;
  }

  // The counterpart of live: a job that was moved on ending is found here and no longer there.
  std::optional<Job> archived(const std::string& id) {
    auto conn = pool().checkout();
    auto r = sql_common::query_archived_job(**conn, sql::select_archived_jobs_by_id(sql::Dialect::Sqlite, id));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::nullopt;
  }

  // The first column of the first row of plain SQL, as an integer.
  int64_t scalar(const std::string& sql_text) {
    // Declared before the statement, so the statement is destroyed first and the connection goes
    // back to the pool after it.
    auto conn = native_pool().get();
    auto st = (*conn)->prepare(sql_text);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    auto row = st->step();
    // Expects a row; COUNT without GROUP BY gives one even on an empty table.
    EXPECT_TRUE(row.ok() && *row);
    return st->read_i64(0);
  }

  void execute(const std::string& sql_text) {
    auto conn = native_pool().get();
    auto r = (*conn)->execute(sql_text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // These three count whole tables, whatever the queue, namespace or status, so a test must reckon
  // with every row it stored.
  int64_t live_count() { return scalar("SELECT COUNT(*) FROM jobs"); }
  int64_t archived_count() { return scalar("SELECT COUNT(*) FROM archived_jobs"); }
  int64_t dead_count() { return scalar("SELECT COUNT(*) FROM dead_letter"); }

  // Declared before pool_ so that the fixture lets go of the pool before the directory object is
  // destroyed.
  TempDir dir_;
  std::shared_ptr<sql::SqlitePool> pool_;
};

}  // namespace korvel::testing
