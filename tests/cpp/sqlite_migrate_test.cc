/*
 * Runs sqlite::migrate on files in different states and compares the outcome with fixed lists of
 * migration names, tables, columns and index texts. The helpers work on a pool and check out a
 * connection per call, so each assertion reads what the migration has committed. Earlier states
 * are made by hand, either by creating old tables or by deleting rows from schema_migrations after
 * a full run, and then migrated again. Besides the schema, the tests look at the rows: defaults,
 * backfills and the finished jobs a run moves to the archive. A new migration needs its name in
 * kAllNames and a new record count, and often new column lists or index totals.
 */
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "core/migrations/catalog.h"
#include "core/migrations/runner.h"
#include "core/storage/sqlite/migrate.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel {
namespace {

using migrations::MigrateReport;
using testing::TempDir;

// Compared with == both against the order of application and against ORDER BY version, so the
// order counts; the zero-padded numbers make text order and number order the same.
// 0004_postgres_tuning is recorded on SQLite too, so the list has no gaps.
const std::vector<std::string> kAllNames = {
    "0001_initial",
    "0002_scaling_indexes",
    "0003_retention_indexes",
    "0004_postgres_tuning",
    "0005_topic_messages",
    "0006_topics",
    "0007_topic_deliveries",
    "0008_observability_namespace",
    "0009_worker_sdk",
    "0010_debounce",
    "0011_dlq_shed",
    "0012_worker_registry_fingerprint",
    "0013_job_steps",
    "0014_dead_letter_origin",
    "0015_dead_letter_job_metadata",
    "0016_claim_epoch",
    "0017_unique_key_namespace",
    "0018_periodic_task_namespace",
    "0019_claim_settle_deadline",
    "0020_queue_state_namespace",
    "0021_worker_namespace",
    "0022_audit_log",
    "0023_jobs_namespace_status",
    "0024_namespace_row_trim",
    "0025_job_enqueued_by",
    "0026_audit_principal_kind",
    "0027_audit_access",
    "0028_jobs_task_claim",
    "0029_jobs_ready_claims",
    "0030_jobs_task_index_without_id",
    "0031_topic_heads",
    "0032_jobs_task_index_with_id",
};

// Opens without migrating, so a test decides what the file holds before the first run.
std::shared_ptr<sql::SqlitePool> open_pool(const std::string& path) {
  auto pool = sql::open_sqlite_pool(path);
  EXPECT_TRUE(pool.ok()) << pool.error().to_string();
  return std::move(pool).value();
}

// A failed query is recorded and gives an empty vector, so the caller's comparison still runs and
// reports its own difference.
std::vector<std::string> texts(sql::SqlitePool& pool, const std::string& query) {
  auto conn = pool.get();
  EXPECT_TRUE(conn.ok());
  auto rows = (*conn)->query_texts(query);
  EXPECT_TRUE(rows.ok()) << rows.error().to_string();
  return rows.ok() ? *rows : std::vector<std::string>{};
}

// cid is the position of a column in its table, so the expected lists check order as well as
// names.
std::vector<std::string> columns_of(sql::SqlitePool& pool, const std::string& table) {
  return texts(pool, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

void exec(sql::SqlitePool& pool, const std::string& sql) {
  auto conn = pool.get();
  ASSERT_TRUE(conn.ok());
  Status s = (*conn)->execute(sql);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
}

// Has no name filter: a sqlite_sequence table, which SQLite adds for AUTOINCREMENT columns, would
// show up here as well.
std::vector<std::string> all_tables(sql::SqlitePool& pool) {
  return texts(pool, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

TEST(SqliteMigrateTest, FreshDatabaseRecordsEveryMigrationOnceAndSecondRunAppliesNothing) {
  TempDir dir;
  auto pool = open_pool(dir.file("q.db"));
  // Asking must not write anything: the empty table list below shows that neither opening nor
  // probing creates the record table.
  auto probe = sqlite::is_migrated(*pool);
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(*probe);
  EXPECT_TRUE(all_tables(*pool).empty()) << "opening creates nothing";

  auto first = sqlite::migrate(*pool);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->applied, kAllNames);
  EXPECT_TRUE(first->workflow_applied.empty());
  EXPECT_EQ(first->archived_jobs, 0u);
  EXPECT_FALSE(first->schemaless);
  EXPECT_EQ(texts(*pool, "SELECT version FROM schema_migrations ORDER BY version"), kAllNames);
  EXPECT_TRUE(*sqlite::is_migrated(*pool));

  // The same pool again: with the records in place nothing is applied, and the count stays at the
  // 32 names of kAllNames.
  auto second = sqlite::migrate(*pool);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(second->applied.empty());
  EXPECT_EQ(texts(*pool, "SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"32"});
}

TEST(SqliteMigrateTest, TablesEndWithTheirFullColumnLists) {
  TempDir dir;
  auto pool = open_pool(dir.file("q.db"));
  ASSERT_TRUE(sqlite::migrate(*pool).ok());
  // Columns added by later migrations stand at the end of a table, in the order they were added,
  // for example enqueued_by in jobs. archived_jobs has 24 columns against 28 in jobs: it lacks
  // has_deps, topic, subscription_name and debounce_key.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"jobs",
       {"id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "started_at",
        "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms", "unique_key", "progress",
        "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "has_deps", "namespace", "topic",
        "subscription_name", "debounce_key", "enqueued_by"}},
      {"dead_letter",
       {"id", "original_job_id", "queue", "task_name", "payload", "error", "retry_count", "failed_at", "metadata",
        "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms", "namespace", "dlq_retry_count", "topic",
        "subscription_name", "shed", "origin_job_id", "job_metadata", "enqueued_by"}},
      {"archived_jobs",
       {"id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "started_at",
        "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms", "unique_key", "progress",
        "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "enqueued_by"}},
      {"workers",
       {"worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
        "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint", "namespace"}},
      {"periodic_tasks",
       {"name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone",
        "namespace"}},
      {"queue_state", {"queue_name", "paused", "paused_at", "namespace"}},
      {"execution_claims", {"job_id", "worker_id", "claimed_at", "epoch", "settle_deadline_ms"}},
      {"topic_subscriptions",
       {"topic", "subscription_name", "task_name", "queue", "active", "durable", "owner_worker_id", "created_at",
        "priority", "max_retries", "timeout_ms", "mode", "cursor"}},
      {"audit_log",
       {"id", "namespace", "at_ms", "token_id", "principal", "operation", "target_kind", "target", "outcome",
        "principal_kind", "access"}},
  };
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns_of(*pool, table), cols) << table;
  // Compares the complete list, so an extra table fails the test just as a missing one does.
  EXPECT_EQ(all_tables(*pool),
            (std::vector<std::string>{"archived_jobs", "audit_log", "circuit_breakers", "dashboard_settings",
                                      "dead_letter", "distributed_locks", "execution_claims", "job_dependencies",
                                      "job_errors", "job_steps", "jobs", "periodic_tasks", "queue_state",
                                      "rate_limits", "replay_history", "schema_migrations", "task_logs",
                                      "task_metrics", "topic_deliveries", "topic_messages", "topic_subscriptions",
                                      "topics", "workers"}));
}

// A database an older version left: tables of the initial migration without later columns, with
// rows in them, and no record table.
TEST(SqliteMigrateTest, OlderDatabaseIsBroughtToTheSameColumnsAndRowsReadTheDefaults) {
  TempDir dir;
  // Serves as the reference: after its own migration the old file is measured against this one.
  auto fresh = open_pool(dir.file("fresh.db"));
  ASSERT_TRUE(sqlite::migrate(*fresh).ok());

  auto old = open_pool(dir.file("old.db"));
  // Tables of ours in a file without the record table are refused as another application's.
  exec(*old, "CREATE TABLE schema_migrations (version text NOT NULL PRIMARY KEY, applied_at integer NOT NULL)");
  // Has no notes, cancel_requested, has_deps or namespace among others; the migrations must keep
  // this table with its rows and add what is missing.
  exec(*old,
       "CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default', task_name text NOT "
       "NULL, payload blob NOT NULL, status integer NOT NULL DEFAULT 0, priority integer NOT NULL DEFAULT 0, "
       "created_at integer NOT NULL, scheduled_at integer NOT NULL, started_at integer, completed_at integer, "
       "retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3, result blob, error text, "
       "timeout_ms integer NOT NULL DEFAULT 300000, unique_key text, progress integer, metadata text)");
  exec(*old,
       "CREATE TABLE workers (worker_id text NOT NULL PRIMARY KEY, last_heartbeat integer NOT NULL, queues text NOT "
       "NULL DEFAULT 'default', status text NOT NULL DEFAULT 'active')");
  exec(*old,
       "CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL, queue text NOT NULL, "
       "task_name text NOT NULL, payload blob NOT NULL, error text, retry_count integer NOT NULL, failed_at integer "
       "NOT NULL, metadata text)");
  exec(*old, "CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL, depends_on_job_id "
             "text NOT NULL)");
  // A table that is not part of the current schema; the migration has to drop it, as checked
  // below.
  exec(*old, "CREATE TABLE job_payloads (job_id text PRIMARY KEY, payload blob)");
  // Jobs a and b have status 0, pending, and c has status 1, running; the dependency rows then
  // make both a and c depend on b.
  exec(*old,
       "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at) VALUES "
       "('a', 't', x'00', 0, 1, 1), ('b', 't', x'00', 0, 1, 1), ('c', 't', x'00', 1, 1, 1)");
  exec(*old, "INSERT INTO job_dependencies VALUES ('d1', 'a', 'b'), ('d2', 'c', 'b')");
  exec(*old, "INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w1', 5)");
  // Two errors with different prefixes: the one starting with codel: must end with shed 1, the
  // other with 0, so the flag is filled from the error text.
  exec(*old,
       "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at) "
       "VALUES ('x', 'a', 'default', 't', x'00', 'codel: overloaded', 0, 1), "
       "('y', 'a', 'default', 't', x'00', 'rate-limit: no', 0, 1)");

  auto report = sqlite::migrate(*old);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The record table was there but empty, so the full list is applied even though some of the
  // tables already existed.
  EXPECT_EQ(report->applied, kAllNames);

  // Compares the number of columns and not their order, because an old table may get its added
  // columns in another sequence.
  for (const std::string& table : all_tables(*fresh)) {
    EXPECT_EQ(columns_of(*old, table).size(), columns_of(*fresh, table).size()) << table;
  }
  EXPECT_EQ(texts(*old, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'job_payloads'"),
            std::vector<std::string>{"0"});
  // Existing rows read the defaults of the added columns; the backfill marks pending jobs with
  // dependency rows, and leaves running jobs alone.
  EXPECT_EQ(texts(*old, "SELECT id || ':' || cancel_requested || ':' || coalesce(notes, 'null') || ':' || has_deps "
                        "FROM jobs ORDER BY id"),
            (std::vector<std::string>{"a:0:null:1", "b:0:null:0", "c:0:null:0"}));
  EXPECT_EQ(texts(*old, "SELECT threads || ':' || queues || ':' || status || ':' || coalesce(hostname, 'null') "
                        "FROM workers"),
            std::vector<std::string>{"0:default:active:null"});
  EXPECT_EQ(texts(*old, "SELECT id || ':' || dlq_retry_count || ':' || shed FROM dead_letter ORDER BY id"),
            (std::vector<std::string>{"x:0:1", "y:0:0"}));
}

TEST(SqliteMigrateTest, MigrationsWhoseRecordRowsWentMissingAreAppliedAgain) {
  TempDir dir;
  auto pool = open_pool(dir.file("q.db"));
  ASSERT_TRUE(sqlite::migrate(*pool).ok());
  // Removes the records but leaves the schema in its final form, so these migrations run again
  // over tables, indexes and columns that already exist and must cope with that.
  exec(*pool, "DELETE FROM schema_migrations WHERE version IN ('0001_initial', '0017_unique_key_namespace', "
              "'0025_job_enqueued_by')");
  auto report = sqlite::migrate(*pool);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // Applies just the missing names, in order, and not everything that follows the first gap.
  EXPECT_EQ(report->applied,
            (std::vector<std::string>{"0001_initial", "0017_unique_key_namespace", "0025_job_enqueued_by"}));
  EXPECT_EQ(columns_of(*pool, "jobs").back(), "enqueued_by");
}

// The claims read only jobs that wait on nothing: a database of the versions before keeps has_deps
// set on every pending job with dependency rows, and the migration that brings that in clears it for
// each job whose dependencies are all Complete or gone from both tables, whatever its status.
TEST(SqliteMigrateTest, JobsWhoseDependenciesAreMetStopWaiting) {
  TempDir dir;
  auto pool = open_pool(dir.file("q.db"));
  ASSERT_TRUE(sqlite::migrate(*pool).ok());
  // Taking away this one record makes the migration run again, this time over the rows inserted
  // below.
  exec(*pool, "DELETE FROM schema_migrations WHERE version = '0029_jobs_ready_claims'");
  // Status 0 is pending and 1 is running. The jobs other than p start with has_deps 1, as an older
  // version would have left them.
  exec(*pool,
       "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, has_deps) VALUES "
       "('p', 't', x'00', 0, 1, 1, 0), ('met', 't', x'00', 0, 1, 1, 1), ('live', 't', x'00', 0, 1, 1, 1), "
       "('dead', 't', x'00', 0, 1, 1, 1), ('gone', 't', x'00', 0, 1, 1, 1), ('running', 't', x'00', 1, 1, 1, 1)");
  // Status 2 is Complete and 3 is a failure; just the first counts as a met dependency.
  exec(*pool,
       "INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at) VALUES "
       "('done', 't', x'00', 2, 1, 1), ('failed', 't', x'00', 3, 1, 1)");
  // By rows: met waits on done and is cleared; live also waits on p, which is pending, and stays
  // set; dead waits on failed and stays set; gone names a job in neither table and is cleared;
  // running is cleared in spite of its status.
  exec(*pool,
       "INSERT INTO job_dependencies VALUES ('d1', 'met', 'done'), ('d2', 'live', 'done'), ('d3', 'live', 'p'), "
       "('d4', 'dead', 'failed'), ('d5', 'gone', 'nowhere'), ('d6', 'running', 'done')");
  auto report = sqlite::migrate(*pool);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->applied, std::vector<std::string>{"0029_jobs_ready_claims"});
  EXPECT_EQ(texts(*pool, "SELECT id || ':' || has_deps FROM jobs ORDER BY id"),
            (std::vector<std::string>{"dead:1", "gone:0", "live:1", "met:0", "p:0", "running:0"}));
}

TEST(SqliteMigrateTest, TwoMigratorsOnSeparateConnectionsBothSucceed) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  // Two pools on one path, so the migrators meet at the database lock and not inside a shared
  // pool.
  auto a = open_pool(path);
  auto b = open_pool(path);
  // Releases both threads together, so that the runs overlap instead of one finishing before the
  // other starts.
  std::latch start(2);
  // Starts as an error, so a thread that stored no result would fail the check below. Each thread
  // writes its own variable, and both are read after the joins.
  Result<MigrateReport> ra = CoreError::other("not run");
  Result<MigrateReport> rb = CoreError::other("not run");
  std::thread ta([&] {
    start.arrive_and_wait();
    ra = sqlite::migrate(*a);
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    rb = sqlite::migrate(*b);
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.ok()) << ra.error().to_string();
  ASSERT_TRUE(rb.ok()) << rb.error().to_string();
  std::vector<std::string> both = ra->applied;
  both.insert(both.end(), rb->applied.begin(), rb->applied.end());
  // How the work is split differs from run to run, so the two lists are joined and sorted. A
  // migration applied twice would appear twice and make the result longer than kAllNames.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, kAllNames) << "every migration applied by exactly one of the two";
  EXPECT_EQ(texts(*a, "SELECT version FROM schema_migrations ORDER BY version"), kAllNames);
}

TEST(SqliteMigrateTest, RunArchivesEveryFinishedJobAndLiveRowReplacesAnArchivedCopy) {
  TempDir dir;
  auto pool = open_pool(dir.file("q.db"));
  ASSERT_TRUE(sqlite::migrate(*pool).ok());
  // Jobs with status 2, 4 or 5 and a completion time are due to move. failed has status 3 and
  // stays, and unfinished stays because it has status 2 but no completed_at.
  exec(*pool,
       "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at, error) VALUES "
       "('done', 't', x'00', 2, 1, 1, 10, NULL), ('dead', 't', x'00', 4, 1, 1, 10, NULL), "
       "('cancelled', 't', x'00', 5, 1, 1, 10, 'new'), ('failed', 't', x'00', 3, 1, 1, 10, NULL), "
       "('unfinished', 't', x'00', 2, 1, 1, NULL, NULL), ('pending', 't', x'00', 0, 1, 1, NULL, NULL)");
  // An archived copy with the same id as a live job, differing in status and error, so the test
  // can tell which one survives.
  exec(*pool,
       "INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at, error) "
       "VALUES ('cancelled', 't', x'00', 1, 1, 1, 5, 'old')");
  // No migration is pending, yet the run still archives: moving finished jobs is part of each
  // call, not of a migration.
  auto report = sqlite::migrate(*pool);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->applied.empty());
  // Counts done, dead and cancelled; the last counts as moved although it replaced an existing
  // row.
  EXPECT_EQ(report->archived_jobs, 3u);
  EXPECT_EQ(texts(*pool, "SELECT id FROM jobs ORDER BY id"),
            (std::vector<std::string>{"failed", "pending", "unfinished"}));
  // cancelled reads 5 and new, from the live row, where the older copy had 1 and old.
  EXPECT_EQ(texts(*pool, "SELECT id || ':' || status || ':' || coalesce(error, '') FROM archived_jobs ORDER BY id"),
            (std::vector<std::string>{"cancelled:5:new", "dead:4:", "done:2:"}));
  auto again = sqlite::migrate(*pool);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->archived_jobs, 0u);
}

TEST(SqliteMigrateTest, IdentitiesAreScopedToTheNamespace) {
  TempDir dir;
  auto pool = open_pool(dir.file("q.db"));
  ASSERT_TRUE(sqlite::migrate(*pool).ok());
  // One connection serves all the steps, and their order matters: a step is accepted or refused
  // because of the rows left by those before it.
  auto conn = pool->get();
  ASSERT_TRUE(conn.ok());
  struct Step {
    const char* sql;
    bool ok;
  };
  // A missing namespace is one identity, so the second plain 'q' is refused, although a plain
  // SQLite unique index treats NULLs as different from each other. The empty string counts as
  // another namespace than NULL, so that row is accepted.
  const Step steps[] = {
      {"INSERT INTO queue_state (queue_name) VALUES ('q')", true},
      {"INSERT INTO queue_state (queue_name) VALUES ('q')", false},
      {"INSERT INTO queue_state (queue_name, namespace) VALUES ('q', '')", true},
      {"INSERT INTO queue_state (queue_name, namespace) VALUES ('q', 'a')", true},
      {"INSERT INTO queue_state (queue_name, namespace) VALUES ('q', 'a')", false},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, unique_key) VALUES "
       "('j1', 't', x'00', 1, 1, 'k')",
       true},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, unique_key) VALUES "
       "('j2', 't', x'00', 1, 1, 'k')",
       false},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, unique_key, namespace) VALUES "
       "('j3', 't', x'00', 1, 1, 'k', 'a')",
       true},
      {"UPDATE jobs SET status = 2 WHERE id = 'j1'", true},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, unique_key) VALUES "
       "('j4', 't', x'00', 1, 1, 'k')",
       true},
      {"INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('p', 't', '* * * * *', 1)", true},
      {"INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('p', 't', '* * * * *', 1)", false},
  };
  // The unique key 'k' shows the same scoping, with one addition: once j1 has status 2 it no
  // longer holds the key, so j4 is accepted while the row of j1 is still in the table.
  for (const Step& s : steps) {
    Status r = (*conn)->execute(s.sql);
    EXPECT_EQ(r.ok(), s.ok) << s.sql;
    // Looks at the kind as well, so that a mistake in the SQL, such as a missing column, does not
    // pass for the expected refusal.
    if (!s.ok && !r.ok()) {
      EXPECT_TRUE(r.error().is_db_error(DbErrorKind::UniqueViolation)) << s.sql;
    }
  }
}

