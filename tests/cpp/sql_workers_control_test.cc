// Golden texts and binds of the statements over workers, circuit_breakers, rate_limits and
// queue_state.
#include <gtest/gtest.h>

#include <string>

#include "core/sql/statements/workers_control.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

using golden::b;
using golden::Case;
using golden::i32;
using golden::i64;
using golden::null;
using golden::t;

const std::string kWorkerList =
    R"("workers"."worker_id", "workers"."last_heartbeat", "workers"."queues", "workers"."status", )"
    R"("workers"."tags", "workers"."resources", "workers"."resource_health", "workers"."threads", )"
    R"("workers"."started_at", "workers"."hostname", "workers"."pid", "workers"."pool_type", "workers"."sdk", )"
    R"("workers"."sdk_version", "workers"."registry_fingerprint", "workers"."namespace")";

const std::string kBreakerList =
    R"("circuit_breakers"."task_name", "circuit_breakers"."state", "circuit_breakers"."failure_count", )"
    R"("circuit_breakers"."last_failure_at", "circuit_breakers"."opened_at", "circuit_breakers"."half_open_at", )"
    R"("circuit_breakers"."threshold", "circuit_breakers"."window_ms", "circuit_breakers"."cooldown_ms", )"
    R"("circuit_breakers"."half_open_max_probes", "circuit_breakers"."half_open_success_rate", )"
    R"("circuit_breakers"."half_open_probe_count", "circuit_breakers"."half_open_success_count", )"
    R"("circuit_breakers"."half_open_failure_count")";

const std::string kBreakerColumns =
    R"(("task_name", "state", "failure_count", "last_failure_at", "opened_at", "half_open_at", "threshold", )"
    R"("window_ms", "cooldown_ms", "half_open_max_probes", "half_open_success_rate", "half_open_probe_count", )"
    R"("half_open_success_count", "half_open_failure_count"))";

const std::string kWorkerColumns =
    R"(("worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads", )"
    R"("started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint", "namespace"))";

TEST(SqlControlWorkers, StatementsInBothDialects) {
  const Case cases[] = {
      {"status by worker id", [](Dialect d) { return update_workers_set_status(d, "draining", "w1"); },
       R"(UPDATE "workers" SET "status" = $1 WHERE ("workers"."worker_id" = $2))",
       {t("draining"), t("w1")}},
      {"drain within a namespace",
       [](Dialect d) { return update_workers_set_status_filtered(d, "draining", "w1", "acme"); },
       R"(UPDATE "workers" SET "status" = $1 WHERE (("workers"."worker_id" = $2) AND ("workers"."namespace" = $3)))",
       {t("draining"), t("w1"), t("acme")}},
      {"drain without a namespace reaches only NULL-namespace workers",
       [](Dialect d) { return update_workers_set_status_filtered(d, "draining", "w1", std::nullopt); },
       R"(UPDATE "workers" SET "status" = $1 WHERE (("workers"."worker_id" = $2) AND ("workers"."namespace" IS NULL)))",
       {t("draining"), t("w1")}},
      {"heartbeat without health binds NULL",
       [](Dialect d) { return update_workers_set_last_heartbeat_resource_health(d, 77, std::nullopt, "w1"); },
       R"(UPDATE "workers" SET "last_heartbeat" = $1, "resource_health" = $2 WHERE ("workers"."worker_id" = $3))",
       {i64(77), null(BindType::Text), t("w1")}},
      {"heartbeat with health",
       [](Dialect d) { return update_workers_set_last_heartbeat_resource_health(d, 77, "{\"gpu\":1}", "w1"); },
       R"(UPDATE "workers" SET "last_heartbeat" = $1, "resource_health" = $2 WHERE ("workers"."worker_id" = $3))",
       {i64(77), t("{\"gpu\":1}"), t("w1")}},
      {"delete one", [](Dialect d) { return delete_from_workers_by_worker_id(d, "w1"); },
       R"(DELETE FROM "workers" WHERE ("workers"."worker_id" = $1))", {t("w1")}},
      {"reap stale workers",
       [](Dialect d) { return delete_from_workers_by_worker_id_last_heartbeat(d, {"w1", "w2"}, 5000); },
       R"(DELETE FROM "workers" WHERE (("workers"."worker_id" = ANY($1)) AND ("workers"."last_heartbeat" < $2)))",
       {BindValue::text_list({"w1", "w2"}), i64(5000)},
       "DELETE FROM `workers` WHERE ((`workers`.`worker_id` IN (?, ?)) AND (`workers`.`last_heartbeat` < ?))",
       BindList{t("w1"), t("w2"), i64(5000)}},
      {"reap with no ids matches nothing on SQLite",
       [](Dialect d) { return delete_from_workers_by_worker_id_last_heartbeat(d, {}, 5000); },
       R"(DELETE FROM "workers" WHERE (("workers"."worker_id" = ANY($1)) AND ("workers"."last_heartbeat" < $2)))",
       {BindValue::text_list({}), i64(5000)},
       "DELETE FROM `workers` WHERE ((1=0) AND (`workers`.`last_heartbeat` < ?))", BindList{i64(5000)}},
      {"listing of a namespace", [](Dialect d) { return select_workers_by_filter(d, "acme"); },
       "SELECT " + kWorkerList + R"( FROM "workers" WHERE ("workers"."namespace" = $1))", {t("acme")}},
      {"listing without a namespace", [](Dialect d) { return select_workers_by_filter(d, std::nullopt); },
       "SELECT " + kWorkerList + R"( FROM "workers" WHERE ("workers"."namespace" IS NULL))", {}},
      {"status read", [](Dialect d) { return select_workers_status_by_worker_id(d, "w1"); },
       R"(SELECT "workers"."status" FROM "workers" WHERE ("workers"."worker_id" = $1) LIMIT $2)", {t("w1"), i64(1)}},
      {"dead workers", [](Dialect d) { return select_workers_worker_id_by_last_heartbeat_before(d, 9); },
       R"(SELECT "workers"."worker_id" FROM "workers" WHERE ("workers"."last_heartbeat" < $1))", {i64(9)}},
      {"live workers", [](Dialect d) { return select_workers_worker_id_by_last_heartbeat_at_or_after(d, 9); },
       R"(SELECT "workers"."worker_id" FROM "workers" WHERE ("workers"."last_heartbeat" >= $1))", {i64(9)}},
  };
  for (const Case& c : cases) golden::check(c);
}

