/*
 * Pins the schema migrations: their names and order, how many statements each yields per dialect,
 * the SQL text and which errors a statement may ignore. all() returns the list, up() builds a
 * migration's statements for one dialect, and find() picks a migration by name for the table of
 * expected texts. Texts are compared character by character, so an edit to a pinned statement
 * fails here even if it changes only spacing. The first migration is checked apart, mainly by
 * position, since it has 81 statements in each dialect.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

constexpr sql::Dialect kPg = sql::Dialect::Postgres;
constexpr sql::Dialect kLite = sql::Dialect::Sqlite;
constexpr Tolerance S = Tolerance::Strict;
// Marks a statement that may fail because its column is already there. SQLite has no ADD COLUMN IF
// NOT EXISTS, so on that dialect this is what makes adding a column repeatable. For example, 0001
// already indexes jobs.unique_key, so the ADD COLUMN for it in 0017 meets an existing column.
constexpr Tolerance D = Tolerance::DuplicateColumnOk;

// Scans the list for the name. The result refers to an object reached through the list, so callers
// keep the list in a local variable for as long as they use the reference.
const Migration& find(const MigrationList& list, std::string_view name) {
  for (const auto& m : list) {
    if (m->name() == name) return *m;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so some reference must
  // still be returned. The first migration fills that role, and mismatches reported after this
  // message may just follow from it. The list must not be empty.
  ADD_FAILURE() << "no migration " << name;
  return *list.front();
}

TEST(MigrationRegistryTest, ThirtyTwoMigrationsInAscendingOrderWithTheirStatementCounts) {
  // Each entry gives the name, then the statement count for SQLite and the one for Postgres. The
  // counts agree except where a migration acts on Postgres alone: 0004 has 0 and 8, and 0031 has 0
  // and 1. Such a migration is still listed for SQLite, with no statements to run. A new migration
  // needs an entry at the end.
  const std::vector<std::pair<std::string, std::pair<size_t, size_t>>> expected = {
      {"0001_initial", {81, 81}},
      {"0002_scaling_indexes", {2, 2}},
      {"0003_retention_indexes", {4, 4}},
      {"0004_postgres_tuning", {0, 8}},
      {"0005_topic_messages", {5, 5}},
      {"0006_topics", {1, 1}},
      {"0007_topic_deliveries", {2, 2}},
      {"0008_observability_namespace", {4, 4}},
      {"0009_worker_sdk", {2, 2}},
      {"0010_debounce", {2, 2}},
      {"0011_dlq_shed", {3, 3}},
      {"0012_worker_registry_fingerprint", {1, 1}},
      {"0013_job_steps", {4, 4}},
      {"0014_dead_letter_origin", {1, 1}},
      {"0015_dead_letter_job_metadata", {1, 1}},
      {"0016_claim_epoch", {1, 1}},
      {"0017_unique_key_namespace", {3, 3}},
      {"0018_periodic_task_namespace", {5, 5}},
      {"0019_claim_settle_deadline", {1, 1}},
      {"0020_queue_state_namespace", {5, 5}},
      {"0021_worker_namespace", {1, 1}},
      {"0022_audit_log", {4, 4}},
      {"0023_jobs_namespace_status", {1, 1}},
      {"0024_namespace_row_trim", {2, 2}},
      {"0025_job_enqueued_by", {3, 3}},
      {"0026_audit_principal_kind", {1, 1}},
      {"0027_audit_access", {2, 2}},
      {"0028_jobs_task_claim", {1, 1}},
      {"0029_jobs_ready_claims", {6, 6}},
      {"0030_jobs_task_index_without_id", {2, 2}},
      {"0031_topic_heads", {0, 1}},
      {"0032_jobs_task_index_with_id", {2, 2}},
  };
  MigrationList list = all();
  // ASSERT instead of EXPECT, because the loop uses positions of list to index expected and would
  // read past its end if list were longer.
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->name(), expected[i].first);
    if (i > 0) {
      // Strictly less also rules out duplicate names. The comparison is on text and matches
      // numeric order because the numbers are padded to four digits: "0009" is below "0010",
      // whereas "9" would be above "10".
      EXPECT_LT(list[i - 1]->name(), list[i]->name());
    }
    EXPECT_EQ(list[i]->up(kLite).size(), expected[i].second.first) << expected[i].first;
    EXPECT_EQ(list[i]->up(kPg).size(), expected[i].second.second) << expected[i].first;
    // Two separate calls are compared, so a statement that depended on state left by an earlier
    // call would show up.
    EXPECT_EQ(list[i]->up(kLite), list[i]->up(kLite)) << "stable across calls";
  }
}

// The statements of every migration after the first, in both dialects ("" = same as SQLite).
TEST(MigrationRegistryTest, StatementTextsOfLaterMigrations) {
  // One row pins one statement in both dialects, found by migration name and zero-based position.
  // There is a single tolerance because both dialects must carry the same one, even where the
  // Postgres text has its own IF NOT EXISTS.
  struct Row {
    const char* migration;
    // Positions matter because later statements build on earlier ones. An index that changes is
    // dropped first, as in 0017, 0029, 0030 and 0032, since CREATE INDEX IF NOT EXISTS would keep
    // the existing definition under the same name. A table rebuild such as 0018 creates the new
    // table, copies the rows, drops the old table, renames the new one and indexes it last: the
    // rename needs the name to be free, and the index refers to the final name.
    size_t step;
    // The ADD COLUMN rows tolerate a duplicate column and the others are strict. Strictness
    // matters most for the copies in 0018 and 0020: if a failed copy were ignored, the DROP TABLE
    // after it would discard the rows.
    Tolerance tolerance;
    // Null where SQLite has no statement at this position. 0004 sets Postgres storage and
    // autovacuum options, and 0031 creates a table for Postgres alone.
    const char* sqlite;
    // Empty where Postgres shares the SQLite text. Types differ: blob becomes bytea, boolean
    // becomes bool, and integer becomes bigint for columns such as created_at, because a Postgres
    // integer ends at 2147483647 and a time in milliseconds, around 1700000000000, does not fit.
    // In 0011 a backslash keeps the underscore of rate_limit from acting as a LIKE wildcard;
    // Postgres doubles it because E'' strings treat a backslash as an escape.
    const char* postgres;
  };
  // The unique indexes with a namespace (0017, 0018, 0020) use two expressions because a unique
  // index treats NULLs as distinct. COALESCE makes two rows without a namespace collide on the
  // same name, and (namespace IS NULL) keeps them apart from rows whose namespace is ''. The
  // copies in 0018 and 0020 leave namespace out, so existing rows get NULL. The UPDATE in 0029
  // clears has_deps unless some dependency has a status other than 2; a dependency found in
  // neither jobs nor archived_jobs does not hold the job back.
  const Row rows[] = {
      {"0002_scaling_indexes", 0, S, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_created_at" ON "jobs" ("created_at"))", ""},
      {"0002_scaling_indexes", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_dead_letter_namespace" ON "dead_letter" ("namespace"))", ""},
      {"0003_retention_indexes", 0, S, R"(CREATE INDEX IF NOT EXISTS "idx_job_errors_failed_at" ON "job_errors" ("failed_at"))", ""},
      {"0003_retention_indexes", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_dead_letter_ttl" ON "dead_letter" ("failed_at") WHERE "result_ttl_ms" IS NOT NULL)", ""},
      {"0003_retention_indexes", 2, S, R"(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ttl" ON "archived_jobs" ("completed_at") WHERE "result_ttl_ms" IS NOT NULL)", ""},
      {"0003_retention_indexes", 3, S, R"(CREATE INDEX IF NOT EXISTS "idx_workers_last_heartbeat" ON "workers" ("last_heartbeat"))", ""},
      {"0004_postgres_tuning", 0, S, nullptr, "ALTER TABLE jobs SET (fillfactor = 85)"},
      {"0004_postgres_tuning", 1, S, nullptr, "ALTER TABLE workers SET (fillfactor = 70)"},
      {"0004_postgres_tuning", 2, S, nullptr, "ALTER TABLE jobs SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02)"},
      {"0004_postgres_tuning", 7, S, nullptr, "ALTER TABLE job_errors SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02)"},
      {"0005_topic_messages", 0, S, R"(CREATE TABLE IF NOT EXISTS "topic_messages" ( "id" text NOT NULL PRIMARY KEY, "topic" text NOT NULL, "payload" blob NOT NULL, "metadata" text, "notes" text, "created_at" integer NOT NULL, "expires_at" integer ))",
       R"(CREATE TABLE IF NOT EXISTS "topic_messages" ( "id" text NOT NULL PRIMARY KEY, "topic" text NOT NULL, "payload" bytea NOT NULL, "metadata" text, "notes" text, "created_at" bigint NOT NULL, "expires_at" bigint ))"},
      {"0005_topic_messages", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_topic_messages_topic_id" ON "topic_messages" ("topic", "id"))", ""},
      {"0005_topic_messages", 2, S, R"(CREATE INDEX IF NOT EXISTS "idx_topic_messages_expires_at" ON "topic_messages" ("expires_at"))", ""},
      {"0005_topic_messages", 3, D, R"(ALTER TABLE "topic_subscriptions" ADD COLUMN "mode" text NOT NULL DEFAULT 'fanout')", R"(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "mode" text NOT NULL DEFAULT 'fanout')"},
      {"0005_topic_messages", 4, D, R"(ALTER TABLE "topic_subscriptions" ADD COLUMN "cursor" text)", R"(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "cursor" text)"},
      {"0006_topics", 0, S, R"(CREATE TABLE IF NOT EXISTS "topics" ( "name" text NOT NULL PRIMARY KEY, "mode" text NOT NULL DEFAULT 'log', "retention_ms" integer, "created_at" integer NOT NULL ))",
       R"(CREATE TABLE IF NOT EXISTS "topics" ( "name" text NOT NULL PRIMARY KEY, "mode" text NOT NULL DEFAULT 'log', "retention_ms" bigint, "created_at" bigint NOT NULL ))"},
      {"0007_topic_deliveries", 0, S, R"(CREATE TABLE IF NOT EXISTS "topic_deliveries" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "message_id" text NOT NULL, "acked" boolean NOT NULL DEFAULT FALSE, "attempts" integer NOT NULL DEFAULT 0, "lease_expires_at" integer NOT NULL DEFAULT 0, "delivered_at" integer NOT NULL DEFAULT 0, PRIMARY KEY ("topic", "subscription_name", "message_id") ))",
       R"(CREATE TABLE IF NOT EXISTS "topic_deliveries" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "message_id" text NOT NULL, "acked" bool NOT NULL DEFAULT FALSE, "attempts" integer NOT NULL DEFAULT 0, "lease_expires_at" bigint NOT NULL DEFAULT 0, "delivered_at" bigint NOT NULL DEFAULT 0, PRIMARY KEY ("topic", "subscription_name", "message_id") ))"},
      {"0007_topic_deliveries", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_topic_deliveries_sub_lease" ON "topic_deliveries" ("topic", "subscription_name", "lease_expires_at"))", ""},
      {"0008_observability_namespace", 0, D, R"(ALTER TABLE "task_logs" ADD COLUMN "namespace" text)", R"(ALTER TABLE "task_logs" ADD COLUMN IF NOT EXISTS "namespace" text)"},
      {"0008_observability_namespace", 1, D, R"(ALTER TABLE "task_metrics" ADD COLUMN "namespace" text)", R"(ALTER TABLE "task_metrics" ADD COLUMN IF NOT EXISTS "namespace" text)"},
      {"0008_observability_namespace", 2, S, R"(CREATE INDEX IF NOT EXISTS "idx_task_logs_namespace_logged_at" ON "task_logs" ("namespace", "logged_at"))", ""},
      {"0008_observability_namespace", 3, S, R"(CREATE INDEX IF NOT EXISTS "idx_task_metrics_namespace_recorded_at" ON "task_metrics" ("namespace", "recorded_at"))", ""},
      {"0009_worker_sdk", 0, D, R"(ALTER TABLE "workers" ADD COLUMN "sdk" text)", R"(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "sdk" text)"},
      {"0009_worker_sdk", 1, D, R"(ALTER TABLE "workers" ADD COLUMN "sdk_version" text)", R"(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "sdk_version" text)"},
      {"0010_debounce", 0, D, R"(ALTER TABLE "jobs" ADD COLUMN "debounce_key" text)", R"(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "debounce_key" text)"},
      {"0010_debounce", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_debounce_key" ON "jobs" ("namespace", "debounce_key") WHERE "debounce_key" IS NOT NULL AND "status" = 0)", ""},
      {"0011_dlq_shed", 0, D, R"(ALTER TABLE "dead_letter" ADD COLUMN "shed" boolean NOT NULL DEFAULT FALSE)", R"(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "shed" bool NOT NULL DEFAULT FALSE)"},
      {"0011_dlq_shed", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_dead_letter_retry" ON "dead_letter" ("namespace", "failed_at") WHERE "shed" = FALSE)", ""},
      {"0011_dlq_shed", 2, S, R"(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE '\' OR "error" LIKE 'rate\_limit:%' ESCAPE '\'))",
       R"(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE E'\\' OR "error" LIKE E'rate\\_limit:%' ESCAPE E'\\'))"},
      {"0012_worker_registry_fingerprint", 0, D, R"(ALTER TABLE "workers" ADD COLUMN "registry_fingerprint" text)", R"(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "registry_fingerprint" text)"},
      {"0013_job_steps", 0, S, R"(CREATE TABLE IF NOT EXISTS "job_steps" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "namespace" text, "step_key" text NOT NULL, "seq" integer NOT NULL, "kind" text NOT NULL DEFAULT 'run', "result" blob(1), "result_len" integer NOT NULL DEFAULT 0, "wake_at" integer, "created_at" integer NOT NULL ))",
       R"(CREATE TABLE IF NOT EXISTS "job_steps" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "namespace" text, "step_key" text NOT NULL, "seq" integer NOT NULL, "kind" text NOT NULL DEFAULT 'run', "result" bytea, "result_len" integer NOT NULL DEFAULT 0, "wake_at" bigint, "created_at" bigint NOT NULL ))"},
      {"0013_job_steps", 1, S, R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_job_steps_job_seq" ON "job_steps" ("job_id", "seq"))", ""},
      {"0013_job_steps", 2, S, R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_job_steps_job_key" ON "job_steps" ("job_id", "step_key"))", ""},
      {"0013_job_steps", 3, S, R"(CREATE INDEX IF NOT EXISTS "idx_job_steps_job_id" ON "job_steps" ("job_id"))", ""},
      {"0014_dead_letter_origin", 0, D, R"(ALTER TABLE "dead_letter" ADD COLUMN "origin_job_id" text)", R"(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "origin_job_id" text)"},
      {"0015_dead_letter_job_metadata", 0, D, R"(ALTER TABLE "dead_letter" ADD COLUMN "job_metadata" text)", R"(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "job_metadata" text)"},
      {"0016_claim_epoch", 0, D, R"(ALTER TABLE "execution_claims" ADD COLUMN "epoch" integer)", R"(ALTER TABLE "execution_claims" ADD COLUMN IF NOT EXISTS "epoch" bigint)"},
      {"0017_unique_key_namespace", 0, D, R"(ALTER TABLE "jobs" ADD COLUMN "unique_key" text)", R"(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "unique_key" text)"},
      {"0017_unique_key_namespace", 1, S, R"(DROP INDEX IF EXISTS "idx_jobs_unique_key")", ""},
      {"0017_unique_key_namespace", 2, S, "CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)", ""},
      {"0018_periodic_task_namespace", 0, S, R"(CREATE TABLE IF NOT EXISTS "periodic_tasks_ns" ( "name" text NOT NULL, "task_name" text NOT NULL, "cron_expr" text NOT NULL, "args" blob, "kwargs" blob, "queue" text NOT NULL DEFAULT 'default', "enabled" boolean NOT NULL DEFAULT TRUE, "last_run" integer, "next_run" integer NOT NULL, "timezone" text, "namespace" text ))",
       R"(CREATE TABLE IF NOT EXISTS "periodic_tasks_ns" ( "name" text NOT NULL, "task_name" text NOT NULL, "cron_expr" text NOT NULL, "args" bytea, "kwargs" bytea, "queue" text NOT NULL DEFAULT 'default', "enabled" bool NOT NULL DEFAULT TRUE, "last_run" bigint, "next_run" bigint NOT NULL, "timezone" text, "namespace" text ))"},
      {"0018_periodic_task_namespace", 1, S, R"(INSERT INTO "periodic_tasks_ns" ("name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone") SELECT "name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone" FROM "periodic_tasks")", ""},
      {"0018_periodic_task_namespace", 2, S, R"(DROP TABLE IF EXISTS "periodic_tasks")", ""},
      {"0018_periodic_task_namespace", 3, S, R"(ALTER TABLE "periodic_tasks_ns" RENAME TO "periodic_tasks")", ""},
      {"0018_periodic_task_namespace", 4, S, "CREATE UNIQUE INDEX IF NOT EXISTS idx_periodic_tasks_identity ON periodic_tasks ((namespace IS NULL), COALESCE(namespace, ''), name)", ""},
      {"0019_claim_settle_deadline", 0, D, R"(ALTER TABLE "execution_claims" ADD COLUMN "settle_deadline_ms" integer)", R"(ALTER TABLE "execution_claims" ADD COLUMN IF NOT EXISTS "settle_deadline_ms" bigint)"},
      {"0020_queue_state_namespace", 0, S, R"(CREATE TABLE IF NOT EXISTS "queue_state_ns" ( "queue_name" text NOT NULL, "paused" boolean NOT NULL DEFAULT FALSE, "paused_at" integer, "namespace" text ))",
       R"(CREATE TABLE IF NOT EXISTS "queue_state_ns" ( "queue_name" text NOT NULL, "paused" bool NOT NULL DEFAULT FALSE, "paused_at" bigint, "namespace" text ))"},
      {"0020_queue_state_namespace", 1, S, R"(INSERT INTO "queue_state_ns" ("queue_name", "paused", "paused_at") SELECT "queue_name", "paused", "paused_at" FROM "queue_state")", ""},
      {"0020_queue_state_namespace", 2, S, R"(DROP TABLE IF EXISTS "queue_state")", ""},
      {"0020_queue_state_namespace", 3, S, R"(ALTER TABLE "queue_state_ns" RENAME TO "queue_state")", ""},
      {"0020_queue_state_namespace", 4, S, "CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_state_identity ON queue_state ((namespace IS NULL), COALESCE(namespace, ''), queue_name)", ""},
      {"0021_worker_namespace", 0, D, R"(ALTER TABLE "workers" ADD COLUMN "namespace" text)", R"(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "namespace" text)"},
      {"0022_audit_log", 0, S, R"(CREATE TABLE IF NOT EXISTS "audit_log" ( "id" text NOT NULL PRIMARY KEY, "namespace" text NOT NULL, "at_ms" integer NOT NULL, "token_id" text NOT NULL, "principal" text NOT NULL, "operation" text NOT NULL, "target_kind" text, "target" text, "outcome" text NOT NULL ))",
       R"(CREATE TABLE IF NOT EXISTS "audit_log" ( "id" text NOT NULL PRIMARY KEY, "namespace" text NOT NULL, "at_ms" bigint NOT NULL, "token_id" text NOT NULL, "principal" text NOT NULL, "operation" text NOT NULL, "target_kind" text, "target" text, "outcome" text NOT NULL ))"},
      {"0022_audit_log", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_at" ON "audit_log" ("namespace", "at_ms"))", ""},
      {"0022_audit_log", 2, S, R"(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_token_at" ON "audit_log" ("namespace", "token_id", "at_ms"))", ""},
      {"0022_audit_log", 3, S, R"(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_target" ON "audit_log" ("namespace", "target_kind", "target"))", ""},
      {"0023_jobs_namespace_status", 0, S, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_namespace_status" ON "jobs" ("namespace", "status"))", ""},
      {"0024_namespace_row_trim", 0, S, R"(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_completed" ON "archived_jobs" ("namespace", "completed_at", "id"))", ""},
      {"0024_namespace_row_trim", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_dead_letter_ns_failed" ON "dead_letter" ("namespace", "failed_at", "id"))", ""},
      {"0025_job_enqueued_by", 0, D, R"(ALTER TABLE "jobs" ADD COLUMN "enqueued_by" text)", R"(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "enqueued_by" text)"},
      {"0025_job_enqueued_by", 1, D, R"(ALTER TABLE "archived_jobs" ADD COLUMN "enqueued_by" text)", R"(ALTER TABLE "archived_jobs" ADD COLUMN IF NOT EXISTS "enqueued_by" text)"},
      {"0025_job_enqueued_by", 2, D, R"(ALTER TABLE "dead_letter" ADD COLUMN "enqueued_by" text)", R"(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "enqueued_by" text)"},
      {"0026_audit_principal_kind", 0, D, R"(ALTER TABLE "audit_log" ADD COLUMN "principal_kind" text NOT NULL DEFAULT 'token')", R"(ALTER TABLE "audit_log" ADD COLUMN IF NOT EXISTS "principal_kind" text NOT NULL DEFAULT 'token')"},
      {"0027_audit_access", 0, D, R"(ALTER TABLE "audit_log" ADD COLUMN "access" text NOT NULL DEFAULT 'write')", R"(ALTER TABLE "audit_log" ADD COLUMN IF NOT EXISTS "access" text NOT NULL DEFAULT 'write')"},
      {"0027_audit_access", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_access_at" ON "audit_log" ("namespace", "access", "at_ms"))", ""},
      {"0028_jobs_task_claim", 0, S, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_task_claim" ON "jobs" ("task_name", "queue", "priority" DESC, "scheduled_at", "id") WHERE "status" < 1)", ""},
      {"0029_jobs_ready_claims", 0, S, "UPDATE jobs SET has_deps = FALSE WHERE has_deps = TRUE AND NOT EXISTS (SELECT 1 FROM job_dependencies AS w WHERE w.job_id = jobs.id AND (EXISTS (SELECT 1 FROM jobs AS p WHERE p.id = w.depends_on_job_id AND p.status <> 2) OR EXISTS (SELECT 1 FROM archived_jobs AS a WHERE a.id = w.depends_on_job_id AND a.status <> 2)))", ""},
      {"0029_jobs_ready_claims", 1, S, R"(DROP INDEX IF EXISTS "idx_jobs_task_claim")", ""},
      {"0029_jobs_ready_claims", 2, S, R"(DROP INDEX IF EXISTS "idx_jobs_dequeue")", ""},
      {"0029_jobs_ready_claims", 3, S, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "has_deps", "priority" DESC, "scheduled_at"))", ""},
      {"0029_jobs_ready_claims", 4, S, R"(DROP INDEX IF EXISTS "idx_jobs_task_status")", ""},
      {"0029_jobs_ready_claims", 5, S, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_task_status" ON "jobs" ("task_name", "status", "queue", "has_deps", "priority" DESC, "scheduled_at", "id"))",
       R"(CREATE INDEX IF NOT EXISTS idx_jobs_task_status ON jobs (task_name, status, queue COLLATE "C", has_deps, priority DESC, scheduled_at, id))"},
      {"0030_jobs_task_index_without_id", 0, S, R"(DROP INDEX IF EXISTS "idx_jobs_task_status")", ""},
      {"0030_jobs_task_index_without_id", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_task_status" ON "jobs" ("task_name", "status", "queue", "has_deps", "priority" DESC, "scheduled_at"))",
       R"(CREATE INDEX IF NOT EXISTS idx_jobs_task_status ON jobs (task_name, status, queue COLLATE "C", has_deps, priority DESC, scheduled_at))"},
      {"0031_topic_heads", 0, S, nullptr, R"(CREATE TABLE IF NOT EXISTS topic_heads (topic text NOT NULL PRIMARY KEY, last_id text COLLATE "C" NOT NULL))"},
      {"0032_jobs_task_index_with_id", 0, S, R"(DROP INDEX IF EXISTS "idx_jobs_task_status")", ""},
      {"0032_jobs_task_index_with_id", 1, S, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_task_status" ON "jobs" ("task_name", "status", "queue", "has_deps", "priority" DESC, "scheduled_at", "id"))",
       R"(CREATE INDEX IF NOT EXISTS idx_jobs_task_status ON jobs (task_name, status, queue COLLATE "C", has_deps, priority DESC, scheduled_at, id))"},
  };
  MigrationList list = all();
  for (const Row& r : rows) {
    const Migration& m = find(list, r.migration);
    if (r.sqlite != nullptr) {
      auto lite = m.up(kLite);
      // Stops the test before the index below could read past the end when a migration yields
      // fewer statements than the row expects.
      ASSERT_LT(r.step, lite.size()) << r.migration;
      EXPECT_EQ(lite[r.step], (MigrationStatement{r.sqlite, r.tolerance})) << r.migration << " step " << r.step;
    }
    auto pg = m.up(kPg);
    ASSERT_LT(r.step, pg.size()) << r.migration;
    // A row must not combine a null sqlite with an empty postgres, since the fallback would then
    // build a std::string from a null pointer. postgres itself must not be null for the same
    // reason.
    std::string pg_text = std::string(r.postgres).empty() ? r.sqlite : r.postgres;
    // The Postgres texts of idx_jobs_task_status put COLLATE "C" on queue, which orders it by
    // bytes. SQLite's default BINARY collation does that already, so its text names none. 0032
    // expects the same index as step 5 of 0029, with the id column that 0030 leaves out.
    EXPECT_EQ(pg[r.step], (MigrationStatement{pg_text, r.tolerance})) << r.migration << " step " << r.step;
  }
}

// Positions fall into blocks: 0 to 16 create tables, 17 to 52 add columns, 53 to 78 create
// indexes, 79 corrects has_deps and 80 drops a table, which makes 17 + 36 + 26 + 2 = 81. The order
// is needed, since a column can be added only to an existing table and an index can name only
// existing columns. Inserting a statement shifts the positions after it, both in these loops and
// in the rows below.
TEST(MigrationRegistryTest, InitialMigrationLayout) {
  for (sql::Dialect d : {kLite, kPg}) {
    auto up = up_0001_initial(d);
    ASSERT_EQ(up.size(), 81u);
    // With a start of 0, rfind can match only at the beginning, so this tests for a prefix without
    // searching the whole statement.
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(up[i].sql.rfind("CREATE TABLE IF NOT EXISTS ", 0), 0u) << up[i].sql;
    // This block is checked by its tolerance: on SQLite a plain ADD COLUMN fails when the column
    // exists, and each of these 36 must be allowed to.
    for (size_t i = 17; i < 53; ++i) EXPECT_EQ(up[i].tolerance, D) << up[i].sql;
    // The prefix ends after CREATE because the block mixes plain and unique indexes; position 55,
    // for example, is a CREATE UNIQUE INDEX.
    for (size_t i = 53; i < 79; ++i) EXPECT_EQ(up[i].sql.rfind("CREATE ", 0), 0u) << up[i].sql;
    for (size_t i = 0; i < 81; ++i) {
      // Outside the column block each statement must be strict, including the backfill at 79 and
      // the drop at 80.
      if (i < 17 || i >= 53) {
        EXPECT_EQ(up[i].tolerance, S) << up[i].sql;
      }
    }
    // Sets has_deps to whether the job appears in job_dependencies, for rows with status 0. A job
    // with two dependency rows and FALSE becomes TRUE, and one with no such rows and TRUE becomes
    // FALSE. The last condition skips rows whose flag is already right, so a second run straight
    // after the first changes nothing. It must follow the table block, because it reads both
    // tables.
    const std::string backfill =
        R"(UPDATE "jobs" SET "has_deps" = "id" IN (SELECT "job_id" FROM "job_dependencies") WHERE "status" = 0 AND "has_deps" <> ("id" IN (SELECT "job_id" FROM "job_dependencies")))";
    EXPECT_EQ(up[79].sql, backfill);
    EXPECT_EQ(up[80].sql, R"(DROP TABLE IF EXISTS "job_payloads")");
  }

  struct Row {
    size_t index;
    const char* sqlite;
    // Empty again means the SQLite text. Besides the type changes seen in the later migrations,
    // double becomes double precision, as at positions 2 and 35. Columns such as max_retries stay
    // integer, while timeout_ms becomes bigint.
    const char* postgres;
  };
  // A sum such as 17 + 10 gives the place inside the column block, here its eleventh statement.
  // Two of these indexes are replaced later: 0029 rebuilds idx_jobs_dequeue with has_deps in the
  // key, and 0017 rebuilds idx_jobs_unique_key so that a key is unique per namespace. The
  // condition at 55 limits uniqueness to status 0 and 1, so a key can be used again once its job
  // has moved to another status.
  const Row rows[] = {
      {5, R"(CREATE TABLE IF NOT EXISTS "job_dependencies" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "depends_on_job_id" text NOT NULL ))", ""},
      {2, R"(CREATE TABLE IF NOT EXISTS "rate_limits" ( "key" text NOT NULL PRIMARY KEY, "tokens" double NOT NULL, "max_tokens" double NOT NULL, "refill_rate" double NOT NULL, "last_refill" integer NOT NULL ))",
       R"(CREATE TABLE IF NOT EXISTS "rate_limits" ( "key" text NOT NULL PRIMARY KEY, "tokens" double precision NOT NULL, "max_tokens" double precision NOT NULL, "refill_rate" double precision NOT NULL, "last_refill" bigint NOT NULL ))"},
      {16, R"(CREATE TABLE IF NOT EXISTS "topic_subscriptions" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "task_name" text NOT NULL, "queue" text NOT NULL DEFAULT 'default', "active" boolean NOT NULL DEFAULT TRUE, "durable" boolean NOT NULL DEFAULT TRUE, "owner_worker_id" text, "created_at" integer NOT NULL, "priority" integer, "max_retries" integer, "timeout_ms" integer, PRIMARY KEY ("topic", "subscription_name") ))",
       R"(CREATE TABLE IF NOT EXISTS "topic_subscriptions" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "task_name" text NOT NULL, "queue" text NOT NULL DEFAULT 'default', "active" bool NOT NULL DEFAULT TRUE, "durable" bool NOT NULL DEFAULT TRUE, "owner_worker_id" text, "created_at" bigint NOT NULL, "priority" integer, "max_retries" integer, "timeout_ms" bigint, PRIMARY KEY ("topic", "subscription_name") ))"},
      {17 + 10, R"(ALTER TABLE "workers" ADD COLUMN "threads" integer NOT NULL DEFAULT 0)", R"(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "threads" integer NOT NULL DEFAULT 0)"},
      {17 + 16, R"(ALTER TABLE "jobs" ADD COLUMN "namespace" text)", R"(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "namespace" text)"},
      {17 + 18, R"(ALTER TABLE "circuit_breakers" ADD COLUMN "half_open_success_rate" double NOT NULL DEFAULT 0.8)", R"(ALTER TABLE "circuit_breakers" ADD COLUMN IF NOT EXISTS "half_open_success_rate" double precision NOT NULL DEFAULT 0.8)"},
      {53, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at"))", ""},
      {55, R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_jobs_unique_key" ON "jobs" ("unique_key") WHERE "unique_key" IS NOT NULL AND "status" IN (0, 1))", ""},
      {63, R"(CREATE INDEX IF NOT EXISTS "idx_task_logs_recorded" ON "task_logs" ("logged_at"))", ""},
      {77, R"(CREATE INDEX IF NOT EXISTS "idx_jobs_subscription_status" ON "jobs" ("topic", "subscription_name", "status") WHERE "subscription_name" IS NOT NULL)", ""},
  };
  // The size check of 81 above ends the test on a mismatch, so the row positions, which go up to
  // 77, are in range for both lists.
  auto lite = up_0001_initial(kLite);
  auto pg = up_0001_initial(kPg);
  for (const Row& r : rows) {
    EXPECT_EQ(lite[r.index].sql, r.sqlite);
    EXPECT_EQ(pg[r.index].sql, std::string(r.postgres).empty() ? r.sqlite : r.postgres);
  }
  // These statements are checked by fragment, not in full. A failure means that the column's type,
  // its default or the spacing between them has changed.
  EXPECT_NE(lite[0].sql.find(R"("queue" text NOT NULL DEFAULT 'default')"), std::string::npos);
  // The default of 300000 would fit either type. The Postgres column is bigint all the same, so it
  // can also hold timeouts above 2147483647 ms.
  EXPECT_NE(lite[0].sql.find(R"("timeout_ms" integer NOT NULL DEFAULT 300000)"), std::string::npos);
  EXPECT_NE(pg[0].sql.find(R"("timeout_ms" bigint NOT NULL DEFAULT 300000)"), std::string::npos);
  EXPECT_NE(pg[3].sql.find(R"("enabled" bool NOT NULL DEFAULT TRUE)"), std::string::npos);
}

}  // namespace
}  // namespace korvel::migrations