// Removes the first occurrence and returns other texts unchanged, giving the form in which SQLite
// stores the statement.
std::string without_if_not_exists(std::string sql) {
  const std::string ine = "IF NOT EXISTS ";
  if (auto pos = sql.find(ine); pos != std::string::npos) sql.erase(pos, ine.size());
  return sql;
}

// SQLite keeps the statement texts in its schema table, without IF NOT EXISTS, and appends the
// definitions of added columns to a table's text; a renamed table's text carries its new name; a
// dropped index leaves it (until created again).
TEST(SqliteMigrateTest, SchemaTableHoldsTheStatementTexts) {
  TempDir dir;
  auto pool = open_pool(dir.file("q.db"));
  ASSERT_TRUE(sqlite::migrate(*pool).ok());

  // Built by replaying the statements in migration order: creating an index sets its text,
  // dropping it removes the entry, and creating it again stores the newer text. What remains
  // should be the indexes of the finished file.
  std::map<std::string, std::string> last_index_text;
  for (const auto& m : migrations::all()) {
    for (const auto& st : m->up(sql::Dialect::Sqlite)) {
      const std::string drop = "DROP INDEX IF EXISTS \"";
      // rfind with position 0 can match at the start alone, so this asks whether the statement
      // begins with the prefix.
      if (st.sql.rfind(drop, 0) == 0) {
        // The prefix includes the opening quote and the last -1 cuts the closing one. For DROP
        // INDEX IF EXISTS "i" the prefix has 22 characters of 24, which leaves one: i.
        last_index_text.erase(st.sql.substr(drop.size(), st.sql.size() - drop.size() - 1));
        continue;
      }
      if (st.sql.rfind("CREATE INDEX", 0) != 0 && st.sql.rfind("CREATE UNIQUE INDEX", 0) != 0) continue;
      // Must come before the name is cut out; otherwise the word after INDEX would be IF.
      std::string rest = without_if_not_exists(st.sql);
      // 6 is the length of "INDEX " with its space; the name runs from there to the next space and
      // may be quoted.
      size_t name_begin = rest.find("INDEX ") + 6;
      std::string name = rest.substr(name_begin, rest.find(' ', name_begin) - name_begin);
      if (name.front() == '"') name = name.substr(1, name.size() - 2);
      last_index_text[name] = rest;
    }
  }
  EXPECT_EQ(last_index_text.size(), 51u);
  // Leaves out the indexes SQLite makes itself for primary keys, whose sql is NULL. Since the
  // totals agree and each expected name is found below, the file has no index beyond the expected
  // ones.
  EXPECT_EQ(texts(*pool, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            std::vector<std::string>{"51"});
  for (const auto& [name, sql] : last_index_text) {
    EXPECT_EQ(texts(*pool, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'"),
              std::vector<std::string>{sql})
        << name;
  }

  // The texts are compared character by character, so spacing counts. In execution_claims the two
  // added columns follow the space that stood before the closing bracket, giving "NOT NULL , ";
  // queue_state has namespace inside its own text, in the style of its other columns.
  const std::map<std::string, std::string> tables = {
      {"job_dependencies",
       "CREATE TABLE \"job_dependencies\" ( \"id\" text NOT NULL PRIMARY KEY, \"job_id\" text NOT NULL, "
       "\"depends_on_job_id\" text NOT NULL )"},
      {"execution_claims",
       "CREATE TABLE \"execution_claims\" ( \"job_id\" text NOT NULL PRIMARY KEY, \"worker_id\" text NOT NULL, "
       "\"claimed_at\" integer NOT NULL , \"epoch\" integer, \"settle_deadline_ms\" integer)"},
      {"queue_state",
       "CREATE TABLE \"queue_state\" ( \"queue_name\" text NOT NULL, \"paused\" boolean NOT NULL DEFAULT FALSE, "
       "\"paused_at\" integer, \"namespace\" text )"},
      {"topic_deliveries",
       "CREATE TABLE \"topic_deliveries\" ( \"topic\" text NOT NULL, \"subscription_name\" text NOT NULL, "
       "\"message_id\" text NOT NULL, \"acked\" boolean NOT NULL DEFAULT FALSE, \"attempts\" integer NOT NULL "
       "DEFAULT 0, \"lease_expires_at\" integer NOT NULL DEFAULT 0, \"delivered_at\" integer NOT NULL DEFAULT 0, "
       "PRIMARY KEY (\"topic\", \"subscription_name\", \"message_id\") )"},
  };
  for (const auto& [name, sql] : tables) {
    EXPECT_EQ(texts(*pool, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'"),
              std::vector<std::string>{sql})
        << name;
  }
}

}  // namespace
}  // namespace korvel
