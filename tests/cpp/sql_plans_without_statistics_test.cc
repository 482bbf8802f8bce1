// Plans of the statements that name rows by a list of ids, on a migrated SQLite database that the
// planner has no statistics for (a file just created, or a table that grew from empty since its
// last ANALYZE). Without statistics SQLite guesses that an equality on any index selects a handful
// of rows, so for a long id list it would rather walk an index of another column (every pending
// job of a status) than look each id up: these statements read their rows through the key the
// list names, at any list length.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/migrations/migration.h"
#include "core/migrations/runner.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/topics.h"

namespace korvel::sql {
namespace {

using S = JobStatus;

std::vector<std::string> ids(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("job-" + std::to_string(i));
  return out;
}

// SQLite's query plan of `s`, one detail text per line.
std::vector<std::string> plan(SqliteConnection& conn, const Statement& s) {
  std::vector<std::string> out;
  auto explain = conn.prepare("EXPLAIN QUERY PLAN " + std::string(s.text()));
  EXPECT_TRUE(explain.ok()) << explain.error().to_string();
  if (!explain.ok()) return out;
  EXPECT_TRUE(explain->bind_all(s.binds()).ok());
  while (true) {
    auto row = explain->step();
    EXPECT_TRUE(row.ok()) << row.error().to_string();
    if (!row.ok() || !*row) return out;
    out.push_back(explain->read_text(3));
  }
}

struct Case {
  std::string name;
  std::function<Result<Statement>(std::vector<std::string>)> render;
  std::string table;
  std::string key_search;  // the plan's search of `table` through the listed key
};

TEST(SqlitePlansWithoutStatistics, StatementsByIdListSearchTheListedKeyAtAnyLength) {
  auto conn = SqliteConnection::open(":memory:");
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto applied = migrations::run_sqlite(*conn, "schema_migrations", migrations::all());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  const auto d = Dialect::Sqlite;
  const std::string jobs_key = "USING INDEX sqlite_autoindex_jobs_1 (id=?)";
  const std::vector<Case> cases = {
      {"claim", [&](auto v) { return update_jobs_set_status_started_at_by_ids_returning(d, S::Running, 5, v, S::Pending); },
       "jobs", jobs_key},
      {"rows in a status", [&](auto v) { return select_jobs_rows_by_ids_status(d, v, S::Pending, std::nullopt); },
       "jobs", jobs_key},
      {"rows in a status and namespace", [&](auto v) { return select_jobs_rows_by_ids_status(d, v, S::Pending, "n"); },
       "jobs", jobs_key},
      {"summaries in a status and namespace",
       [&](auto v) { return select_jobs_summary_by_ids_status(d, v, S::Running, "n"); }, "jobs", jobs_key},
      {"rows locked in a status",
       [&](auto v) { return select_jobs_rows_by_ids_status_for_update(d, v, S::Running, std::nullopt); }, "jobs",
       jobs_key},
      {"claim fence", [&](auto v) { return select_jobs_execution_claims_fence_by_ids(d, v); }, "jobs", jobs_key},
      {"settle deadlines",
       [&](auto v) { return select_execution_claims_job_id_settle_deadline_ms_by_job_id_settle_deadline_ms_notnull(d, v); },
       "execution_claims", "USING INDEX sqlite_autoindex_execution_claims_1 (job_id=?)"},
  };
  for (const Case& c : cases) {
    for (size_t n : {1u, 64u, 400u}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(n) + " ids");
      auto s = c.render(ids(n));
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      const std::vector<std::string> lines = plan(*conn, *s);
      bool searched = false;
      for (const std::string& line : lines) {
        const bool reads_table = line.starts_with("SEARCH " + c.table + " ") || line.starts_with("SCAN " + c.table);
        if (!reads_table) continue;
        EXPECT_NE(line.find(c.key_search), std::string::npos) << line;
        searched = true;
      }
      EXPECT_TRUE(searched) << ::testing::PrintToString(lines);
    }
  }
}

// A read of chosen tasks takes each task's jobs in the claim order of its index, the id included:
// jobs of one priority and due time (a batch enqueued in one call) are not all read and sorted
// before the first is taken. Only the merge of the tasks' reads, at most `limit` rows each, is
// sorted. (A newest-first read goes against the index's direction in the due time and is sorted
// whatever the index ends with.)
TEST(SqlitePlansWithoutStatistics, AReadOfChosenTasksSortsNoJobsOfOneTask) {
  auto conn = SqliteConnection::open(":memory:");
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto applied = migrations::run_sqlite(*conn, "schema_migrations", migrations::all());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  auto s = select_jobs_claim_candidates(Dialect::Sqlite, "q", S::Pending, 1000, std::nullopt, false, 64,
                                        TaskFilter::only({"a", "b"}));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  const std::vector<std::string> lines = plan(*conn, *s);
  size_t searches = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("SEARCH jobs USING INDEX idx_jobs_task_status")) ++searches;
    EXPECT_EQ(line.find("RIGHT PART OF ORDER BY"), std::string::npos) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(searches, 2u) << ::testing::PrintToString(lines);
}

// Statistics taken while every job was pending (ANALYZE over an enqueued backlog) give the status
// index one value for the whole table: the planner would scan every job to find the few running
// ones. The reaper's look for timed-out jobs reads them through the status index all the same.
TEST(SqlitePlansWithStatistics, TimedOutRunningJobsAreSearchedThroughTheStatusIndexOverAPendingBacklog) {
  auto conn = SqliteConnection::open(":memory:");
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto applied = migrations::run_sqlite(*conn, "schema_migrations", migrations::all());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  ASSERT_TRUE(conn->execute("ANALYZE sqlite_schema").ok());
  ASSERT_TRUE(conn->execute("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES ('jobs', 'idx_jobs_status', '50000 50000'), "
                            "('jobs', 'sqlite_autoindex_jobs_1', '50000 1'), "
                            "('jobs', 'idx_jobs_namespace_status', '50000 50000 50000'); ANALYZE sqlite_schema")
                  .ok());
  // The same read without the index named: the statistics make it a scan of the table.
  const Statement unnamed("SELECT `jobs`.`id` FROM `jobs` WHERE `jobs`.`status` = ? AND `jobs`.`started_at` IS NOT NULL",
                          BindList{BindValue::i32(1)});
  EXPECT_EQ(plan(*conn, unnamed), std::vector<std::string>{"SCAN jobs"});
  for (const std::optional<std::string>& ns : {std::optional<std::string>(), std::optional<std::string>("n")}) {
    SCOPED_TRACE(ns.value_or("no namespace"));
    auto s = select_jobs_running_timed_out(Dialect::Sqlite, 1500, ns);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(plan(*conn, *s), std::vector<std::string>{"SEARCH jobs USING INDEX idx_jobs_status (status=?)"});
  }
}

}  // namespace
}  // namespace korvel::sql
