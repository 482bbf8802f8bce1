/*
 * Tests for opening a PostgreSQL pool on a named schema and for running migrations there, through
 * the public calls and against a real server. The first three tests need no database: they cover
 * schema names, pool size and identifier quoting. The rest use a fixture whose helpers query
 * through a pool checkout, so unqualified table names resolve in the schema that the pool was
 * opened with. Tests pass false for auto_migrate when they must see or prepare the schema before
 * migrate() runs, and true when they need it ready.
 */
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "core/migrations/postgres_bootstrap.h"
#include "core/migrations/runner.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::postgres {
namespace {

using migrations::MigrateReport;
using testing::PgSchemaTest;
using testing::quick_pg_settings;

// Keeps the order of the registry. Tests compare this list with names sorted as text, so a new
// migration's name must sort after the earlier ones, which the zero-padded number prefix gives.
std::vector<std::string> all_names() {
  std::vector<std::string> names;
  for (const auto& m : migrations::all()) names.emplace_back(m->name());
  return names;
}

TEST(PgBootstrapTest, BadSchemaNamesAreRefusedBeforeAnyConnection) {
  // Nothing listens on port 1: a name that got as far as connecting would fail with a pool error.
  const std::string url = "postgresql://korvel:pw@127.0.0.1:1/korvel";
  // Each text is compared whole, so the refused name must come back unchanged, quotes included.
  // The ï case shows that a letter outside ASCII does not count as alphanumeric.
  const std::pair<std::string, std::string> cases[] = {
      {"", "config error: Schema name cannot be empty"},
      {"bad-name",
       "config error: Invalid schema name 'bad-name': only alphanumeric characters and underscores are allowed"},
      {"has space",
       "config error: Invalid schema name 'has space': only alphanumeric characters and underscores are allowed"},
      {"naïve",
       "config error: Invalid schema name 'naïve': only alphanumeric characters and underscores are allowed"},
      {"x\";DROP SCHEMA public;--",
       "config error: Invalid schema name 'x\";DROP SCHEMA public;--': only alphanumeric characters and "
       "underscores are allowed"},
  };
  for (const auto& [schema, text] : cases) {
    auto storage = open_sql_pool(url, 10, schema, true);
    ASSERT_FALSE(storage.ok()) << schema;
    EXPECT_EQ(storage.error().kind(), ErrorKind::Config);
    EXPECT_EQ(storage.error().to_string(), text);
  }
  EXPECT_TRUE(check_schema_name("Queue_2024").ok());
}

TEST(PgBootstrapTest, PoolSizeZeroIsRefusedBeforeAnyConnection) {
  // In this overload the pool size is the second argument and the schema the third; the overload
  // that takes settings has the schema second.
  auto storage = open_sql_pool("postgresql://korvel:pw@127.0.0.1:1/korvel", 0, "korvel", true);
  ASSERT_FALSE(storage.ok());
  EXPECT_EQ(storage.error().to_string(), "config error: max_size must be positive");
}

TEST(PgBootstrapTest, QuoteIdentDoublesQuotes) {
  EXPECT_EQ(quote_ident("korvel"), "\"korvel\"");
  EXPECT_EQ(quote_ident(""), "\"\"");
  // The input is a""b: each of its two quotes is doubled, giving four, and one more pair encloses
  // the whole.
  EXPECT_EQ(quote_ident("a\"\"b"), "\"a\"\"\"\"b\"");
}

class PgMigrateTest : public PgSchemaTest {
 protected:
  // An empty schema argument selects the fixture's own schema_. The check is EXPECT because ASSERT
  // needs a function that returns void.
  PgStorage open(bool auto_migrate, std::string schema = {}) {
    auto s = open_sql_pool(url_, schema.empty() ? schema_ : schema, auto_migrate, quick_pg_settings());
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
  }
  // Returns an empty list when the query fails, after recording the failure, so a caller that
  // expects no rows still fails its test.
  std::vector<std::string> texts(const PgStorage& storage, const std::string& sql) {
    auto conn = pool_get(storage);
    EXPECT_TRUE(conn.ok());
    auto rows = (*conn)->query_texts(sql);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    return rows.ok() ? *rows : std::vector<std::string>{};
  }
  // An ASSERT here leaves only this helper; the calling test carries on with the failure recorded.
  void exec(const PgStorage& storage, const std::string& sql) {
    auto conn = pool_get(storage);
    ASSERT_TRUE(conn.ok());
    Status s = (*conn)->execute(sql);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
  // Rows come in ordinal position, so back() is the column added last. A table that does not exist
  // gives an empty list, not an error. The table name is pasted into the SQL as it is, so pass
  // plain literal names.
  std::vector<std::string> columns(const PgStorage& storage, const std::string& table) {
    return texts(storage, "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
                          "AND table_name = '" + table + "' ORDER BY ordinal_position");
  }
  std::vector<std::string> tables(const PgStorage& storage) {
    return texts(storage, "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                          "ORDER BY table_name");
  }
};

TEST_F(PgMigrateTest, FreshSchemaRecordsEveryMigrationOnceAndSecondRunAppliesNothing) {
  PgStorage storage = open(false);
  auto probe = is_migrated(storage);
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  EXPECT_FALSE(*probe) << "opening without auto_migrate creates nothing";
  // Looks in pg_namespace by name because current_schema() cannot name a schema that does not
  // exist.
  EXPECT_TRUE(texts(storage, "SELECT 1 FROM pg_namespace WHERE nspname = '" + schema_ + "'").empty());

  auto first = migrate(storage);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->applied, all_names());
  EXPECT_EQ(first->archived_jobs, 0u);
  // The same list as all_names() shows two things at once: no version is missing or recorded
  // twice, and the registry order agrees with the text order.
  EXPECT_EQ(texts(storage, "SELECT version FROM schema_migrations ORDER BY version"), all_names());
  EXPECT_TRUE(*is_migrated(storage));

  PgStorage reopened = open(true);
  auto second = migrate(reopened);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(second->applied.empty());
  // A later migration that appends a column to jobs has to change this expectation.
  EXPECT_EQ(columns(storage, "jobs").back(), "enqueued_by");
  EXPECT_EQ(columns(storage, "queue_state"),
            (std::vector<std::string>{"queue_name", "paused", "paused_at", "namespace"}));
}

TEST_F(PgMigrateTest, ReservedWordAndMixedCaseSchemaNamesWork) {
  // Select is a reserved word, a syntax error where a schema name stands unquoted; MixedCase_
  // would be folded to lower case. Both work only if every statement quotes the name.
  for (const std::string& name : std::vector<std::string>{"Select", "MixedCase_" + testing::random_suffix()}) {
    schema_ = name;  // dropped by the fixture
    PgStorage storage = open(true, name);
    EXPECT_TRUE(*is_migrated(storage)) << name;
    EXPECT_EQ(texts(storage, "SELECT current_schema()"), std::vector<std::string>{name});
    // schema_ holds one name at a time and the next round overwrites it, so each round drops its
    // own schema, over a connection outside the pool.
    auto conn = sql::PgConnection::connect(url_, std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("DROP SCHEMA " + quote_ident(name) + " CASCADE").ok());
  }
}

TEST_F(PgMigrateTest, AMigrationSilentPastTheAnswerWaitRunsToItsEnd) {
  // An index build on a large table answers only when it is done, here after the connection's
  // wait for an answer has passed.
  struct Silent : migrations::Migration {
    std::string_view name() const override { return "0001_silent"; }
    std::vector<migrations::MigrationStatement> up(sql::Dialect) const override {
      // Whole seconds, rounded down, plus one always exceed the wait in milliseconds: a wait of
      // 2500 would give 3 seconds.
      return {{"SELECT pg_sleep(" + std::to_string(sql::PgConnection::kLeastAnswerWait.count() / 1000 + 1) + ")"}};
    }
  };
  auto conn = sql::PgConnection::connect(url_, std::chrono::seconds(1));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  // This connection does not come from a pool on the test's schema, so the tracking table gets a
  // random name to keep runs apart.
  const std::string table = "korvel_silent_" + testing::random_suffix();
  migrations::MigrationList list;
  list.push_back(std::make_unique<Silent>());
  auto applied = migrations::run_postgres(*conn, table, list);
  // Dropped before the result is checked, so that a failed run leaves no table behind; IF EXISTS
  // covers a run that failed before creating it.
  EXPECT_TRUE(conn->execute("DROP TABLE IF EXISTS " + quote_ident(table)).ok());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(*applied, std::vector<std::string>{"0001_silent"});
  // Whatever the runner does to sit out a long statement, the connection must have its ordinary
  // wait again afterwards.
  EXPECT_EQ(conn->answer_wait(), sql::PgConnection::kLeastAnswerWait);
}

TEST_F(PgMigrateTest, EveryCheckoutPutsTheSchemaFirstOnTheSearchPath) {
  // One connection, so that the checkout in texts() gets the very session whose search path was
  // changed below.
  auto settings = quick_pg_settings(1);
  auto storage = open_sql_pool(url_, schema_, true, settings);
  ASSERT_TRUE(storage.ok()) << storage.error().to_string();
  {
    // The inner block hands the connection back before texts() asks the pool for it.
    auto conn = pool_get(*storage);
    ASSERT_TRUE(conn.ok());
    // A plain SET lasts for the whole session, so the change outlives this checkout and only a
    // reset at the next one can undo it.
    ASSERT_TRUE((*conn)->execute("SET search_path TO public").ok());
  }
  EXPECT_EQ(texts(*storage, "SELECT current_schema()"), std::vector<std::string>{schema_});
}

TEST_F(PgMigrateTest, TwoMigratorsOnSeparatePoolsBothSucceed) {
  PgStorage a = open(false);
  PgStorage b = open(false);
  // Holds both threads until each is running, so that the two migrate() calls overlap as far as
  // possible.
  std::latch start(2);
  // Placeholder errors: each thread writes only its own result, and the results are read after
  // both joins.
  Result<MigrateReport> ra = CoreError::other("not run");
  Result<MigrateReport> rb = CoreError::other("not run");
  std::thread ta([&] {
    start.arrive_and_wait();
    ra = migrate(a);
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    rb = migrate(b);
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.ok()) << ra.error().to_string();
  ASSERT_TRUE(rb.ok()) << rb.error().to_string();
  std::vector<std::string> both = ra->applied;
  // How the work is split between the two is left open; one may apply everything. A migration
  // applied twice would make the merged list too long, a skipped one too short.
  both.insert(both.end(), rb->applied.begin(), rb->applied.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, all_names()) << "every migration applied by exactly one of the two";
}

TEST_F(PgMigrateTest, OlderSchemaIsBroughtToTheSameColumns) {
  std::string fresh_schema = schema_ + "_fresh";
  PgStorage fresh = open(true, fresh_schema);

  PgStorage old = open(false);
  // Opening without auto_migrate does not create the schema, so the test does it before building
  // the old tables.
  exec(old, "CREATE SCHEMA " + quote_ident(schema_));
  exec(old,
       "CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default', task_name text NOT "
       "NULL, payload bytea NOT NULL, status integer NOT NULL DEFAULT 0, priority integer NOT NULL DEFAULT 0, "
       "created_at bigint NOT NULL, scheduled_at bigint NOT NULL, started_at bigint, completed_at bigint, "
       "retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3, result bytea, error text, "
       "timeout_ms bigint NOT NULL DEFAULT 300000, unique_key text, progress integer, metadata text)");
  exec(old,
       "CREATE TABLE workers (worker_id text NOT NULL PRIMARY KEY, last_heartbeat bigint NOT NULL, queues text NOT "
       "NULL DEFAULT 'default', status text NOT NULL DEFAULT 'active')");
  exec(old, "CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL, depends_on_job_id "
            "text NOT NULL)");
  exec(old, "INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at) VALUES ('a', 't', '\\x00', 1, 1), "
            "('b', 't', '\\x00', 1, 1)");
  // Values go by column position: job a depends on job b, which is what the has_deps check below
  // relies on.
  exec(old, "INSERT INTO job_dependencies VALUES ('d', 'a', 'b')");
  exec(old, "INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w', 1)");

  auto report = migrate(old);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The old tables have no recorded versions, so every migration runs, including those whose
  // tables are already there.
  EXPECT_EQ(report->applied, all_names());
  for (const std::string& table : tables(fresh)) {
    // Compares counts, not order: a column added to an old table lands at its end, wherever the
    // fresh table has it.
    EXPECT_EQ(columns(old, table).size(), columns(fresh, table).size()) << table;
  }
  // Existing rows must be filled in, not just given defaults: a has a dependency row and becomes
  // true, b is only depended on and stays false.
  EXPECT_EQ(texts(old, "SELECT id || ':' || cancel_requested || ':' || has_deps FROM jobs ORDER BY id"),
            (std::vector<std::string>{"a:0:true", "b:0:false"}));
  EXPECT_EQ(texts(old, "SELECT threads::text FROM workers"), std::vector<std::string>{"0"});

  // Forgets the first migration and a late one while those between stay recorded. Just these two
  // must run again, over a schema that already has their changes, so the runner cannot go by the
  // highest version alone.
  exec(old, "DELETE FROM schema_migrations WHERE version IN ('0001_initial', '0025_job_enqueued_by')");
  auto again = migrate(old);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->applied, (std::vector<std::string>{"0001_initial", "0025_job_enqueued_by"}));

  // The fresh schema has a name of its own, not the one in schema_, so the test drops it.
  auto conn = sql::PgConnection::connect(url_, std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->execute("DROP SCHEMA " + quote_ident(fresh_schema) + " CASCADE").ok());
}

TEST_F(PgMigrateTest, TuningSetsTheStorageParameters) {
  PgStorage storage = open(true);
  const std::string autovacuum =
      "autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_threshold=1000,autovacuum_analyze_scale_factor=0.02";
  // reloptions keeps its entries in a set order and the joined text is compared whole, so the
  // order here matters: for jobs, fillfactor comes before the autovacuum settings.
  const std::map<std::string, std::string> expected = {
      {"jobs", "fillfactor=85," + autovacuum}, {"workers", "fillfactor=70"},   {"archived_jobs", autovacuum},
      {"dead_letter", autovacuum},             {"task_logs", autovacuum},      {"task_metrics", autovacuum},
      {"job_errors", autovacuum},
  };
  for (const auto& [table, options] : expected) {
    EXPECT_EQ(texts(storage, "SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = '" + table +
                                 "'::regclass"),
              std::vector<std::string>{options})
        << table;
  }
}

TEST_F(PgMigrateTest, RunArchivesEveryFinishedJobAndLiveRowReplacesAnArchivedCopy) {
  PgStorage storage = open(true);
  // The schema is already migrated, so the next migrate() has only archiving to do. Statuses 2, 4
  // and 5 with a completion time move; status 3 stays, and so does unfinished, which has status 2
  // but a null completed_at.
  exec(storage,
       "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at, error) VALUES "
       "('done', 't', '\\x00', 2, 1, 1, 10, NULL), ('dead', 't', '\\x00', 4, 1, 1, 10, NULL), "
       "('cancelled', 't', '\\x00', 5, 1, 1, 10, 'new'), ('failed', 't', '\\x00', 3, 1, 1, 10, NULL), "
       "('unfinished', 't', '\\x00', 2, 1, 1, NULL, NULL)");
  // Shares its id with a live job but differs in status, completion time and error, so the final
  // check can tell which copy survived.
  exec(storage,
       "INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at, error) "
       "VALUES ('cancelled', 't', '\\x00', 1, 1, 1, 5, 'old')");
  auto report = migrate(storage);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // done, dead and cancelled: a job that replaces an archived copy counts as well.
  EXPECT_EQ(report->archived_jobs, 3u);
  EXPECT_EQ(texts(storage, "SELECT id FROM jobs ORDER BY id"), (std::vector<std::string>{"failed", "unfinished"}));
  // Joining text with a null gives null, so coalesce turns a missing error into an empty ending,
  // as in dead:4: with nothing after it.
  EXPECT_EQ(texts(storage, "SELECT id || ':' || status || ':' || coalesce(error, '') FROM archived_jobs ORDER BY id"),
            (std::vector<std::string>{"cancelled:5:new", "dead:4:", "done:2:"}));
}

}  // namespace
}  // namespace korvel::postgres