TEST(SqlControlQueueState, NamespaceScopeComesFirstAndTestsNullWithoutANamespace) {
  const Case cases[] = {
      {"pause update in a namespace",
       [](Dialect d) { return update_queue_state_set_paused_paused_at(d, true, 50, "acme", "q"); },
       R"(UPDATE "queue_state" SET "paused" = $1, "paused_at" = $2 WHERE (("queue_state"."namespace" = $3) AND )"
       R"(("queue_state"."queue_name" = $4)))",
       {b(true), i64(50), t("acme"), t("q")}},
      {"pause update without a namespace",
       [](Dialect d) { return update_queue_state_set_paused_paused_at(d, true, 50, std::nullopt, "q"); },
       R"(UPDATE "queue_state" SET "paused" = $1, "paused_at" = $2 WHERE (("queue_state"."namespace" IS NULL) AND )"
       R"(("queue_state"."queue_name" = $3)))",
       {b(true), i64(50), t("q")}},
      {"insert with a namespace", [](Dialect d) { return insert_into_queue_state(d, "q", true, 50, "acme"); },
       R"(INSERT INTO "queue_state" ("queue_name", "paused", "paused_at", "namespace") VALUES ($1, $2, $3, $4))",
       {t("q"), b(true), i64(50), t("acme")}},
      {"insert without a namespace", [](Dialect d) { return insert_into_queue_state(d, "q", true, 50, std::nullopt); },
       R"(INSERT INTO "queue_state" ("queue_name", "paused", "paused_at", "namespace") VALUES ($1, $2, $3, DEFAULT))",
       {t("q"), b(true), i64(50)},
       "INSERT INTO `queue_state` (`queue_name`, `paused`, `paused_at`) VALUES (?, ?, ?)"},
      {"resume without a namespace",
       [](Dialect d) { return delete_from_queue_state_by_queue_name(d, std::nullopt, "q"); },
       R"(DELETE FROM "queue_state" WHERE (("queue_state"."namespace" IS NULL) AND ("queue_state"."queue_name" = $1)))",
       {t("q")}},
      {"resume in a namespace", [](Dialect d) { return delete_from_queue_state_by_queue_name(d, "acme", "q"); },
       R"(DELETE FROM "queue_state" WHERE (("queue_state"."namespace" = $1) AND ("queue_state"."queue_name" = $2)))",
       {t("acme"), t("q")}},
      {"paused queues of a namespace", [](Dialect d) { return select_queue_state_queue_name_by_paused(d, "acme"); },
       R"(SELECT "queue_state"."queue_name" FROM "queue_state" WHERE (("queue_state"."namespace" = $1) AND )"
       R"(("queue_state"."paused" = $2)))",
       {t("acme"), b(true)}},
      {"paused queues without a namespace",
       [](Dialect d) { return select_queue_state_queue_name_by_paused(d, std::nullopt); },
       R"(SELECT "queue_state"."queue_name" FROM "queue_state" WHERE (("queue_state"."namespace" IS NULL) AND )"
       R"(("queue_state"."paused" = $1)))",
       {b(true)}},
  };
  for (const Case& c : cases) golden::check(c);
}

