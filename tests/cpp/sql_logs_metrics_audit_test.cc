// Golden texts and binds of the statements over task_logs, task_metrics, replay_history and
// audit_log.
#include <gtest/gtest.h>

#include <string>

#include "core/sql/statements/logs_metrics_audit.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

using golden::b;
using golden::Case;
using golden::i64;
using golden::t;

// Adjacent raw strings join with nothing between them, so the first literal ends in a comma and a
// space. The log selects put this text straight after SELECT, which pins the order of the columns
// as well as their names; a statement that reads the same columns in another order fails the
// comparison.
const std::string kLogList =
    R"("task_logs"."id", "task_logs"."job_id", "task_logs"."task_name", "task_logs"."level", "task_logs"."message", )"
    R"("task_logs"."extra", "task_logs"."logged_at", "task_logs"."namespace")";
// Here task_name comes before job_id, the reverse of kLogList. Both are bound as text, so a swap
// would still be valid SQL and would show up just as a mismatch with this golden text.
const std::string kMetricList =
    R"("task_metrics"."id", "task_metrics"."task_name", "task_metrics"."job_id", "task_metrics"."wall_time_ns", )"
    R"("task_metrics"."memory_bytes", "task_metrics"."succeeded", "task_metrics"."recorded_at", )"
    R"("task_metrics"."namespace")";
// The order is the one the replay insert uses: both results first, then both errors, with the
// original before the replay in each pair.
const std::string kReplayList =
    R"("replay_history"."id", "replay_history"."original_job_id", "replay_history"."replay_job_id", )"
    R"("replay_history"."replayed_at", "replay_history"."original_result", "replay_history"."replay_result", )"
    R"("replay_history"."original_error", "replay_history"."replay_error")";

