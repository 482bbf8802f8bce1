// Golden texts and binds of the statements over periodic_tasks and dashboard_settings.
#include <gtest/gtest.h>

#include <string>

#include "core/sql/statements/periodic_settings.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

using golden::b;
using golden::Case;
using golden::i64;
using golden::null;
using golden::t;

// This list has eleven columns, one more than the insert: last_run is read but not written at
// registration.
const std::string kPeriodicList =
    R"("periodic_tasks"."name", "periodic_tasks"."task_name", "periodic_tasks"."cron_expr", "periodic_tasks"."args", )"
    R"("periodic_tasks"."kwargs", "periodic_tasks"."queue", "periodic_tasks"."enabled", "periodic_tasks"."last_run", )"
    R"("periodic_tasks"."next_run", "periodic_tasks"."timezone", "periodic_tasks"."namespace")";

// Insert column names stand without the table name, unlike those in the select list. As last_run
// is missing here, a new row gets whatever the table gives that column by default.
const std::string kPeriodicColumns =
    R"(("name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "next_run", "timezone", "namespace"))";

// Sets what both registration tests need and leaves args, kwargs and enabled as a new
// PeriodicEntry has them. The expected binds rely on that: args and kwargs count as absent, and
// enabled is bound as true. Time zone and namespace are parameters because they change the shape
// of the statements.
PeriodicEntry entry(std::optional<std::string> tz, std::optional<std::string> ns) {
  PeriodicEntry e;
  e.name = "nightly";
  e.task_name = "report";
  e.cron_expr = "0 2 * * *";
  e.queue = "default";
  // No other number occurs in the entry, so 5000 among the binds can be traced to next_run alone.
  e.next_run = 5000;
  e.timezone = std::move(tz);
  e.ns = std::move(ns);
  return e;
}

TEST(SqlControlPeriodic, InsertWritesDefaultForAbsentValues) {
  PeriodicEntry full = entry("UTC", "acme");
  // The two blobs hold different bytes, so that binding kwargs in the place of args would be
  // noticed.
  full.args = Bytes{1};
  full.kwargs = Bytes{2};
  // With args and kwargs absent, the queue moves from $6 to $4 and next_run from $8 to $6, since
  // DEFAULT takes no number. The ten columns then need six binds, and the SQLite text names just
  // those six columns.
  const Case cases[] = {
      {"every value", [&](Dialect d) { return insert_into_periodic_tasks(d, full); },
       R"(INSERT INTO "periodic_tasks" )" + kPeriodicColumns + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
       {t("nightly"), t("report"), t("0 2 * * *"), BindValue::blob({1}), BindValue::blob({2}), t("default"), b(true),
        i64(5000), t("UTC"), t("acme")}},
      {"only the required values",
       [](Dialect d) { return insert_into_periodic_tasks(d, entry(std::nullopt, std::nullopt)); },
       R"(INSERT INTO "periodic_tasks" )" + kPeriodicColumns +
           " VALUES ($1, $2, $3, DEFAULT, DEFAULT, $4, $5, $6, DEFAULT, DEFAULT)",
       {t("nightly"), t("report"), t("0 2 * * *"), t("default"), b(true), i64(5000)},
       "INSERT INTO `periodic_tasks` (`name`, `task_name`, `cron_expr`, `queue`, `enabled`, `next_run`) VALUES (?, "
       "?, ?, ?, ?, ?)"},
  };
  for (const Case& c : cases) golden::check(c);
}

