// What a completion runs to release the jobs waiting on the job it completes, on SQLite and
// PostgreSQL: no release statement when no job waits on it (the common case), and the release when
// one does, for a batch completion and for one job's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string_view>

#include "core/sql/connection.h"
#include "core/storage/storage.h"
#include "tests/cpp/sql_test_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// A statement that clears waiting jobs' has_deps flag.
bool is_release(std::string_view text) {
  return text.starts_with("UPDATE") && text.find("has_deps") != std::string_view::npos;
}

// The release statements run on SQLite connections opened while the count is kept.
std::atomic<int64_t> g_releases{0};

int count_releases(unsigned, void*, void* stmt, void*) {
  const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (text != nullptr && is_release(text)) ++g_releases;
  return 0;
}

int trace_releases(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_releases, nullptr);
  return SQLITE_OK;
}

class CompletionRelease : public testing::StorageBackendTest {
 protected:
  void SetUp() override {
    testing::StorageBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (dialect() == sql::Dialect::Sqlite) {
      ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_releases)), SQLITE_OK);
      traced_ = true;
    }
    // PostgreSQL: one connection, whose prepared statements count their runs.
    auto opened = dialect() == sql::Dialect::Sqlite ? storage::open_sqlite(sqlite_path(), false)
                                                    : storage::open_postgres(*testing::pg_test_url(), pg_schema(),
                                                                             testing::quick_pg_settings(1), false);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    observed_.emplace(std::move(opened).value());
  }

  void TearDown() override {
    observed_.reset();
    if (traced_) sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(trace_releases));
    testing::StorageBackendTest::TearDown();
  }

  // The release statements the observed handle has run so far.
  int64_t releases() {
    if (dialect() == sql::Dialect::Sqlite) return g_releases.load();
    const sql::SqlPool pool = std::get<PostgresBackend>(observed_->backend).sql();
    auto conn = pool.checkout();
    EXPECT_TRUE(conn.ok()) << conn.error().to_string();
    if (!conn.ok()) return -1;
    auto runs = sql::query_count(**conn, sql::Statement("SELECT COALESCE(sum(generic_plans + custom_plans), 0) "
                                                        "FROM pg_prepared_statements WHERE statement LIKE "
                                                        "'UPDATE%has\\_deps%'",
                                                        {}));
    EXPECT_TRUE(runs.ok()) << runs.error().to_string();
    return runs.ok() ? *runs : -1;
  }

  std::optional<Storage> observed_;
  bool traced_ = false;
};

TEST_P(CompletionRelease, ACompletionRunsTheReleaseOnlyWhenAJobWaitsOnIt) {
  struct Case {
    const char* name;
    bool batch;    // complete_job, else wake_dependents
    bool waiting;  // a job waits on the completed one
  };
  const Case cases[] = {
      {"batch, nothing waits", true, false},
      {"batch, a job waits", true, true},
      {"one job, nothing waits", false, false},
      {"one job, a job waits", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job parent = make_job("parents");
    parent.status = JobStatus::Running;
    parent.started_at = 1000;
    insert(parent);
    Job plain = make_job("parents");
    plain.status = JobStatus::Running;
    plain.started_at = 1000;
    insert(plain);
    std::optional<Job> child;
    if (c.waiting) child = insert(make_job("children"), {parent.id});

    const int64_t before = releases();
    if (c.batch) {
      Status done = complete_job(
          *observed_,
          {CompletedJob{parent.id, "task", std::nullopt, 0}, CompletedJob{plain.id, "task", std::nullopt, 0}},
          std::nullopt);
      ASSERT_TRUE(done.ok()) << done.error().to_string();
    } else {
      ASSERT_TRUE(wake_dependents(*observed_, parent.id, std::nullopt, std::nullopt, std::nullopt).ok());
      ASSERT_TRUE(wake_dependents(*observed_, plain.id, std::nullopt, std::nullopt, std::nullopt).ok());
    }
    const int64_t ran = releases() - before;
    EXPECT_EQ(archived(parent.id)->status, JobStatus::Complete);
    EXPECT_EQ(archived(plain.id)->status, JobStatus::Complete);
    if (c.waiting) {
      EXPECT_GE(ran, 1);
      EXPECT_FALSE(live(child->id)->has_deps);
    } else {
      EXPECT_EQ(ran, 0);
    }
  }
}

KORVEL_INSTANTIATE_BACKENDS(CompletionRelease);

}  // namespace
}  // namespace korvel::storage
