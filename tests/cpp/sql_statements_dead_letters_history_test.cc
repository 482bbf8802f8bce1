// Golden texts and bind lists of the `dead_letter`, `job_errors` and `job_dependencies`
// statements in both dialects, and the readers of their rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/sql/sqlite.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/row_read.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

// Table-driven cases get the dialect as a lambda argument. These two names serve the tests that
// build a statement for one dialect at a time, because its text or binds differ by more than
// spelling.
constexpr Dialect kPg = Dialect::Postgres;
constexpr Dialect kLite = Dialect::Sqlite;

// Unwraps a builder's result so that tests can compare text and binds directly. ASSERT_TRUE needs
// a function returning void, so a failed build is recorded here with EXPECT_TRUE, together with
// the error text.
Statement render(Result<Statement> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

using golden::as_sqlite;

// The expected lists spell out the integer width of each bind: counters such as `attempt` and
// `retry_count` are i32, while times, TTLs, limits and offsets are i64.
BindValue i64(int64_t v) { return BindValue::i64(v); }
BindValue i32(int32_t v) { return BindValue::i32(v); }
BindValue text(const char* v) { return BindValue::text(v); }

// Taking a vector lets each test pass its cases as one braced list. A case holds a label, a
// builder that takes the dialect, one text in Postgres spelling, and the binds.
void check(const std::vector<golden::Case>& cases) {
  for (const golden::Case& c : cases) golden::check(c);
}

// All 22 insert columns, in bind order and with the outer parentheses included, so the tests can
// place it straight between the table name and VALUES. The Postgres insert names every one of them
// even when a value is absent.
const std::string kDeadColumns =
    R"(("id", "original_job_id", "queue", "task_name", "payload", "error", "retry_count", "failed_at", )"
    R"("metadata", "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms", "namespace", )"
    R"("dlq_retry_count", "topic", "subscription_name", "shed", "origin_job_id", "job_metadata", "enqueued_by"))";

// The 16 columns of a listing, in the order in which the summary reader takes them by position. It
// leaves out `payload`, `topic`, `subscription_name`, `shed`, `job_metadata` and `enqueued_by`.
// The retry-row case cuts this string at the `error` column, so that name must stay in it exactly
// once in this spelling.
const std::string kSummary =
    R"("dead_letter"."id", "dead_letter"."original_job_id", "dead_letter"."queue", "dead_letter"."task_name", )"
    R"("dead_letter"."error", "dead_letter"."retry_count", "dead_letter"."failed_at", "dead_letter"."metadata", )"
    R"("dead_letter"."notes", "dead_letter"."priority", "dead_letter"."max_retries", "dead_letter"."timeout_ms", )"
    R"("dead_letter"."result_ttl_ms", "dead_letter"."namespace", "dead_letter"."dlq_retry_count", )"
    R"("dead_letter"."origin_job_id")";

// An entry with the required values and, of the optional ones, only `origin_job_id`. Tests add to
// it what they need. `shed` is not set here, yet the inserts still bind it, because it is a plain
// flag and not an optional value.
DeadJobEntry bare_entry() {
  DeadJobEntry e;
  e.id = "d";
  e.original_job_id = "j";
  e.queue = "q";
  e.task_name = "t";
  e.payload = {7};
  e.retry_count = 3;
  e.failed_at = 100;
  e.priority = 1;
  e.max_retries = 3;
  e.timeout_ms = 5000;
  e.dlq_retry_count = 2;
  e.origin_job_id = "j";
  return e;
}

// --- Inserts -----------------------------------------------------------------------------------

TEST(SqlDeadLetterInsert, JobErrorAndDependencyRows) {
  check({
      {"job_errors", [](Dialect d) { return insert_into_job_errors(d, JobError{"e", "j", 2, "boom", 100}); },
       R"(INSERT INTO "job_errors" ("id", "job_id", "attempt", "error", "failed_at") VALUES ($1, $2, $3, $4, $5))",
       {text("e"), text("j"), i32(2), text("boom"), i64(100)}},
      {"job_dependencies", [](Dialect d) { return insert_into_job_dependencies(d, "x", "j2", "j1"); },
       R"(INSERT INTO "job_dependencies" ("id", "job_id", "depends_on_job_id") VALUES ($1, $2, $3))",
       {text("x"), text("j2"), text("j1")}},
  });
}

// With nothing absent, both dialects name the same 22 columns, so the SQLite text can be derived
// from the Postgres one and a single bind list serves both.
TEST(SqlDeadLetterInsert, EveryValuePresentBindsTwentyTwoInColumnOrder) {
  DeadJobEntry e = bare_entry();
  e.error = "boom";
  e.metadata = R"({"k":1})";
  e.notes = "n";
  e.result_ttl_ms = 60;
  e.ns = "ns";
  e.shed = true;
  e.job_metadata = "{}";
  e.enqueued_by = "me";
  // Builds the marker list "$1, $2, ..., $22"; the separator goes in front of every marker but the
  // first.
  std::string values;
  for (int i = 1; i <= 22; ++i) values += (i > 1 ? ", $" : "$") + std::to_string(i);
  const std::string pg = "INSERT INTO \"dead_letter\" " + kDeadColumns + " VALUES (" + values + ")";
  // Position matters: bind n belongs to column n of kDeadColumns. Binds 17 and 18, "tp" and "s",
  // come from the routing passed beside the entry, not from the entry itself.
  const BindList binds = {text("d"),      text("j"),    text("q"),     text("t"),   BindValue::blob({7}),
                          text("boom"),   i32(3),       i64(100),      text(R"({"k":1})"), text("n"),
                          i32(1),         i32(3),       i64(5000),     i64(60),     text("ns"),
                          i32(2),         text("tp"),   text("s"),     BindValue::boolean(true),
                          text("j"),      text("{}"),   text("me")};
  for (Dialect d : {kPg, kLite}) {
    Statement s = render(insert_into_dead_letter(d, {&e, JobRouting{"tp", "s"}}));
    EXPECT_EQ(s.text(), d == kPg ? pg : as_sqlite(pg));
    EXPECT_EQ(s.binds(), binds);
  }
}

// SQLite has no DEFAULT keyword inside a VALUES list, so there an absent value has to drop its
// column, while Postgres keeps a fixed column list. The two texts therefore differ in structure,
// and each case spells out the SQLite columns by hand.
TEST(SqlDeadLetterInsert, AbsentOptionalValuesAreDefaultOnPostgresAndLeftOutOnSqlite) {
  struct Case {
    const char* name;
    DeadJobEntry entry;
    std::string pg_values;
    std::string lite_columns;
  };
  // Shows that presence decides, not content: the empty text takes marker $6, so every later
  // marker moves up by one and the statement has 14 binds where the bare entry has 13.
  DeadJobEntry with_error = bare_entry();
  with_error.error = "";  // an empty text is a value
  std::vector<Case> cases = {
      {"only origin_job_id among the optional values", bare_entry(),
       "($1, $2, $3, $4, $5, DEFAULT, $6, $7, DEFAULT, DEFAULT, $8, $9, $10, DEFAULT, DEFAULT, $11, DEFAULT, "
       "DEFAULT, $12, $13, DEFAULT, DEFAULT)",
       "(`id`, `original_job_id`, `queue`, `task_name`, `payload`, `retry_count`, `failed_at`, `priority`, "
       "`max_retries`, `timeout_ms`, `dlq_retry_count`, `shed`, `origin_job_id`)"},
      {"with an empty error text", with_error,
       "($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, DEFAULT, $9, $10, $11, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, "
       "$13, $14, DEFAULT, DEFAULT)",
       "(`id`, `original_job_id`, `queue`, `task_name`, `payload`, `error`, `retry_count`, `failed_at`, "
       "`priority`, `max_retries`, `timeout_ms`, `dlq_retry_count`, `shed`, `origin_job_id`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without routing, `topic` and `subscription_name` count as absent, so both become DEFAULT
    // here and disappear from the SQLite column list.
    Statement pg = render(insert_into_dead_letter(kPg, {&c.entry, std::nullopt}));
    EXPECT_EQ(pg.text(), "INSERT INTO \"dead_letter\" " + kDeadColumns + " VALUES " + c.pg_values);
    Statement lite = render(insert_into_dead_letter(kLite, {&c.entry, std::nullopt}));
    // The number of SQLite markers is taken from the Postgres binds. For the bare entry that is
    // 13, which must also be the number of names in lite_columns.
    const size_t n = pg.binds().size();
    std::string markers;
    for (size_t i = 0; i < n; ++i) markers += i > 0 ? ", ?" : "?";
    EXPECT_EQ(lite.text(), "INSERT INTO `dead_letter` " + c.lite_columns + " VALUES (" + markers + ")");
    // DEFAULT consumes no bind, so leaving a column out on SQLite removes nothing from the list,
    // and both dialects bind the same values in the same order.
    EXPECT_EQ(lite.binds(), pg.binds());
  }
}

// --- Deletes -----------------------------------------------------------------------------------

TEST(SqlDeadLetterDelete, ByKeyAndByComposedFilter) {
  // The key argument picks the column that is compared. For these deletes a missing namespace adds
  // no condition at all, so rows of every namespace match; the count and trim reads further down
  // treat it as IS NULL instead.
  check({
      {"one by id", [](Dialect d) { return delete_from_dead_letter_by_id(d, "d"); },
       R"(DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = $1))", {text("d")}},
      {"delete_dead, no namespace",
       [](Dialect d) { return delete_from_dead_letter_by_filter(d, DeadLetterKey::Id, "d", std::nullopt); },
       R"(DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = $1))", {text("d")}},
      {"delete_dead, namespace",
       [](Dialect d) { return delete_from_dead_letter_by_filter(d, DeadLetterKey::Id, "d", "n"); },
       R"(DELETE FROM "dead_letter" WHERE (("dead_letter"."id" = $1) AND ("dead_letter"."namespace" = $2)))",
       {text("d"), text("n")}},
      {"purge_dead_by_task, no namespace",
       [](Dialect d) { return delete_from_dead_letter_by_filter(d, DeadLetterKey::TaskName, "t", std::nullopt); },
       R"(DELETE FROM "dead_letter" WHERE ("dead_letter"."task_name" = $1))", {text("t")}},
      {"purge_dead_by_task, namespace",
       [](Dialect d) { return delete_from_dead_letter_by_filter(d, DeadLetterKey::TaskName, "t", "n"); },
       R"(DELETE FROM "dead_letter" WHERE (("dead_letter"."task_name" = $1) AND ("dead_letter"."namespace" = $2)))",
       {text("t"), text("n")}},
  });
}

// On Postgres the whole list travels as one array bind, so the text stays the same for any number
// of ids. On SQLite the text grows with the list, and an empty list needs a form of its own.
TEST(SqlDeadLetterDelete, IdListsAreOneArrayOnPostgresAndOneMarkerPerIdOnSqlite) {
  struct Case {
    const char* name;
    // The three builders share one signature, so their addresses can sit in the same table.
    std::function<Result<Statement>(Dialect, std::vector<std::string>)> make;
    std::string pg;
    std::string lite_two;
    std::string lite_none;
  };
  std::vector<Case> cases = {
      {"job_errors by id", &delete_from_job_errors_by_id,
       R"(DELETE FROM "job_errors" WHERE ("job_errors"."id" = ANY($1)))",
       "DELETE FROM `job_errors` WHERE (`job_errors`.`id` IN (?, ?))", "DELETE FROM `job_errors` WHERE (1=0)"},
      {"job_errors by job id", &delete_from_job_errors_by_job_id,
       R"(DELETE FROM "job_errors" WHERE ("job_errors"."job_id" = ANY($1)))",
       "DELETE FROM `job_errors` WHERE (`job_errors`.`job_id` IN (?, ?))", "DELETE FROM `job_errors` WHERE (1=0)"},
      {"dead_letter by ids", &delete_from_dead_letter_by_ids,
       R"(DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = ANY($1)))",
       "DELETE FROM `dead_letter` WHERE (`dead_letter`.`id` IN (?, ?))", "DELETE FROM `dead_letter` WHERE (1=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statement pg = render(c.make(kPg, {"a", "b"}));
    EXPECT_EQ(pg.text(), c.pg);
    EXPECT_EQ(pg.binds(), BindList{BindValue::text_list({"a", "b"})});
    // An empty list keeps the same Postgres text: `= ANY` over an empty array is true for no row,
    // so nothing is deleted.
    EXPECT_EQ(render(c.make(kPg, {})).text(), c.pg);
    Statement two = render(c.make(kLite, {"a", "b"}));
    EXPECT_EQ(two.text(), c.lite_two);
    EXPECT_EQ(two.binds(), (BindList{text("a"), text("b")}));
    // With no ids SQLite gets the constant false condition `1=0` and no binds. The delete still
    // runs but matches nothing; dropping the condition instead would empty the table.
    Statement none = render(c.make(kLite, {}));
    EXPECT_EQ(none.text(), c.lite_none);
    EXPECT_TRUE(none.binds().empty());
  }
}

// An edge goes away when either of its ends is in the chunk, so the ids are needed once per
// column. On SQLite a chunk of n ids takes 2n markers, which count towards its limit on bound
// variables: two ids give the four binds a, b, a, b.
TEST(SqlDeadLetterDelete, DependencyEdgesBindTheChunkOnBothSides) {
  Statement pg = render(delete_from_job_dependencies_by_job_id_depends_on_job_id(kPg, {"a", "b"}));
  EXPECT_EQ(pg.text(), R"(DELETE FROM "job_dependencies" WHERE (("job_dependencies"."job_id" = ANY($1)) OR )"
                       R"(("job_dependencies"."depends_on_job_id" = ANY($2))))");
  EXPECT_EQ(pg.binds(), (BindList{BindValue::text_list({"a", "b"}), BindValue::text_list({"a", "b"})}));

  Statement lite = render(delete_from_job_dependencies_by_job_id_depends_on_job_id(kLite, {"a", "b"}));
  EXPECT_EQ(lite.text(), "DELETE FROM `job_dependencies` WHERE ((`job_dependencies`.`job_id` IN (?, ?)) OR "
                         "(`job_dependencies`.`depends_on_job_id` IN (?, ?)))");
  EXPECT_EQ(lite.binds(), (BindList{text("a"), text("b"), text("a"), text("b")}));

  // Each side of the OR becomes false by itself, so an empty chunk removes no edge.
  Statement none = render(delete_from_job_dependencies_by_job_id_depends_on_job_id(kLite, {}));
  EXPECT_EQ(none.text(), "DELETE FROM `job_dependencies` WHERE ((1=0) OR (1=0))");
  EXPECT_TRUE(none.binds().empty());
}

// --- Reads -------------------------------------------------------------------------------------

TEST(SqlDeadLetterSelect, Listings) {
  const std::string head = "SELECT " + kSummary + R"( FROM "dead_letter")";
  const std::string newest = R"( ORDER BY "dead_letter"."failed_at" DESC)";
  // The id breaks ties between rows with the same `failed_at`. It is ordered with the same "C"
  // collation that the cursor condition uses; if the two differed, pages could skip or repeat
  // rows. The text ends after LIMIT so that each case can add its own marker number.
  const std::string keyset_order = R"( ORDER BY "dead_letter"."failed_at" DESC, "dead_letter"."id" COLLATE "C" DESC LIMIT )";
  // The page builder hands a limit of -1 through unchanged, while the by-task builder raises an
  // offset of -3 to 0. An absent filter adds no condition and no bind, so the LIMIT marker moves
  // from $7 with a cursor and all filters down to $1 with none.
  check({
      {"page, namespace", [](Dialect d) { return select_dead_letter_page(d, "n", 10, 5); },
       head + R"( WHERE ("dead_letter"."namespace" = $1))" + newest + " LIMIT $2 OFFSET $3",
       {text("n"), i64(10), i64(5)}},
      {"page, no namespace, limit bound as given", [](Dialect d) { return select_dead_letter_page(d, {}, -1, 0); },
       head + newest + " LIMIT $1 OFFSET $2", {i64(-1), i64(0)}},
      {"by task, namespace", [](Dialect d) { return select_dead_letter_page_by_task(d, "t", "n", 10, 5); },
       head + R"( WHERE (("dead_letter"."task_name" = $1) AND ("dead_letter"."namespace" = $2)))" + newest +
           " LIMIT $3 OFFSET $4",
       {text("t"), text("n"), i64(10), i64(5)}},
      {"by task, negative offset bound as 0",
       [](Dialect d) { return select_dead_letter_page_by_task(d, "t", std::nullopt, 10, -3); },
       head + R"( WHERE ("dead_letter"."task_name" = $1))" + newest + " LIMIT $2 OFFSET $3",
       {text("t"), i64(10), i64(0)}},
      {"after, every condition",
       [](Dialect d) {
         // The cursor is the last row already seen. After {90, "c"} come rows with `failed_at`
         // below 90, and rows at exactly 90 whose id sorts below "c": (90, "b") follows, (90, "d")
         // does not. The time is bound twice because two markers compare against it. The filters
         // then bind in the order namespace, queue, task.
         return select_dead_letter_page_after(d, records::KeysetCursor{90, "c"}, {"n", "q", "t"}, 10);
       },
       head +
           R"( WHERE ((((("dead_letter"."failed_at" < $1) OR (("dead_letter"."failed_at" = $2) AND )"
           R"(("dead_letter"."id" COLLATE "C" < $3))) AND ("dead_letter"."namespace" = $4)) AND ("dead_letter"."queue" = $5)) )"
           R"(AND ("dead_letter"."task_name" = $6)))" +
           keyset_order + "$7",
       {i64(90), i64(90), text("c"), text("n"), text("q"), text("t"), i64(10)}},
      {"after, first page", [](Dialect d) { return select_dead_letter_page_after(d, std::nullopt, {}, 10); },
       head + keyset_order + "$1", {i64(10)}},
      {"after, namespace only",
       [](Dialect d) { return select_dead_letter_page_after(d, std::nullopt, {"n", {}, {}}, 10); },
       head + R"( WHERE ("dead_letter"."namespace" = $1))" + keyset_order + "$2", {text("n"), i64(10)}},
  });
}

// Here a missing namespace means rows whose namespace is NULL, not rows of every namespace, so a
// caller without one never picks up the rows of a named namespace.
TEST(SqlDeadLetterSelect, DueForRetryScopesTheNamespace) {
  const std::string head = "SELECT " + kSummary + R"( FROM "dead_letter")";
  // Shared start of the condition, left open for the namespace part to close. The time bound is
  // inclusive and the retry bound is strict: with 500 and 1, a row that failed at 500 with
  // `dlq_retry_count` 0 is due, and one with count 1 is not. Shed rows are kept out by binding
  // false.
  const std::string cond =
      R"( WHERE ((((("dead_letter"."failed_at" <= $1) AND ("dead_letter"."dlq_retry_count" < $2)) AND )"
      R"(("dead_letter"."queue" = ANY($3))) AND ("dead_letter"."shed" = $4)) AND )";
  const std::string order = R"( ORDER BY "dead_letter"."failed_at" ASC LIMIT )";

  Statement with_ns = render(select_dead_letter_due_for_retry(kPg, 500, 1, {"q1", "q2"}, "n", 50));
  EXPECT_EQ(with_ns.text(), head + cond + R"(("dead_letter"."namespace" = $5)))" + order + "$6");
  EXPECT_EQ(with_ns.binds(), (BindList{i64(500), i32(1), BindValue::text_list({"q1", "q2"}),
                                       BindValue::boolean(false), text("n"), i64(50)}));

  // IS NULL takes no bind, so the LIMIT marker moves from $6 to $5.
  Statement no_ns = render(select_dead_letter_due_for_retry(kPg, 500, 1, {"q1"}, std::nullopt, 50));
  EXPECT_EQ(no_ns.text(), head + cond + R"(("dead_letter"."namespace" IS NULL)))" + order + "$5");

  // Written out by hand because the queue array turns into one marker per queue, which shifts
  // everything behind it: two queues make seven binds where Postgres has six.
  Statement lite = render(select_dead_letter_due_for_retry(kLite, 500, 1, {"q1", "q2"}, "n", 50));
  EXPECT_EQ(lite.text(),
            as_sqlite(head) +
                " WHERE (((((`dead_letter`.`failed_at` <= ?) AND (`dead_letter`.`dlq_retry_count` < ?)) AND "
                "(`dead_letter`.`queue` IN (?, ?))) AND (`dead_letter`.`shed` = ?)) AND (`dead_letter`.`namespace` = "
                "?)) ORDER BY `dead_letter`.`failed_at` ASC LIMIT ?");
  EXPECT_EQ(lite.binds(), (BindList{i64(500), i32(1), text("q1"), text("q2"), BindValue::boolean(false), text("n"),
                                    i64(50)}));

  // With no queues the list turns into `1=0` in the middle of the condition, so no row is due.
  // Four binds remain: the time, the retry bound, the shed flag and the limit.
  Statement none = render(select_dead_letter_due_for_retry(kLite, 500, 1, {}, std::nullopt, 50));
  EXPECT_NE(none.text().find("AND (1=0)) AND (`dead_letter`.`shed` = ?)"), std::string::npos) << none.text();
  // ASSERT stops the test here if the list is shorter, so the index below cannot run past its end.
  ASSERT_EQ(none.binds().size(), 4u);
  EXPECT_EQ(none.binds()[2], BindValue::boolean(false));  // the shed flag is the third bind
}

TEST(SqlDeadLetterSelect, TrimPurgeRetryAndRetentionReads) {
  const std::string ids = R"(SELECT "dead_letter"."id" FROM "dead_letter")";
  const std::string count = R"(SELECT COUNT(*) FROM "dead_letter")";
  // The id settles equal times, so which rows count as the oldest does not depend on the order in
  // which the database finds them.
  const std::string oldest = R"( ORDER BY "dead_letter"."failed_at" ASC, "dead_letter"."id" ASC LIMIT )";
  // Rows without a TTL of their own are measured against a cutoff given by the caller. Together
  // with ttl_set this splits the table, since a row's `result_ttl_ms` is either NULL or not, and
  // no row can match both.
  const std::string ttl_unset =
      R"( WHERE (("dead_letter"."result_ttl_ms" IS NULL) AND ("dead_letter"."failed_at" < $1)))";
  // Rows with their own TTL expire by their own sum. With a bind of 8, a row that failed at 5 with
  // TTL 2 matches, as 7 < 8, but with TTL 3 it does not, as 8 < 8 is false.
  const std::string ttl_set =
      R"( WHERE (("dead_letter"."result_ttl_ms" IS NOT NULL) AND (("dead_letter"."failed_at" + )"
      R"("dead_letter"."result_ttl_ms") < $1)))";
  // Each count shares its condition with the matching id read, so both speak of the same rows,
  // apart from the LIMIT. A missing namespace means IS NULL for the count and oldest reads, but no
  // condition for the failed-before read. The retry row is the summary list with `payload` put in
  // before `error` and two columns added at the end, 19 in all.
  check({
      {"count, namespace", [](Dialect d) { return select_dead_letter_count_in_namespace(d, "n"); },
       count + R"( WHERE ("dead_letter"."namespace" = $1))", {text("n")}},
      {"count, no namespace", [](Dialect d) { return select_dead_letter_count_in_namespace(d, std::nullopt); },
       count + R"( WHERE ("dead_letter"."namespace" IS NULL))", {}},
      {"oldest, namespace", [](Dialect d) { return select_dead_letter_ids_oldest_in_namespace(d, "n", 7); },
       ids + R"( WHERE ("dead_letter"."namespace" = $1))" + oldest + "$2", {text("n"), i64(7)}},
      {"oldest, no namespace",
       [](Dialect d) { return select_dead_letter_ids_oldest_in_namespace(d, std::nullopt, 7); },
       ids + R"( WHERE ("dead_letter"."namespace" IS NULL))" + oldest + "$1", {i64(7)}},
      {"failed before, namespace", [](Dialect d) { return select_dead_letter_ids_failed_before(d, 9, "n", 500); },
       ids + R"( WHERE (("dead_letter"."failed_at" < $1) AND ("dead_letter"."namespace" = $2)) LIMIT $3)",
       {i64(9), text("n"), i64(500)}},
      {"failed before, no namespace",
       [](Dialect d) { return select_dead_letter_ids_failed_before(d, 9, std::nullopt, 500); },
       ids + R"( WHERE ("dead_letter"."failed_at" < $1) LIMIT $2)", {i64(9), i64(500)}},
      {"retry row", [](Dialect d) { return select_dead_letter_rows_by_id(d, "d"); },
       "SELECT " + kSummary.substr(0, kSummary.find(R"("dead_letter"."error")")) +
           R"("dead_letter"."payload", )" + kSummary.substr(kSummary.find(R"("dead_letter"."error")")) +
           R"(, "dead_letter"."job_metadata", "dead_letter"."enqueued_by" FROM "dead_letter" WHERE )"
           R"(("dead_letter"."id" = $1) LIMIT $2)",
       {text("d"), i64(1)}},
      {"window ids", [](Dialect d) { return select_dead_letter_ids_by_result_ttl_ms_null_failed_at(d, 9, 500); },
       ids + ttl_unset + " LIMIT $2", {i64(9), i64(500)}},
      {"own ttl ids",
       [](Dialect d) { return select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(d, 8, 500); },
       ids + ttl_set + " LIMIT $2", {i64(8), i64(500)}},
      {"window count", [](Dialect d) { return select_dead_letter_count_by_result_ttl_ms_null_failed_at(d, 9); },
       count + ttl_unset, {i64(9)}},
      {"own ttl count",
       [](Dialect d) { return select_dead_letter_count_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(d, 8); },
       count + ttl_set, {i64(8)}},
      {"topic backlog",
       [](Dialect d) {
         // Only rows with a subscription name are counted, one result row per pair of topic and
         // subscription. The statement takes no values, so its bind list is empty.
         return select_dead_letter_topic_subscription_name_count_id_by_subscription_name_notnull_grouped(d);
       },
       R"(SELECT "dead_letter"."topic", "dead_letter"."subscription_name", count("dead_letter"."id") FROM )"
       R"("dead_letter" WHERE ("dead_letter"."subscription_name" IS NOT NULL) GROUP BY "dead_letter"."topic", )"
       R"("dead_letter"."subscription_name")",
       {}},
  });
}

// The history comes back in attempt order, oldest attempt first. The id and count reads share a
// strict bound, so an error that failed at exactly 9 is neither listed nor counted for a bound of
// 9.
TEST(SqlDeadLetterSelect, JobErrorReads) {
  check({
      {"history", [](Dialect d) { return select_job_errors_rows_by_job_id_order_attempt_asc(d, "j"); },
       R"(SELECT "job_errors"."id", "job_errors"."job_id", "job_errors"."attempt", "job_errors"."error", )"
       R"("job_errors"."failed_at" FROM "job_errors" WHERE ("job_errors"."job_id" = $1) ORDER BY )"
       R"("job_errors"."attempt" ASC)",
       {text("j")}},
      {"ids", [](Dialect d) { return select_job_errors_ids_by_failed_at(d, 9, 500); },
       R"(SELECT "job_errors"."id" FROM "job_errors" WHERE ("job_errors"."failed_at" < $1) LIMIT $2)",
       {i64(9), i64(500)}},
      {"count", [](Dialect d) { return select_job_errors_count_by_failed_at(d, 9); },
       R"(SELECT COUNT(*) FROM "job_errors" WHERE ("job_errors"."failed_at" < $1))", {i64(9)}},
  });
}

// --- Row readers, over rows made of literals on an in-memory database -----------------------------

class SqlDeadLetterRead : public ::testing::Test {
 protected:
  // Each test gets its own empty in-memory database. No tables are created, because the rows are
  // made by SELECTs of literals.
  void SetUp() override {
    auto c = SqliteConnection::open(":memory:");
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    conn_.emplace(std::move(c).value());
  }

  // Prepares the SELECT, steps to its first row and hands that row to the reader. The literals
  // have no column names, so they must stand in the order in which the reader takes its columns.
  // The statement ends with this call, so the returned value must not point into the row.
  template <class R>
  R read(const std::string& select, R (*reader)(const SqliteRow&)) {
    auto s = conn_->prepare(select);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    auto row = s->step();
    // A step can fail, or succeed without a row; both are ruled out before the reader touches any
    // column.
    EXPECT_TRUE(row.ok() && *row);
    return reader(SqliteRow(*s));
  }

  // Optional because the connection is opened in SetUp, where a failure can be reported, and not
  // when the fixture is constructed.
  std::optional<SqliteConnection> conn_;
};

TEST_F(SqlDeadLetterRead, SummaryRowLeavesThePayloadEmpty) {
  auto got = read("SELECT 'd', 'j', 'q', 't', 'boom', 3, 100, NULL, 'nt', 1, 3, 5000, 60, NULL, 2, 'o'",
                  &read_dead_job_summary);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // `metadata` and `ns` are left unset on purpose: they stand for the NULLs in places 8 and 14 of
  // the row, which must come back as absent values.
  DeadJobSummary want;
  want.id = "d";
  want.original_job_id = "j";
  want.queue = "q";
  want.task_name = "t";
  want.error = "boom";
  want.retry_count = 3;
  want.failed_at = 100;
  want.notes = "nt";
  want.priority = 1;
  want.max_retries = 3;
  want.timeout_ms = 5000;
  want.result_ttl_ms = 60;
  want.dlq_retry_count = 2;
  want.origin_job_id = "o";
  EXPECT_EQ(*got, want);
}

// The 19 literals follow the column order of the retry-row statement, with the payload fifth and
// the two lineage texts last. NULLs in `error` and `origin_job_id` must read as absent, not as
// empty texts.
TEST_F(SqlDeadLetterRead, RetryRowReadsPayloadAndLineage) {
  auto got = read("SELECT 'd', 'j', 'q', 't', x'0708', NULL, 3, 100, '{}', NULL, 1, 3, 5000, NULL, 'n', 2, NULL, "
                  "'{\"a\":1}', 'me'",
                  &read_dead_letter_retry_row);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->payload, (Bytes{7, 8}));
  EXPECT_FALSE(got->error.has_value());
  EXPECT_EQ(got->metadata, "{}");
  EXPECT_EQ(got->ns, "n");
  EXPECT_FALSE(got->origin_job_id.has_value());
  EXPECT_EQ(got->job_metadata, R"({"a":1})");
  EXPECT_EQ(got->enqueued_by, "me");
}

TEST_F(SqlDeadLetterRead, JobErrorRowAndItsFailures) {
  auto ok = read("SELECT 'e', 'j', 2, 'boom', 100", &read_job_error);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, (JobError{"e", "j", 2, "boom", 100}));

  // Three ways for a row to be unusable: a NULL number, a NULL text, and a row that ends before
  // the third column. Each must give a Storage error and not a JobError filled with default
  // values.
  for (const char* bad : {"SELECT 'e', 'j', NULL, 'boom', 100", "SELECT 'e', 'j', 2, NULL, 100", "SELECT 'e', 'j'"}) {
    auto got = read(bad, &read_job_error);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().kind(), ErrorKind::Storage);
  }
  // The fifth value, the payload, is the one that makes this row fail. The NULL right after it is
  // `error`, which may be absent, as the test above shows.
  auto no_payload = read("SELECT 'd', 'j', 'q', 't', NULL, NULL, 3, 100, NULL, NULL, 1, 3, 5000, NULL, NULL, 2, NULL, "
                         "NULL, NULL",
                         &read_dead_letter_retry_row);
  EXPECT_FALSE(no_payload.ok());
}

}  // namespace
}  // namespace korvel::sql