// The CASE replaces next_run when the cron expression or the time zone differs from the stored
// row, and otherwise writes the stored value back, so repeating a registration does not move the
// next fire. SQL evaluates it against the row as it was before the update, although cron_expr is
// assigned earlier in the same SET. The columns enabled and last_run are not in the SET list, so a
// paused task stays paused.
TEST(SqlControlPeriodic, ReRegistrationKeepsNextRunUnlessTheScheduleChanged) {
  // These six assignments have the same text in both cases, because absent values are bound as
  // typed nulls here and not left out. An update with no args thus clears the stored ones, and the
  // CASE starts at $7 either way.
  const std::string set =
      R"(UPDATE "periodic_tasks" SET "task_name" = $1, "cron_expr" = $2, "args" = $3, "kwargs" = $4, "queue" = $5, )"
      R"("timezone" = $6, "next_run" = CASE WHEN )";
  // Comparing with NULL gives NULL, not true, so the time zone test depends on the new value. If
  // it is absent, a change means the stored one IS NOT NULL; if present, the stored one is either
  // NULL or different.
  const Case cases[] = {
      {"no time zone, no namespace",
       [](Dialect d) {
         // The cron expression is bound twice, as $2 to store and as $7 to compare. The absent
         // time zone needs no second bind, so next_run is $8 and the name $9.
         return update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run(
             d, entry(std::nullopt, std::nullopt));
       },
       set + R"(((("periodic_tasks"."cron_expr" != $7) OR ("periodic_tasks"."timezone" IS NOT NULL))) THEN ($8) )"
             R"(ELSE ("periodic_tasks"."next_run") END WHERE (("periodic_tasks"."namespace" IS NULL) AND )"
             R"(("periodic_tasks"."name" = $9)))",
       {t("report"), t("0 2 * * *"), null(BindType::Blob), null(BindType::Blob), t("default"), null(BindType::Text),
        t("0 2 * * *"), i64(5000), t("nightly")}},
      {"a time zone and a namespace",
       [](Dialect d) {
         // The time zone is now bound twice as well, as $6 and $8, which pushes next_run to $9,
         // the namespace to $10 and the name to $11.
         return update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run(
             d, entry("Europe/Berlin", "acme"));
       },
       set + R"((((("periodic_tasks"."cron_expr" != $7) OR ("periodic_tasks"."timezone" IS NULL)) OR )"
             R"(("periodic_tasks"."timezone" != $8))) THEN ($9) ELSE ("periodic_tasks"."next_run") END WHERE )"
             R"((("periodic_tasks"."namespace" = $10) AND ("periodic_tasks"."name" = $11)))",
       {t("report"), t("0 2 * * *"), null(BindType::Blob), null(BindType::Blob), t("default"), t("Europe/Berlin"),
        t("0 2 * * *"), t("Europe/Berlin"), i64(5000), t("acme"), t("nightly")}},
  };
  for (const Case& c : cases) golden::check(c);
}

// For pausing, deleting and listing, an absent namespace is a scope of its own: the test becomes
// IS NULL and matches rows without a namespace. An equality with a null bind would match no row.
// The read of due tasks differs, as there an absent namespace drops the test.
TEST(SqlControlPeriodic, UpdatesDeletesAndReadsByNamespaceScope) {
  // A task is due when it is enabled and next_run is at or before the given time, so one set for
  // 99 is due at 99. Recording a fire writes last_run and next_run in one statement, so no reader
  // sees one without the other.
  const Case cases[] = {
      {"pause in a namespace", [](Dialect d) { return update_periodic_tasks_set_enabled(d, false, "acme", "n"); },
       R"(UPDATE "periodic_tasks" SET "enabled" = $1 WHERE (("periodic_tasks"."namespace" = $2) AND )"
       R"(("periodic_tasks"."name" = $3)))",
       {b(false), t("acme"), t("n")}},
      {"resume without a namespace",
       [](Dialect d) { return update_periodic_tasks_set_enabled(d, true, std::nullopt, "n"); },
       R"(UPDATE "periodic_tasks" SET "enabled" = $1 WHERE (("periodic_tasks"."namespace" IS NULL) AND )"
       R"(("periodic_tasks"."name" = $2)))",
       {b(true), t("n")}},
      {"record a fire", [](Dialect d) { return update_periodic_tasks_set_last_run_next_run(d, 10, 20, "acme", "n"); },
       R"(UPDATE "periodic_tasks" SET "last_run" = $1, "next_run" = $2 WHERE (("periodic_tasks"."namespace" = $3) )"
       R"(AND ("periodic_tasks"."name" = $4)))",
       {i64(10), i64(20), t("acme"), t("n")}},
      {"delete in a namespace", [](Dialect d) { return delete_from_periodic_tasks_by_name(d, "acme", "n"); },
       R"(DELETE FROM "periodic_tasks" WHERE (("periodic_tasks"."namespace" = $1) AND ("periodic_tasks"."name" = $2)))",
       {t("acme"), t("n")}},
      {"delete without a namespace",
       [](Dialect d) { return delete_from_periodic_tasks_by_name(d, std::nullopt, "n"); },
       R"(DELETE FROM "periodic_tasks" WHERE (("periodic_tasks"."namespace" IS NULL) AND ("periodic_tasks"."name" = $1)))",
       {t("n")}},
      {"listing of a namespace", [](Dialect d) { return select_periodic_tasks_rows_by_filter(d, "acme"); },
       "SELECT " + kPeriodicList + R"( FROM "periodic_tasks" WHERE ("periodic_tasks"."namespace" = $1))",
       {t("acme")}},
      {"listing without a namespace",
       [](Dialect d) { return select_periodic_tasks_rows_by_filter(d, std::nullopt); },
       "SELECT " + kPeriodicList + R"( FROM "periodic_tasks" WHERE ("periodic_tasks"."namespace" IS NULL))", {}},
      {"due tasks without a namespace test every namespace",
       [](Dialect d) { return select_periodic_tasks_by_filter(d, 99, std::nullopt); },
       "SELECT " + kPeriodicList +
           R"( FROM "periodic_tasks" WHERE (("periodic_tasks"."enabled" = $1) AND ("periodic_tasks"."next_run" <= $2)))",
       {b(true), i64(99)}},
      {"due tasks of a namespace", [](Dialect d) { return select_periodic_tasks_by_filter(d, 99, "acme"); },
       "SELECT " + kPeriodicList +
           R"( FROM "periodic_tasks" WHERE ((("periodic_tasks"."enabled" = $1) AND ("periodic_tasks"."next_run" <= $2)) )"
           R"(AND ("periodic_tasks"."namespace" = $3)))",
       {b(true), i64(99), t("acme")}},
  };
  for (const Case& c : cases) golden::check(c);
}