// An absent optional value is handled by dialect. PostgreSQL keeps the full column list and writes
// the keyword DEFAULT in the value's place; DEFAULT takes no bind, so later placeholders move up.
// SQLite has no DEFAULT keyword inside VALUES, so the column and its value both leave the
// statement, and the table's own default applies. Cases that contain DEFAULT therefore carry a
// separate SQLite text with the shorter column list.
TEST(SqlLogsInsert, AbsentOptionalValuesAreDefaultOnPostgresAndLeftOutOnSqlite) {
  // The two absent values sit on either side of the time 10. The gap in the middle matters: it
  // moves logged_at from $7 in the full entry to $6 here, which a gap at the end alone would not
  // show.
  LogEntry bare_log{"l1", "j1", "t", "info", "m", std::nullopt, 10, std::nullopt};
  LogEntry full_log{"l1", "j1", "t", "info", "m", "{}", 10, "acme"};
  // The wall time 5 and the memory size 6 differ on purpose of the comparison: both bind as 64-bit
  // integers, so equal numbers would hide a swap of the two.
  MetricEntry metric{"m1", "t", "j1", 5, 6, true, 10, std::nullopt};
  // All four optional values are absent, so the PostgreSQL text ends in four DEFAULTs while the
  // binds stop after the fourth, the replay time.
  ReplayHistoryEntry bare_replay{"r1", "j1", "j2", 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Results are bytes and bind as blobs, errors bind as text. The four values differ from one
  // another, so exchanging the original with the replay changes the expected binds.
  ReplayHistoryEntry full_replay{"r1", "j1", "j2", 10, Bytes{1}, Bytes{2}, "e1", "e2"};
  // One head serves both log cases, because on PostgreSQL the column list stays the same whether
  // or not the optional values are present.
  const std::string log_head =
      R"(INSERT INTO "task_logs" ("id", "job_id", "task_name", "level", "message", "extra", "logged_at", "namespace"))";
  const std::string metric_head =
      R"(INSERT INTO "task_metrics" ("id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded", )"
      R"("recorded_at", "namespace"))";
  const std::string replay_head =
      R"(INSERT INTO "replay_history" ("id", "original_job_id", "replay_job_id", "replayed_at", "original_result", )"
      R"("replay_result", "original_error", "replay_error"))";
  // Each case holds a callable that takes the dialect instead of a finished statement, so the same
  // case can be rendered for either one. The lambdas capture the entries by reference, which holds
  // because the entries are locals that outlive the loop below. For the bare log line, eight
  // columns give six placeholders and two DEFAULTs, and so six binds.
  const Case cases[] = {
      {"log line with every value", [&](Dialect d) { return insert_into_task_logs(d, full_log); },
       log_head + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
       {t("l1"), t("j1"), t("t"), t("info"), t("m"), t("{}"), i64(10), t("acme")}},
      {"log line without extra data or namespace", [&](Dialect d) { return insert_into_task_logs(d, bare_log); },
       log_head + " VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT)",
       {t("l1"), t("j1"), t("t"), t("info"), t("m"), i64(10)},
       "INSERT INTO `task_logs` (`id`, `job_id`, `task_name`, `level`, `message`, `logged_at`) VALUES (?, ?, ?, ?, "
       "?, ?)"},
      {"metric without namespace", [&](Dialect d) { return insert_into_task_metrics(d, metric); },
       metric_head + " VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT)",
       {t("m1"), t("t"), t("j1"), i64(5), i64(6), b(true), i64(10)},
       "INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, `succeeded`, "
       "`recorded_at`) VALUES (?, ?, ?, ?, ?, ?, ?)"},
      {"replay with results and errors", [&](Dialect d) { return insert_into_replay_history(d, full_replay); },
       replay_head + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
       {t("r1"), t("j1"), t("j2"), i64(10), BindValue::blob({1}), BindValue::blob({2}), t("e1"), t("e2")}},
      {"replay with neither results nor errors", [&](Dialect d) { return insert_into_replay_history(d, bare_replay); },
       replay_head + " VALUES ($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, DEFAULT)",
       {t("r1"), t("j1"), t("j2"), i64(10)},
       "INSERT INTO `replay_history` (`id`, `original_job_id`, `replay_job_id`, `replayed_at`) VALUES (?, ?, ?, ?)"},
  };
  for (const Case& c : cases) golden::check(c);
}

// Builds the record for both audit cases. Without a target, target_kind and target keep the state
// a new AuditRecord gives them, and the second case expects that state to count as absent.
AuditRecord audit(bool with_target) {
  AuditRecord r;
  r.id = "a1";
  r.ns = "default";
  r.at_ms = 10;
  // The order of assignment here is not the bind order: principal_kind is set early, yet it is
  // bound next to last, as $10 when there is a target.
  r.principal_kind = "token";
  r.token_id = "tok";
  r.principal = "alice";
  r.operation = "jobs.cancel";
  // Both target fields are set or left together. Without them two DEFAULTs stand side by side and
  // the outcome moves from $9 to $7.
  if (with_target) {
    r.target_kind = "job";
    r.target = "j1";
  }
  r.outcome = "OK";
  r.access = "write";
  return r;
}

// The conflict clause names no column, so a row that breaks any unique constraint is skipped
// without an error and the stored row stays as it was. Repeating an append is therefore harmless
// to the first record. Both dialects end in the same clause.
TEST(SqlLogsAudit, AppendPutsPrincipalKindAndAccessLastAndIgnoresAStoredId) {
  const std::string head =
      R"(INSERT INTO "audit_log" ("id", "namespace", "at_ms", "token_id", "principal", "operation", "target_kind", )"
      R"("target", "outcome", "principal_kind", "access"))";
  // The lambdas need no capture, since audit() builds a fresh record on each call. Without a
  // target there are still eleven columns on PostgreSQL but nine binds, and the SQLite text lists
  // nine columns.
  const Case cases[] = {
      {"with a target", [](Dialect d) { return upsert_audit_log(d, audit(true)); },
       head + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING",
       {t("a1"), t("default"), i64(10), t("tok"), t("alice"), t("jobs.cancel"), t("job"), t("j1"), t("OK"),
        t("token"), t("write")}},
      {"without a target", [](Dialect d) { return upsert_audit_log(d, audit(false)); },
       head + " VALUES ($1, $2, $3, $4, $5, $6, DEFAULT, DEFAULT, $7, $8, $9) ON CONFLICT DO NOTHING",
       {t("a1"), t("default"), i64(10), t("tok"), t("alice"), t("jobs.cancel"), t("OK"), t("token"), t("write")},
       "INSERT INTO `audit_log` (`id`, `namespace`, `at_ms`, `token_id`, `principal`, `operation`, `outcome`, "
       "`principal_kind`, `access`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"},
  };
  for (const Case& c : cases) golden::check(c);
}

// DEFAULT lets rows with different absent values share one column list, so PostgreSQL can take the
// whole batch in one statement. On SQLite the column list depends on which values a row has, so
// each entry gets its own insert.
TEST(SqlLogsInsert, MetricBatchIsOneMultiRowStatementOnPostgresAndOneInsertPerEntryOnSqlite) {
  // The entries differ in the namespace, absent in the first and present in the second, so the
  // batch mixes both row shapes. The second has a memory size of 0, which must be bound as a
  // number and not be taken for an absent value.
  const MetricEntry entries[] = {{"m1", "t", "j1", 5, 6, true, 10, std::nullopt}, {"m2", "t", "j2", 7, 0, true, 11, "acme"}};
  auto pg = insert_into_task_metrics_batch(Dialect::Postgres, entries);
  // A fatal assertion is needed here and for the size below: the lines after them dereference the
  // result and index its first element.
  ASSERT_TRUE(pg.ok()) << pg.error().to_string();
  ASSERT_EQ(pg->size(), 1u);
  // Placeholder numbers run on across rows. The first row uses $1 to $7 and a DEFAULT, so the
  // second starts at $8 and, with its namespace, ends at $15.
  EXPECT_EQ((*pg)[0].text(),
            R"(INSERT INTO "task_metrics" ("id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded", )"
            R"("recorded_at", "namespace") VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT), )"
            R"(($8, $9, $10, $11, $12, $13, $14, $15))");
  // The binds are one flat list in row order: seven values for the first entry, then eight for the
  // second, matching $1 to $15.
  EXPECT_EQ((*pg)[0].binds(), (BindList{t("m1"), t("t"), t("j1"), i64(5), i64(6), b(true), i64(10), t("m2"), t("t"),
                                        t("j2"), i64(7), i64(0), b(true), i64(11), t("acme")}));
  auto lite = insert_into_task_metrics_batch(Dialect::Sqlite, entries);
  ASSERT_TRUE(lite.ok()) << lite.error().to_string();
  ASSERT_EQ(lite->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The single insert serves as the expected value, so its golden text is not repeated here.
    // Comparing index by index also pins that the statements come back in the order of the
    // entries.
    auto single = insert_into_task_metrics(Dialect::Sqlite, entries[i]);
    ASSERT_TRUE(single.ok());
    EXPECT_EQ((*lite)[i].text(), single->text());
    EXPECT_EQ((*lite)[i].binds(), single->binds());
  }
}

// The deletes share one signature, which lets a table of function pointers drive the test; a
// function with other parameters would not compile into it.
TEST(SqlLogsDelete, IdListDeletes) {
  using Render = Result<Statement> (*)(Dialect, std::vector<std::string>);
  // The rows are filled by position, and table and column are both strings, so exchanging them
  // compiles and shows up just when the check runs. Logs and metrics can be deleted by id or by
  // job, replays by the original job, and audit rows by id.
  const struct {
    Render render;
    std::string table;
    std::string column;
  } deletes[] = {
      {delete_from_task_logs_by_id, "task_logs", "id"},
      {delete_from_task_logs_by_job_id, "task_logs", "job_id"},
      {delete_from_task_metrics_by_id, "task_metrics", "id"},
      {delete_from_task_metrics_by_job_id, "task_metrics", "job_id"},
      {delete_from_replay_history_by_original_job_id, "replay_history", "original_job_id"},
      {delete_from_audit_log_by_id, "audit_log", "id"},
  };
  for (const auto& del : deletes) golden::check_id_list_delete(del.render, del.table, del.column);
}

// Optional filters add a test when present and nothing when absent, so an absent namespace here
// means every namespace. Tests nest to the left in a fixed order, and placeholders are numbered in
// that order: in the log query with every filter the level is $3 and the limit $5, with the level
// alone they are $2 and $3.
TEST(SqlLogsRead, MetricReplayAndLogSelects) {
  // Listings keep rows at or after the bound, purges and dry runs take those strictly before it,
  // so with 5 a row stamped 5 is listed and not purged. Purge reads have a limit but no ORDER BY,
  // so which old rows fill a batch is left to the database. The dry runs count with the purge's
  // test and no limit, giving the full number. The audit prune tests the namespace first, ahead of
  // the time, and its access test is optional.
  const Case cases[] = {
      {"metrics with every filter", [](Dialect d) { return select_task_metrics_since(d, 5, "t", "acme"); },
       "SELECT " + kMetricList +
           R"( FROM "task_metrics" WHERE ((("task_metrics"."recorded_at" >= $1) AND ("task_metrics"."task_name" = $2)) )"
           R"(AND ("task_metrics"."namespace" = $3)) ORDER BY "task_metrics"."recorded_at" DESC)",
       {i64(5), t("t"), t("acme")}},
      {"metrics of a namespace, every task",
       [](Dialect d) { return select_task_metrics_since(d, 5, std::nullopt, "acme"); },
       "SELECT " + kMetricList +
           R"( FROM "task_metrics" WHERE (("task_metrics"."recorded_at" >= $1) AND ("task_metrics"."namespace" = $2)) )"
           R"(ORDER BY "task_metrics"."recorded_at" DESC)",
       {i64(5), t("acme")}},
      {"metrics with the time test only",
       [](Dialect d) { return select_task_metrics_since(d, 5, std::nullopt, std::nullopt); },
       "SELECT " + kMetricList +
           R"( FROM "task_metrics" WHERE ("task_metrics"."recorded_at" >= $1) ORDER BY "task_metrics"."recorded_at" DESC)",
       {i64(5)}},
      {"metric purge batch", [](Dialect d) { return select_task_metrics_ids_by_recorded_at(d, 5, 500); },
       R"(SELECT "task_metrics"."id" FROM "task_metrics" WHERE ("task_metrics"."recorded_at" < $1) LIMIT $2)",
       {i64(5), i64(500)}},
      {"metric dry run", [](Dialect d) { return select_task_metrics_count_by_recorded_at(d, 5); },
       R"(SELECT COUNT(*) FROM "task_metrics" WHERE ("task_metrics"."recorded_at" < $1))", {i64(5)}},
      {"replays of a job",
       [](Dialect d) { return select_replay_history_rows_by_original_job_id_order_replayed_at_desc(d, "j1"); },
       "SELECT " + kReplayList +
           R"( FROM "replay_history" WHERE ("replay_history"."original_job_id" = $1) ORDER BY )"
           R"("replay_history"."replayed_at" DESC)",
       {t("j1")}},
      {"log lines of a job in a namespace", [](Dialect d) { return select_task_logs_by_job(d, "j1", "acme"); },
       "SELECT " + kLogList +
           R"( FROM "task_logs" WHERE (("task_logs"."job_id" = $1) AND ("task_logs"."namespace" = $2)) ORDER BY )"
           R"("task_logs"."logged_at" ASC)",
       {t("j1"), t("acme")}},
      {"log lines of a job", [](Dialect d) { return select_task_logs_by_job(d, "j1", std::nullopt); },
       "SELECT " + kLogList + R"( FROM "task_logs" WHERE ("task_logs"."job_id" = $1) ORDER BY "task_logs"."logged_at" ASC)",
       {t("j1")}},
      {"log query with every filter",
       [](Dialect d) { return select_task_logs_filtered(d, 5, "t", "error", "acme", 100); },
       "SELECT " + kLogList +
           R"( FROM "task_logs" WHERE (((("task_logs"."logged_at" >= $1) AND ("task_logs"."task_name" = $2)) AND )"
           R"(("task_logs"."level" = $3)) AND ("task_logs"."namespace" = $4)) ORDER BY "task_logs"."logged_at" DESC )"
           R"(LIMIT $5)",
       {i64(5), t("t"), t("error"), t("acme"), i64(100)}},
      {"log query with the time test only",
       [](Dialect d) { return select_task_logs_filtered(d, 5, std::nullopt, std::nullopt, std::nullopt, 100); },
       "SELECT " + kLogList +
           R"( FROM "task_logs" WHERE ("task_logs"."logged_at" >= $1) ORDER BY "task_logs"."logged_at" DESC LIMIT $2)",
       {i64(5), i64(100)}},
      {"log query by level", [](Dialect d) { return select_task_logs_filtered(d, 5, std::nullopt, "error", std::nullopt, 9); },
       "SELECT " + kLogList +
           R"( FROM "task_logs" WHERE (("task_logs"."logged_at" >= $1) AND ("task_logs"."level" = $2)) ORDER BY )"
           R"("task_logs"."logged_at" DESC LIMIT $3)",
       {i64(5), t("error"), i64(9)}},
      {"log purge batch", [](Dialect d) { return select_task_logs_ids_by_logged_at(d, 5, 500); },
       R"(SELECT "task_logs"."id" FROM "task_logs" WHERE ("task_logs"."logged_at" < $1) LIMIT $2)",
       {i64(5), i64(500)}},
      {"log dry run", [](Dialect d) { return select_task_logs_count_by_logged_at(d, 5); },
       R"(SELECT COUNT(*) FROM "task_logs" WHERE ("task_logs"."logged_at" < $1))", {i64(5)}},
      {"audit prune of read rows",
       [](Dialect d) { return select_audit_log_ids_before(d, "default", 5, "read", 500); },
       R"(SELECT "audit_log"."id" FROM "audit_log" WHERE ((("audit_log"."namespace" = $1) AND ("audit_log"."at_ms" < $2)) )"
       R"(AND ("audit_log"."access" = $3)) LIMIT $4)",
       {t("default"), i64(5), t("read"), i64(500)}},
      {"audit prune of every row",
       [](Dialect d) { return select_audit_log_ids_before(d, "default", 5, std::nullopt, 500); },
       R"(SELECT "audit_log"."id" FROM "audit_log" WHERE (("audit_log"."namespace" = $1) AND ("audit_log"."at_ms" < $2)) )"
       R"(LIMIT $3)",
       {t("default"), i64(5), i64(500)}},
  };
  for (const Case& c : cases) golden::check(c);
}

}  // namespace
}  // namespace korvel::sql
