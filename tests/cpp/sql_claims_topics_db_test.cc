// Every claim, lock, step and topic statement runs on a migrated SQLite file and a migrated
// PostgreSQL schema: the texts name real columns and the binds have types the databases accept.
#include <gtest/gtest.h>

#include "core/migrations/postgres_bootstrap.h"
#include "core/storage/sqlite/migrate.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/topics.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

// Gathers the claim, lock, step and topic samples and runs them against real migrated databases,
// where a wrong column name or an unacceptable bind type shows up as an error. The SQLite test
// prepares, binds and runs each statement on one connection; the PostgreSQL test sends text and
// binds together. Samples are filtered by their dialect flags. A further SQLite test checks by row
// counts which rows the two cleanup deletes keep.
std::vector<StatementSample> all_samples() {
  std::vector<StatementSample> all = claims_locks_steps_samples();
  // The range-for keeps the returned temporary list alive for the whole loop, so its elements can
  // be moved out.
  for (StatementSample& s : topics_samples()) all.push_back(std::move(s));
  return all;
}

TEST(SqlClaimsTopicsDb, EverySampleRunsOnMigratedSqlite) {
  testing::TempDir dir;
  auto pool = open_sqlite_pool(dir.file("q.db"));
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  // The tables must exist before the first prepare, because SQLite resolves table and column names
  // at that point.
  auto migrated = sqlite::migrate(**pool);
  ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn.ok());
  for (const StatementSample& sample : all_samples()) {
    if (!sample.sqlite) continue;
    SCOPED_TRACE(sample.name);
    auto rendered = sample.render(Dialect::Sqlite);
    ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
    // One sample can render to several statements, which are run in their order.
    for (const Statement& s : *rendered) {
      auto stmt = (*conn)->prepare(s.text());
      ASSERT_TRUE(stmt.ok()) << stmt.error().to_string() << "\n" << s.text();
      // A bind failure stops the test, since running with unbound parameters would use NULL in
      // their place.
      ASSERT_TRUE(stmt->bind_all(s.binds()).ok());
      auto ran = stmt->run();
      EXPECT_TRUE(ran.ok()) << ran.error().to_string() << "\n" << s.text();
    }
  }
}

// Runs one statement on SQLite and returns its changed-row count.
int64_t run(SqliteConnection& conn, Result<Statement> s) {
  EXPECT_TRUE(s.ok());
  auto stmt = conn.prepare(s->text());
  EXPECT_TRUE(stmt.ok()) << stmt.error().to_string();
  EXPECT_TRUE(stmt->bind_all(s->binds()).ok());
  auto n = stmt->run();
  EXPECT_TRUE(n.ok()) << n.error().to_string();
  // A real count is not negative, so -1 also fails the caller's comparison with the expected
  // count.
  return n.ok() ? *n : -1;
}

TEST(SqlClaimsTopicsDb, SweepsSpareDurableSubscriptionsAndClaimsOfRunningJobs) {
  testing::TempDir dir;
  auto pool = open_sqlite_pool(dir.file("q.db"));
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(sqlite::migrate(**pool).ok());
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn.ok());
  SqliteConnection& c = **conn;

  // An owned durable subscription and an owned ephemeral one, both old, their owner gone.
  for (bool durable : {true, false}) {
    TopicSubscriptionRow sub;
    sub.topic = "t";
    sub.subscription_name = durable ? "durable" : "ephemeral";
    sub.task_name = "task";
    sub.queue = "q";
    sub.durable = durable;
    sub.owner_worker_id = "gone";
    ASSERT_EQ(run(c, upsert_topic_subscriptions(Dialect::Sqlite, sub)), 1);
  }
  // The empty list means that no worker is alive, and both rows predate the cutoff of 100, so the
  // durable flag is all that separates them. One deletion is expected.
  EXPECT_EQ(run(c, delete_from_topic_subscriptions_by_owner_worker_id_created_at(Dialect::Sqlite, {}, 100)), 1);
  // Finding the durable row still there proves that the sweep removed the ephemeral one.
  EXPECT_EQ(run(c, delete_from_topic_subscriptions_by_topic_subscription_name(Dialect::Sqlite, "t", "durable")), 1);

  // Two hour-old claims: one of a job still running, one of a job back to pending.
  for (auto [id, status] : {std::pair{"running", JobStatus::Running}, std::pair{"pending", JobStatus::Pending}}) {
    Job job;
    job.id = id;
    job.queue = "q";
    job.task_name = "task";
    job.status = status;
    ASSERT_EQ(run(c, insert_into_jobs(Dialect::Sqlite, {&job, std::nullopt})), 1);
    // Both claims are made at 10 without a settle deadline, so they differ only in the status of
    // their job.
    ASSERT_EQ(run(c, insert_into_execution_claims(Dialect::Sqlite, {id, "w", 10, 1})), 1);
  }
  // 10 is below the cutoff of 11 and a NULL deadline passes the deadline test, so just the NOT
  // EXISTS check on running jobs can spare a claim.
  EXPECT_EQ(run(c, delete_from_execution_claims_by_claimed_at_settle_deadline_ms(Dialect::Sqlite, 11, 5000)), 1);
  // These two deletes show which claim was spared: the running job's is still there to delete, the
  // pending job's is gone.
  EXPECT_EQ(run(c, delete_from_execution_claims_by_job_id(Dialect::Sqlite, "running")), 1);
  EXPECT_EQ(run(c, delete_from_execution_claims_by_job_id(Dialect::Sqlite, "pending")), 0);
}

class SqlClaimsTopicsPg : public testing::PgSchemaTest {};

TEST_F(SqlClaimsTopicsPg, EverySampleRunsOnMigratedPostgres) {
  // The fixture supplies the URL and a schema name for this test.
  auto storage = postgres::open_sql_pool(url_, schema_, true, testing::quick_pg_settings(1));
  ASSERT_TRUE(storage.ok()) << storage.error().to_string();
  auto conn = postgres::pool_get(*storage);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  for (const StatementSample& sample : all_samples()) {
    if (!sample.postgres) continue;
    SCOPED_TRACE(sample.name);
    auto rendered = sample.render(Dialect::Postgres);
    ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
    for (const Statement& s : *rendered) {
      // A failure is recorded without stopping, so one run lists every statement that PostgreSQL
      // rejects.
      auto ran = (*conn)->query(s.text(), s.binds());
      EXPECT_TRUE(ran.ok()) << ran.error().to_string() << "\n" << s.text();
    }
  }
}

}  // namespace
}  // namespace korvel::sql