TEST(SqlControlSettings, StatementsInBothDialects) {
  // The same three columns in the same order serve the read of all settings and the read of one.
  const std::string list =
      R"("dashboard_settings"."key", "dashboard_settings"."value", "dashboard_settings"."updated_at")";
  // The plain set binds value and time twice, as $2 and $3 for a new row and as $4 and $5 for an
  // existing one. Set if unset leaves an existing row alone. Compare and set adds the old value to
  // the test, so if the stored value has changed meanwhile, no row matches and nothing is written.
  // The limit of 1 is a bind, not part of the text.
  const Case cases[] = {
      {"set", [](Dialect d) { return upsert_dashboard_settings(d, "k", "v", 7); },
       R"(INSERT INTO "dashboard_settings" ("key", "value", "updated_at") VALUES ($1, $2, $3) ON CONFLICT ("key") )"
       R"(DO UPDATE SET "value" = $4, "updated_at" = $5)",
       {t("k"), t("v"), i64(7), t("v"), i64(7)}},
      {"set if unset", [](Dialect d) { return upsert_dashboard_settings_2(d, "k", "v", 7); },
       R"(INSERT INTO "dashboard_settings" ("key", "value", "updated_at") VALUES ($1, $2, $3) ON CONFLICT DO NOTHING)",
       {t("k"), t("v"), i64(7)}},
      {"compare and set",
       [](Dialect d) { return update_dashboard_settings_set_value_updated_at(d, "new", 7, "k", "old"); },
       R"(UPDATE "dashboard_settings" SET "value" = $1, "updated_at" = $2 WHERE (("dashboard_settings"."key" = $3) )"
       R"(AND ("dashboard_settings"."value" = $4)))",
       {t("new"), i64(7), t("k"), t("old")}},
      {"delete", [](Dialect d) { return delete_from_dashboard_settings_by_key(d, "k"); },
       R"(DELETE FROM "dashboard_settings" WHERE ("dashboard_settings"."key" = $1))", {t("k")}},
      {"all settings", [](Dialect d) { return select_dashboard_settings_key_value_updated_at_all(d); },
       "SELECT " + list + R"( FROM "dashboard_settings")", {}},
      {"one setting", [](Dialect d) { return select_dashboard_settings_key_value_updated_at_by_key(d, "k"); },
       "SELECT " + list + R"( FROM "dashboard_settings" WHERE ("dashboard_settings"."key" = $1) LIMIT $2)",
       {t("k"), i64(1)}},
  };
  for (const Case& c : cases) golden::check(c);
}

}  // namespace
}  // namespace korvel::sql