TEST(SqlControlBreakers, ReadsInBothDialects) {
  const Case cases[] = {
      {"all breakers", [](Dialect d) { return select_circuit_breakers_rows_all(d); },
       "SELECT " + kBreakerList + R"( FROM "circuit_breakers")", {}},
      {"one task's breaker", [](Dialect d) { return select_circuit_breakers_rows_by_task_name(d, "send"); },
       "SELECT " + kBreakerList + R"( FROM "circuit_breakers" WHERE ("circuit_breakers"."task_name" = $1) LIMIT $2)",
       {t("send"), i64(1)}},
  };
  for (const Case& c : cases) golden::check(c);
}

CircuitBreakerState breaker(bool with_times) {
  CircuitBreakerState s;
  s.task_name = "send";
  s.state = 1;
  s.failure_count = 3;
  if (with_times) {
    s.last_failure_at = 10;
    s.opened_at = 11;
    s.half_open_at = 12;
  }
  s.threshold = 3;
  s.window_ms = 60000;
  s.cooldown_ms = 300000;
  return s;
}

Statement ok(Result<Statement> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

TEST(SqlControlBreakers, UpsertWithEveryTimeWritesTheTextOfTheWholeRow) {
  Statement s = ok(upsert_circuit_breakers(breaker(true)));
  EXPECT_EQ(s.text(),
            R"(INSERT INTO "circuit_breakers" )" + kBreakerColumns +
                R"( VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) ON CONFLICT ("task_name") )"
                R"(DO UPDATE SET "task_name" = $15, "state" = $16, "failure_count" = $17, "last_failure_at" = $18, )"
                R"("opened_at" = $19, "half_open_at" = $20, "threshold" = $21, "window_ms" = $22, "cooldown_ms" = $23, )"
                R"("half_open_max_probes" = $24, "half_open_success_rate" = $25, "half_open_probe_count" = $26, )"
                R"("half_open_success_count" = $27, "half_open_failure_count" = $28)");
  const BindList row = {t("send"), i32(1), i32(3), i64(10), i64(11), i64(12), i32(3), i64(60000), i64(300000),
                        i32(5), BindValue::f64(0.8), i32(0), i32(0), i32(0)};
  BindList both = row;
  both.insert(both.end(), row.begin(), row.end());
  EXPECT_EQ(s.binds(), both);
}

// An absent time is DEFAULT in VALUES and still assigned, as NULL, on conflict: a save must not
// keep the opened_at of an earlier state.
TEST(SqlControlBreakers, UpsertWithoutTimesClearsThemOnConflict) {
  Statement s = ok(upsert_circuit_breakers(breaker(false)));
  EXPECT_EQ(s.text(),
            R"(INSERT INTO "circuit_breakers" )" + kBreakerColumns +
                R"( VALUES ($1, $2, $3, DEFAULT, DEFAULT, DEFAULT, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT )"
                R"(("task_name") DO UPDATE SET "task_name" = $12, "state" = $13, "failure_count" = $14, )"
                R"("last_failure_at" = $15, "opened_at" = $16, "half_open_at" = $17, "threshold" = $18, )"
                R"("window_ms" = $19, "cooldown_ms" = $20, "half_open_max_probes" = $21, "half_open_success_rate" = $22, )"
                R"("half_open_probe_count" = $23, "half_open_success_count" = $24, "half_open_failure_count" = $25)");
  ASSERT_EQ(s.binds().size(), 25u);
  for (size_t i : {14u, 15u, 16u}) EXPECT_EQ(s.binds()[i], null(BindType::Int64)) << i;
  EXPECT_EQ(s.binds()[17], i32(3));
}

TEST(SqlControlBreakers, SqliteReplacesWithThePresentColumns) {
  EXPECT_EQ(ok(replace_into_circuit_breakers(breaker(true))).text(),
            "REPLACE INTO `circuit_breakers` " + golden::as_sqlite(kBreakerColumns) + " VALUES (" +
                "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Statement bare = ok(replace_into_circuit_breakers(breaker(false)));
  EXPECT_EQ(bare.text(),
            "REPLACE INTO `circuit_breakers` (`task_name`, `state`, `failure_count`, `threshold`, `window_ms`, "
            "`cooldown_ms`, `half_open_max_probes`, `half_open_success_rate`, `half_open_probe_count`, "
            "`half_open_success_count`, `half_open_failure_count`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(bare.binds().size(), 11u);
}

WorkerRow required_worker() {
  WorkerRow w;
  w.worker_id = "w1";
  w.last_heartbeat = 100;
  w.queues = "[\"default\"]";
  w.status = "active";
  w.threads = 4;
  return w;
}

TEST(SqlControlWorkers, UpsertAssignsEveryColumnAbsentValuesAsNull) {
  WorkerRow w = required_worker();
  w.started_at = 90;
  Statement s = ok(upsert_workers(w));
  EXPECT_EQ(s.text(),
            R"(INSERT INTO "workers" )" + kWorkerColumns +
                R"( VALUES ($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, $5, $6, DEFAULT, DEFAULT, DEFAULT, DEFAULT, )"
                R"(DEFAULT, DEFAULT, DEFAULT) ON CONFLICT ("worker_id") DO UPDATE SET "worker_id" = $7, )"
                R"("last_heartbeat" = $8, "queues" = $9, "status" = $10, "tags" = $11, "resources" = $12, )"
                R"("resource_health" = $13, "threads" = $14, "started_at" = $15, "hostname" = $16, "pid" = $17, )"
                R"("pool_type" = $18, "sdk" = $19, "sdk_version" = $20, "registry_fingerprint" = $21, )"
                R"("namespace" = $22)");
  EXPECT_EQ(s.binds(), (BindList{t("w1"), i64(100), t("[\"default\"]"), t("active"), i32(4), i64(90), t("w1"),
                                 i64(100), t("[\"default\"]"), t("active"), null(BindType::Text),
                                 null(BindType::Text), null(BindType::Text), i32(4), i64(90), null(BindType::Text),
                                 null(BindType::Int32), null(BindType::Text), null(BindType::Text),
                                 null(BindType::Text), null(BindType::Text), null(BindType::Text)}));
}

TEST(SqlControlWorkers, FullRegistrationBindsEveryValueTwice) {
  WorkerRow w{"w1", 100, "q", "active", "tg", "rs", "rh", 4, 90, "host", 7, "prefork", "python", "2.1.0", "fp", "acme"};
  Statement s = ok(upsert_workers(w));
  EXPECT_TRUE(s.text().find(R"(VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16))") !=
              std::string::npos);
  EXPECT_TRUE(s.text().ends_with(R"("registry_fingerprint" = $31, "namespace" = $32)"));
  ASSERT_EQ(s.binds().size(), 32u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(s.binds()[i], s.binds()[16 + i]) << i;
  EXPECT_EQ(s.binds()[10], i32(7));
}

TEST(SqlControlWorkers, SqliteReplacesWithTheRequiredColumnsOnly) {
  Statement s = ok(replace_into_workers(required_worker()));
  EXPECT_EQ(s.text(),
            "REPLACE INTO `workers` (`worker_id`, `last_heartbeat`, `queues`, `status`, `threads`) VALUES (?, ?, ?, "
            "?, ?)");
  EXPECT_EQ(s.binds(), (BindList{t("w1"), i64(100), t("[\"default\"]"), t("active"), i32(4)}));
}

TEST(SqlControlRateLimits, WholeBucketWrites) {
  RateLimitRow bucket{"send", 2.5, 10, 1.5, 999};
  const BindList row = {t("send"), BindValue::f64(2.5), BindValue::f64(10), BindValue::f64(1.5), i64(999)};
  Statement pg = ok(upsert_rate_limits(bucket));
  EXPECT_EQ(pg.text(),
            R"(INSERT INTO "rate_limits" ("key", "tokens", "max_tokens", "refill_rate", "last_refill") VALUES ($1, $2, )"
            R"($3, $4, $5) ON CONFLICT ("key") DO UPDATE SET "key" = $6, "tokens" = $7, "max_tokens" = $8, )"
            R"("refill_rate" = $9, "last_refill" = $10)");
  BindList twice = row;
  twice.insert(twice.end(), row.begin(), row.end());
  EXPECT_EQ(pg.binds(), twice);

  Statement lite = ok(replace_into_rate_limits(bucket));
  EXPECT_EQ(lite.text(),
            "REPLACE INTO `rate_limits` (`key`, `tokens`, `max_tokens`, `refill_rate`, `last_refill`) VALUES (?, ?, "
            "?, ?, ?)");
  EXPECT_EQ(lite.binds(), row);

  Statement read = ok(select_rate_limits_rows_by_key("send"));
  EXPECT_EQ(read.text(),
            "SELECT `rate_limits`.`key`, `rate_limits`.`tokens`, `rate_limits`.`max_tokens`, "
            "`rate_limits`.`refill_rate`, `rate_limits`.`last_refill` FROM `rate_limits` WHERE (`rate_limits`.`key` "
            "= ?) LIMIT ?");
  EXPECT_EQ(read.binds(), (BindList{t("send"), i64(1)}));
}

}  // namespace
}  // namespace korvel::sql
