// Golden texts and bind lists of the `archived_jobs` statements in both dialects, and the readers
// that turn archived rows into `Job` records.
#include <gtest/gtest.h>

#include "core/records/unreadable.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/sql/sqlite.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/row_read.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

// Builds the expected SQL for archiving, listing, counting and purging jobs and compares it whole,
// together with the typed binds. `kAllColumns` gives the column order that the expected inserts
// and select lists share, and the literal rows fed to the readers follow the same order by hand,
// so a column change has to reach both. Expected texts are mostly written for Postgres and turned
// into SQLite's form, with separate literals where the two differ in structure. The reader tests
// alone use a connection, and select constants on it without a table.
constexpr Dialect kPg = Dialect::Postgres;
constexpr Dialect kLite = Dialect::Sqlite;

// For statements that must render. Refused input is checked on the `Result` itself, before
// anything is unwrapped.
Statement render(Result<Statement> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

using golden::as_sqlite;

// Builds a select list in Postgres quoting: `id` and `queue` give "archived_jobs"."id",
// "archived_jobs"."queue".
std::string qualified(const std::vector<std::string>& columns) {
  std::string s;
  for (const std::string& c : columns) s += (s.empty() ? "" : ", ") + ("\"archived_jobs\".\"" + c + "\"");
  return s;
}

// The table's 24 columns in order.
const std::vector<std::string> kAllColumns = {
    "id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "started_at",
    "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms", "unique_key", "progress",
    "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "enqueued_by"};

// Works on its own copy, so the shared list stays whole, and keeps the remaining columns in order,
// which the text comparison depends on.
std::vector<std::string> without(std::vector<std::string> cols, const std::vector<std::string>& drop) {
  std::erase_if(cols, [&](const std::string& c) { return std::find(drop.begin(), drop.end(), c) != drop.end(); });
  return cols;
}

// These two must stay below `kAllColumns`: objects at namespace scope in one file are initialized
// from top to bottom, and above it they would read a vector not yet built.
const std::string kFull = qualified(kAllColumns);
const std::string kSummary = qualified(without(kAllColumns, {"payload", "result"}));

BindValue i64(int64_t v) { return BindValue::i64(v); }
BindValue i32(int32_t v) { return BindValue::i32(v); }
BindValue text(const char* v) { return BindValue::text(v); }

void check(const std::vector<golden::Case>& cases) {
  for (const golden::Case& c : cases) golden::check(c);
}

// Sets what an archived row must have plus `notes`, and leaves the other optional fields absent.
// An insert of it as it stands binds 13 values, or 12 once a test resets `notes`; each optional
// field a test sets adds one.
Job finished_job() {
  Job j;
  j.id = "a";
  j.queue = "q";
  j.task_name = "t";
  j.payload = {1, 2};
  j.status = JobStatus::Complete;
  j.priority = 4;
  j.created_at = 10;
  j.scheduled_at = 20;
  j.retry_count = 1;
  j.max_retries = 3;
  j.timeout_ms = 300000;
  j.has_deps = true;     // no column: dropped on archiving
  j.debounce_key = "d";  // likewise
  j.notes = R"({"topic":"tp","subscription":"s"})";
  return j;
}

TEST(SqlArchiveInsert, EveryValuePresentNamesAllTwentyFourColumns) {
  // Fills every optional field, so no DEFAULT appears and each of the 24 columns has a marker of
  // its own.
  Job j = finished_job();
  j.started_at = 30;
  j.completed_at = 40;
  j.result = Bytes{9};
  // An empty error is still a value: it is bound as empty text and not replaced by the column's
  // default.
  j.error = "";
  j.unique_key = "u";
  j.progress = 100;
  j.metadata = "{}";
  j.cancel_requested = true;
  j.expires_at = 50;
  j.result_ttl_ms = 60;
  j.ns = "n";
  j.enqueued_by = "e";
  std::string columns;
  for (const std::string& c : kAllColumns) columns += (columns.empty() ? "\"" : ", \"") + c + "\"";
  std::string values;
  for (int i = 1; i <= 24; ++i) values += (i > 1 ? ", $" : "$") + std::to_string(i);
  const std::string pg = "INSERT INTO \"archived_jobs\" (" + columns + ") VALUES (" + values + ")";

  Statement s = render(insert_into_archived_jobs(kPg, j));
  EXPECT_EQ(s.text(), pg);
  // Binds follow the column order, not the order in which the fields were set. The status goes in
  // as its number, 2 for Complete, and the cancel flag as the integer 1.
  EXPECT_EQ(s.binds(),
            (BindList{text("a"), text("q"), text("t"), BindValue::blob({1, 2}), i32(2), i32(4), i64(10), i64(20),
                      i64(30), i64(40), i32(1), i32(3), BindValue::blob({9}), text(""), i64(300000), text("u"),
                      i32(100), text("{}"), text(R"({"topic":"tp","subscription":"s"})"), i32(1), i64(50), i64(60),
                      text("n"), text("e")}));
  // With nothing absent and no list to expand, the dialects differ only in quotes and markers, so
  // the binds must be equal.
  Statement lite = render(insert_into_archived_jobs(kLite, j));
  EXPECT_EQ(lite.text(), as_sqlite(pg));
  EXPECT_EQ(lite.binds(), s.binds());
}

TEST(SqlArchiveInsert, AbsentOptionalValuesAreDefaultOnPostgresAndLeftOutOnSqlite) {
  Job j = finished_job();
  // Leaves the 12 values that are always bound. On Postgres `started_at` and `completed_at` become
  // DEFAULT, so `retry_count`, the eleventh column, takes $9.
  j.notes.reset();
  Statement pg = render(insert_into_archived_jobs(kPg, j));
  EXPECT_TRUE(pg.text().ends_with(
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, DEFAULT, $9, $10, DEFAULT, DEFAULT, $11, DEFAULT, "
      "DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT, DEFAULT)"))
      << pg.text();
  EXPECT_EQ(pg.binds().size(), 12u);
  EXPECT_EQ(pg.binds().back(), i32(0));  // cancel_requested

  // SQLite names just the 12 columns that have values. The binds still match those of Postgres,
  // since DEFAULT binds nothing there.
  Statement lite = render(insert_into_archived_jobs(kLite, j));
  EXPECT_EQ(lite.text(),
            "INSERT INTO `archived_jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
            "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`) VALUES "
            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(lite.binds(), pg.binds());
}

TEST(SqlArchiveInsert, BatchUpsertIsOneMultiRowStatementOnPostgresAndOneUpsertPerJobOnSqlite) {
  // The two jobs differ in shape: the first has `completed_at`, `result` and `notes`, the second
  // none of them. DEFAULT lets Postgres hold both in one VALUES list, while SQLite would need two
  // different column lists and so gets two statements.
  Job full = finished_job();
  full.completed_at = 40;
  full.result = Bytes{9};
  Job sparse = finished_job();
  sparse.id = "b";
  sparse.notes.reset();
  const Job jobs[] = {full, sparse};

  std::string columns;
  for (const std::string& c : kAllColumns) columns += (columns.empty() ? "\"" : ", \"") + c + "\"";
  std::string set;
  // The update reads `excluded`, so each conflicting row takes its own new values and the SET part
  // adds no binds however many rows there are. The id is the conflict key and is not assigned.
  for (const std::string& c : kAllColumns) {
    if (c != "id") set += (set.empty() ? "\"" : ", \"") + c + "\" = excluded.\"" + c + "\"";
  }
  auto batch = upsert_archived_jobs_batch(kPg, jobs);
  ASSERT_TRUE(batch.ok()) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 1u);
  // Markers run on across rows: the first job takes $1 to $15, the second, with three values
  // fewer, $16 to $27.
  EXPECT_EQ((*batch)[0].text(),
            "INSERT INTO \"archived_jobs\" (" + columns +
                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, $9, $10, $11, $12, DEFAULT, $13, DEFAULT, DEFAULT, "
                "DEFAULT, $14, $15, DEFAULT, DEFAULT, DEFAULT, DEFAULT), ($16, $17, $18, $19, $20, $21, $22, $23, "
                "DEFAULT, DEFAULT, $24, $25, DEFAULT, DEFAULT, $26, DEFAULT, DEFAULT, DEFAULT, DEFAULT, $27, DEFAULT, "
                "DEFAULT, DEFAULT, DEFAULT) ON CONFLICT (\"id\") DO UPDATE SET " + set);
  // The batch must bind exactly what the single upserts would, one after the other in job order.
  BindList binds = render(upsert_archived_jobs(kPg, full)).binds();
  const Statement second = render(upsert_archived_jobs(kPg, sparse));
  binds.insert(binds.end(), second.binds().begin(), second.binds().end());
  EXPECT_EQ((*batch)[0].binds(), binds);

  // A batch of one gives the same text as the single upsert, so the two paths cannot drift apart.
  auto one = upsert_archived_jobs_batch(kPg, std::span<const Job>(jobs, 1));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)[0].text(), render(upsert_archived_jobs(kPg, full)).text());

  auto lite = upsert_archived_jobs_batch(kLite, jobs);
  ASSERT_TRUE(lite.ok()) << lite.error().to_string();
  // The statements come back in the order of the jobs, and each is the upsert its job would get
  // alone.
  ASSERT_EQ(lite->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    Statement single = render(upsert_archived_jobs(kLite, jobs[i]));
    EXPECT_EQ((*lite)[i].text(), single.text());
    EXPECT_EQ((*lite)[i].binds(), single.binds());
  }
}

// A batch completion on SQLite copies each job's row into the archive and its run metric from the
// live row: the rows come first, six values each, then the statement's own values in text order.
TEST(SqlArchiveInsert, CompletedJobsAreCopiedFromTheirLiveRowsOnSqlite) {
  // The second row has neither result nor attempt. Both are still bound, as typed nulls, because
  // each VALUES row needs all six places.
  const std::vector<CompletedRow> rows = {CompletedRow{"a", Bytes{1}, 2, "m1", "t", 10},
                                          CompletedRow{"b", std::nullopt, std::nullopt, "m2", "u", 20}};
  const std::string cte =
      "WITH `done` (`id`, `result`, `attempt`, `metric_id`, `task_name`, `wall_time_ns`) AS (VALUES "
      "(?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?)) ";
  // In SQLite a CROSS JOIN keeps the written order, so `done` is the outer loop and each job is
  // looked up by id; the plus keeps the status index out of it. A row with an attempt copies only
  // while the job's `retry_count` equals it: "a" needs 2, and "b", whose attempt is null, takes
  // any count.
  const std::string from =
      " FROM `done` CROSS JOIN `jobs` WHERE `jobs`.`id` = `done`.`id` AND +`jobs`.`status` = ? AND "
      "(`done`.`attempt` IS NULL OR `jobs`.`retry_count` = `done`.`attempt`)";
  const BindList row_binds = {text("a"), BindValue::blob({1}), i32(2), text("m1"), text("t"), i64(10),
                              text("b"), BindValue::null(BindType::Blob), BindValue::null(BindType::Int32),
                              text("m2"), text("u"), i64(20)};
  // The WITH clause opens the text, so the row values always come before the statement's own.
  auto with = [&](BindList tail) {
    BindList all = row_binds;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };

  std::string columns, select, set;
  for (const std::string& c : kAllColumns) {
    columns += (columns.empty() ? "`" : ", `") + c + "`";
    // The live row still says Running and has no outcome yet, so status and completion time are
    // bound and the result comes from `done`. The other 21 columns are copied from the job as they
    // are.
    const std::string value = c == "status" || c == "completed_at" ? "?" : c == "result" ? "`done`.`result`" : "`jobs`.`" + c + "`";
    select += (select.empty() ? "" : ", ") + value;
    if (c != "id") set += (set.empty() ? "`" : ", `") + c + "` = excluded.`" + c + "`";
  }
  const std::string archive = cte + "INSERT INTO `archived_jobs` (" + columns + ") SELECT " + select + from +
                              " ON CONFLICT (`id`) DO UPDATE SET " + set;
  Statement s = render(archive_completed_jobs(rows, 40, std::nullopt));
  EXPECT_EQ(s.text(), archive);
  // The tail has the new status and time from the select list, then the status that the live row
  // must have. A job that is no longer Running is not copied, so this has to run before the live
  // rows are changed or removed.
  EXPECT_EQ(s.binds(), with({i32(2), i64(40), i32(1)}));  // Complete, completed_at, Running
  Statement scoped = render(archive_completed_jobs(rows, 40, "n"));
  // The namespace is one more condition on the live row and is bound last. It has to come before
  // ON CONFLICT, so the text is assembled again instead of adding to the end of `archive`.
  EXPECT_EQ(scoped.text(), cte + "INSERT INTO `archived_jobs` (" + columns + ") SELECT " + select + from +
                               " AND `jobs`.`namespace` = ? ON CONFLICT (`id`) DO UPDATE SET " + set);
  EXPECT_EQ(scoped.binds(), with({i32(2), i64(40), i32(1), text("n")}));

  // Takes its rows through the same join and conditions as the archive copy, so given the same
  // live rows both statements cover the same jobs. It too finds nothing once the live rows have
  // left Running.
  const std::string metrics =
      cte +
      "INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, `succeeded`, "
      "`recorded_at`, `namespace`) SELECT `done`.`metric_id`, `done`.`task_name`, `jobs`.`id`, `done`.`wall_time_ns`, "
      "?, ?, ?, `jobs`.`namespace`" +
      from;
  Statement m = render(insert_task_metrics_of_completed_jobs(rows, 40, std::nullopt));
  EXPECT_EQ(m.text(), metrics);
  // After the row values come 0 for the memory, true for success and the recording time, in the
  // order of the select list, then the Running filter.
  EXPECT_EQ(m.binds(), with({i64(0), BindValue::boolean(true), i64(40), i32(1)}));
  Statement scoped_m = render(insert_task_metrics_of_completed_jobs(rows, 40, "n"));
  EXPECT_EQ(scoped_m.text(), metrics + " AND `jobs`.`namespace` = ?");
  EXPECT_EQ(scoped_m.binds(), with({i64(0), BindValue::boolean(true), i64(40), i32(1), text("n")}));

  // No rows, or more than one statement takes: refused, the caller splits its batch.
  const std::vector<CompletedRow> too_many(kCompletedRowsMax + 1, rows[0]);
  for (std::span<const CompletedRow> refused : {std::span<const CompletedRow>(), std::span<const CompletedRow>(too_many)}) {
    EXPECT_FALSE(archive_completed_jobs(refused, 40, std::nullopt).ok());
    EXPECT_FALSE(insert_task_metrics_of_completed_jobs(refused, 40, std::nullopt).ok());
  }
}

TEST(SqlArchiveInsert, SqliteBatchSharesStatementsAmongConsecutiveRowsOfOneShape) {
  // Rows of one shape go together in pieces of 64, 32, .. 1 rows; a row of another shape ends the run.
  auto row = [](int i, bool with_result) {
    Job j = finished_job();
    j.id = "j" + std::to_string(i);
    if (with_result) j.result = Bytes{1};
    return j;
  };
  struct Case {
    std::vector<bool> with_result;  // one entry per row
    std::vector<size_t> rows_per_statement;
  };
  // Rows are not regrouped across a change of shape: two plain, one with a result and two plain
  // give 2, 1 and 2, which keeps the jobs in order. A run of 70 splits greedily into 64, 4 and 2.
  // Sizes that are powers of two keep the number of different texts for a shape at seven.
  const std::vector<Case> cases = {
      {{false}, {1}},
      {{false, false}, {2}},
      {{false, false, false}, {2, 1}},
      {{false, false, true, false, false}, {2, 1, 2}},
      {std::vector<bool>(70, false), {64, 4, 2}},
  };
  for (const Case& c : cases) {
    std::vector<Job> jobs;
    for (size_t i = 0; i < c.with_result.size(); ++i) jobs.push_back(row(static_cast<int>(i), c.with_result[i]));
    auto lite = upsert_archived_jobs_batch(kLite, jobs);
    ASSERT_TRUE(lite.ok()) << lite.error().to_string();
    ASSERT_EQ(lite->size(), c.rows_per_statement.size()) << c.with_result.size() << " rows";
    // Index of the first job of the current statement. It moves on by the expected row count, so a
    // wrong split also shows up in the binds.
    size_t next = 0;
    for (size_t k = 0; k < lite->size(); ++k) {
      const size_t n = c.rows_per_statement[k];
      const std::string first(render(upsert_archived_jobs(kLite, jobs[next])).text());
      // The search text is nine characters long, so adding 8 lands on the opening parenthesis.
      // With the cut ending at ON CONFLICT, `one_row` is the whole group with both parentheses,
      // ready to be repeated.
      const size_t values = first.find(" VALUES (") + 8;
      const size_t tail = first.find(" ON CONFLICT");
      const std::string one_row = first.substr(values, tail - values);
      std::string rows = one_row;
      BindList binds;
      for (size_t r = 0; r < n; ++r) {
        if (r > 0) rows += ", " + one_row;
        const Statement single = render(upsert_archived_jobs(kLite, jobs[next + r]));
        binds.insert(binds.end(), single.binds().begin(), single.binds().end());
      }
      // Expected text: the head of the single upsert, its value group once per row, then its
      // conflict clause. Only the number of groups depends on the row count.
      EXPECT_EQ((*lite)[k].text(), first.substr(0, values) + rows + first.substr(tail));
      EXPECT_EQ((*lite)[k].binds(), binds);
      next += n;
    }
  }
}

TEST(SqlArchiveDelete, EmptyIdListMatchesNothingInEitherDialect) {
  // An empty list must not lose its condition, since a DELETE without WHERE would empty the
  // archive. Postgres compares with an empty array, which is still one bind; SQLite gets a
  // condition that is false for each row and binds nothing.
  Statement pg = render(delete_from_archived_jobs_by_id(kPg, {}));
  EXPECT_EQ(pg.text(), R"(DELETE FROM "archived_jobs" WHERE ("archived_jobs"."id" = ANY($1)))");
  EXPECT_EQ(pg.binds(), BindList{BindValue::text_list({})});
  Statement lite = render(delete_from_archived_jobs_by_id(kLite, {}));
  EXPECT_EQ(lite.text(), "DELETE FROM `archived_jobs` WHERE (1=0)");
  EXPECT_TRUE(lite.binds().empty());
}

TEST(SqlArchiveSelect, ListsInSqliteRendering) {
  // The summary is the full list less `payload` and `result`. As payload sits fourth, `status`
  // follows `task_name` directly, which the text below checks; the readers go by position, so list
  // and reader have to change together.
  EXPECT_EQ(archived_job_full_columns().size(), 24u);
  EXPECT_EQ(archived_job_summary_columns().size(), 22u);
  Statement lite = render(select_archived_jobs_page(kLite, std::nullopt, 1, 0));
  EXPECT_TRUE(lite.text().starts_with(
      "SELECT `archived_jobs`.`id`, `archived_jobs`.`queue`, `archived_jobs`.`task_name`, `archived_jobs`.`status`, "))
      << lite.text();
}

TEST(SqlArchiveSelect, ByIdPurgeBatchesAndCounts) {
  // Rows without a retention time of their own are measured against one cutoff. A row that has no
  // `completed_at` compares as null and so is not selected.
  const std::string ttl_null =
      R"((("archived_jobs"."result_ttl_ms" IS NULL) AND ("archived_jobs"."completed_at" < $1)))";
  // Rows with their own retention add it to the completion time. With 88 as the bound, a job
  // completed at 20 with 60 to live is due at 80 and selected; one completed at 40 is due at 100
  // and stays.
  const std::string ttl_own =
      R"(((("archived_jobs"."result_ttl_ms" IS NOT NULL) AND ("archived_jobs"."completed_at" IS NOT NULL)) AND )"
      R"((("archived_jobs"."completed_at" + "archived_jobs"."result_ttl_ms") < $1)))";
  const std::string ids = R"(SELECT "archived_jobs"."id" FROM "archived_jobs" WHERE )";
  // The counts use the same conditions as the id selections but have no LIMIT, so they cover
  // everything that is due and not just one batch of 500.
  const std::string count = R"(SELECT COUNT(*) FROM "archived_jobs" WHERE )";
  check({
      {"by id", [](Dialect d) { return select_archived_jobs_by_id(d, "a"); },
       "SELECT " + kFull + R"( FROM "archived_jobs" WHERE ("archived_jobs"."id" = $1) LIMIT $2)", {text("a"), i64(1)}},
      {"completed purge", [](Dialect d) { return select_archived_jobs_ids_by_status_completed_at(d, 77, 500); },
       ids + R"((("archived_jobs"."status" = $1) AND ("archived_jobs"."completed_at" < $2)) LIMIT $3)",
       {i32(2), i64(77), i64(500)}},
      {"window ids", [](Dialect d) { return select_archived_jobs_ids_by_result_ttl_ms_null_completed_at(d, 77, 500); },
       ids + ttl_null + " LIMIT $2", {i64(77), i64(500)}},
      {"own ttl ids",
       [](Dialect d) {
         return select_archived_jobs_ids_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
             d, 88, 500);
       },
       ids + ttl_own + " LIMIT $2", {i64(88), i64(500)}},
      {"window count", [](Dialect d) { return select_archived_jobs_count_by_result_ttl_ms_null_completed_at(d, 77); },
       count + ttl_null, {i64(77)}},
      {"own ttl count",
       [](Dialect d) {
         return select_archived_jobs_count_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
             d, 88);
       },
       count + ttl_own, {i64(88)}},
  });
}

TEST(SqlArchiveSelect, DependencyCountIsOneArrayOnPostgresAndOneMarkerPerIdOnSqlite) {
  // Counts the listed jobs that are archived in a status other than Complete. An id that is not in
  // the archive adds nothing, so zero does not prove that each id was found there.
  Statement pg = render(select_archived_jobs_count_by_id_status(kPg, {"a", "b"}));
  EXPECT_EQ(pg.text(), R"(SELECT COUNT(*) FROM "archived_jobs" WHERE (("archived_jobs"."id" = ANY($1)) AND )"
                       R"(("archived_jobs"."status" != $2)))");
  EXPECT_EQ(pg.binds(), (BindList{BindValue::text_list({"a", "b"}), i32(2)}));
  // The list takes one marker per id here, so the status comes third in the binds, where on
  // Postgres it is $2.
  Statement lite = render(select_archived_jobs_count_by_id_status(kLite, {"a", "b"}));
  EXPECT_EQ(lite.text(), "SELECT COUNT(*) FROM `archived_jobs` WHERE ((`archived_jobs`.`id` IN (?, ?)) AND "
                         "(`archived_jobs`.`status` != ?))");
  EXPECT_EQ(lite.binds(), (BindList{text("a"), text("b"), i32(2)}));
}

TEST(SqlArchiveSelect, StatisticsWithoutANamespaceCountEveryNamespace) {
  // Grouping gives rows only for statuses that occur, so a status with no archived job is absent
  // from the result and not reported as zero.
  const std::string status = R"(SELECT "archived_jobs"."status", count("archived_jobs"."id") FROM "archived_jobs")";
  const std::string queue_status =
      R"(SELECT "archived_jobs"."queue", "archived_jobs"."status", count("archived_jobs"."id") FROM "archived_jobs")";
  const std::string by_status = R"( GROUP BY "archived_jobs"."status")";
  const std::string by_queue_status = R"( GROUP BY "archived_jobs"."queue", "archived_jobs"."status")";
  check({
      {"all", [](Dialect d) { return select_archived_jobs_status_id_all_grouped(d); }, status + by_status, {}},
      {"namespace", [](Dialect d) { return select_archived_jobs_status_id_by_namespace_grouped(d, "n"); },
       status + R"( WHERE ("archived_jobs"."namespace" = $1))" + by_status, {text("n")}},
      {"queue", [](Dialect d) { return select_archived_jobs_status_id_by_queue_grouped(d, "q"); },
       status + R"( WHERE ("archived_jobs"."queue" = $1))" + by_status, {text("q")}},
      {"queue and namespace",
       [](Dialect d) { return select_archived_jobs_status_id_by_queue_namespace_grouped(d, "q", "n"); },
       status + R"( WHERE (("archived_jobs"."queue" = $1) AND ("archived_jobs"."namespace" = $2)))" + by_status,
       {text("q"), text("n")}},
      {"all queues", [](Dialect d) { return select_archived_jobs_queue_status_id_all_grouped(d); },
       queue_status + by_queue_status, {}},
      {"all queues, namespace",
       [](Dialect d) { return select_archived_jobs_queue_status_id_by_namespace_grouped(d, "n"); },
       queue_status + R"( WHERE ("archived_jobs"."namespace" = $1))" + by_queue_status, {text("n")}},
  });
}

TEST(SqlArchiveSelect, ArchivedListingsAndTheTrim) {
  // A missing namespace means two different things below: the pages drop the condition and list
  // every namespace, while the trim and its count look only at rows whose namespace is null.
  // Mixing them up would trim the jobs of other namespaces.
  const std::string head = "SELECT " + kSummary + R"( FROM "archived_jobs")";
  // The markers start at $2 because this piece is used only behind the namespace condition. The
  // cursor's time is compared twice and so bound twice. After the cursor (40, "c") a row (40, "b")
  // comes next, while (40, "d") belongs to an earlier page.
  const std::string completed_keyset =
      R"((("archived_jobs"."completed_at" < $2) OR (("archived_jobs"."completed_at" = $3) AND )"
      R"(("archived_jobs"."id" COLLATE "C" < $4))))";
  // The trim takes the oldest first, with the id settling ties. Rows without a completion time
  // sort last and are the last to be picked.
  const std::string oldest = R"( ORDER BY "archived_jobs"."completed_at" ASC NULLS LAST, "archived_jobs"."id" ASC LIMIT )";
  check({
      {"page, namespace", [](Dialect d) { return select_archived_jobs_page(d, "n", 10, 20); },
       head + R"( WHERE ("archived_jobs"."namespace" = $1) ORDER BY "archived_jobs"."completed_at" DESC NULLS LAST)" +
           " LIMIT $2 OFFSET $3",
       {text("n"), i64(10), i64(20)}},
      {"page, no namespace", [](Dialect d) { return select_archived_jobs_page(d, std::nullopt, 10, 20); },
       head + R"( ORDER BY "archived_jobs"."completed_at" DESC NULLS LAST LIMIT $1 OFFSET $2)", {i64(10), i64(20)}},
      {"after, namespace and cursor",
       [](Dialect d) { return select_archived_jobs_page_after(d, "n", records::KeysetCursor{40, "c"}, 10); },
       head + R"( WHERE (("archived_jobs"."namespace" = $1) AND )" + completed_keyset +
           R"() ORDER BY "archived_jobs"."completed_at" DESC NULLS LAST, "archived_jobs"."id" COLLATE "C" DESC LIMIT $5)",
       {text("n"), i64(40), i64(40), text("c"), i64(10)}},
      {"after, first page",
       [](Dialect d) { return select_archived_jobs_page_after(d, std::nullopt, std::nullopt, 10); },
       head + R"( ORDER BY "archived_jobs"."completed_at" DESC NULLS LAST, "archived_jobs"."id" COLLATE "C" DESC LIMIT $1)", {i64(10)}},
      {"trim, namespace", [](Dialect d) { return select_archived_jobs_ids_oldest_in_namespace(d, "n", 7); },
       R"(SELECT "archived_jobs"."id" FROM "archived_jobs" WHERE ("archived_jobs"."namespace" = $1))" + oldest + "$2",
       {text("n"), i64(7)}},
      {"trim, no namespace",
       [](Dialect d) { return select_archived_jobs_ids_oldest_in_namespace(d, std::nullopt, 7); },
       R"(SELECT "archived_jobs"."id" FROM "archived_jobs" WHERE ("archived_jobs"."namespace" IS NULL))" + oldest +
           "$1",
       {i64(7)}},
      {"trim count", [](Dialect d) { return select_archived_jobs_count_in_namespace(d, std::nullopt); },
       R"(SELECT COUNT(*) FROM "archived_jobs" WHERE ("archived_jobs"."namespace" IS NULL))", {}},
  });
}

TEST(SqlArchiveSelect, JobListingFiltersComeInTheirFixedOrderWithTheCursorLast) {
  const std::string head = "SELECT " + kSummary + R"( FROM "archived_jobs")";
  // This listing runs by creation time, unlike the archive listing that runs by completion time. A
  // cursor marks a place in one order, so one made for the other listing would point to the wrong
  // row.
  const std::string keyset_order = R"( ORDER BY "archived_jobs"."created_at" DESC, "archived_jobs"."id" COLLATE "C" DESC LIMIT )";
  // Values stand in the order of the filter's fields, which is also the order of the conditions.
  // The two numbers bound the creation time and both ends are included; the metadata and error
  // texts are matched anywhere in their columns, as the added percent signs in the binds show.
  JobListFilter all{JobStatus::Dead, "q", "t", "meta", "err", 1, 2, "n"};
  // With one filter set the conditions close up: the queue is $1 and the cursor starts at $2. With
  // no filter the cursor stands alone and starts at $1.
  JobListFilter queue_only;
  queue_only.queue = "q";
  check({
      {"every filter and a cursor",
       [&](Dialect d) { return select_archived_jobs_listing_page_after(d, all, JobCursor{50, "c"}, 10); },
       head +
           R"( WHERE ((((((((("archived_jobs"."status" = $1) AND ("archived_jobs"."queue" = $2)) AND )"
           R"(("archived_jobs"."task_name" = $3)) AND ("archived_jobs"."metadata" LIKE $4)) AND )"
           R"(("archived_jobs"."error" LIKE $5)) AND ("archived_jobs"."created_at" >= $6)) AND )"
           R"(("archived_jobs"."created_at" <= $7)) AND ("archived_jobs"."namespace" = $8)) AND )"
           R"((("archived_jobs"."created_at" < $9) OR (("archived_jobs"."created_at" = $10) AND )"
           R"(("archived_jobs"."id" COLLATE "C" < $11)))))" +
           keyset_order + "$12",
       {i32(4), text("q"), text("t"), text("%meta%"), text("%err%"), i64(1), i64(2), text("n"), i64(50), i64(50),
        text("c"), i64(10)}},
      {"queue and a cursor",
       [&](Dialect d) { return select_archived_jobs_listing_page_after(d, queue_only, JobCursor{50, "c"}, 10); },
       head +
           R"( WHERE (("archived_jobs"."queue" = $1) AND (("archived_jobs"."created_at" < $2) OR )"
           R"((("archived_jobs"."created_at" = $3) AND ("archived_jobs"."id" COLLATE "C" < $4)))))" +
           keyset_order + "$5",
       {text("q"), i64(50), i64(50), text("c"), i64(10)}},
      {"only a cursor",
       [](Dialect d) { return select_archived_jobs_listing_page_after(d, {}, JobCursor{50, "c"}, 10); },
       head +
           R"( WHERE (("archived_jobs"."created_at" < $1) OR (("archived_jobs"."created_at" = $2) AND )"
           R"(("archived_jobs"."id" COLLATE "C" < $3))))" +
           keyset_order + "$4",
       {i64(50), i64(50), text("c"), i64(10)}},
      {"offset page, no filter", [](Dialect d) { return select_archived_jobs_listing_page(d, {}, 10, 20); },
       head + R"( ORDER BY "archived_jobs"."created_at" DESC LIMIT $1 OFFSET $2)", {i64(10), i64(20)}},
      {"offset page, queue and pattern",
       [](Dialect d) {
         JobListFilter f;
         f.queue = "q";
         // The text is wrapped in percent signs but its own wildcards stay active. The bind
         // "%50%_%" matches any error that has 50 with at least one more character after it.
         f.error_like = "50%_";
         return select_archived_jobs_listing_page(d, f, 10, 20);
       },
       head + R"( WHERE (("archived_jobs"."queue" = $1) AND ("archived_jobs"."error" LIKE $2)))" +
           R"( ORDER BY "archived_jobs"."created_at" DESC LIMIT $3 OFFSET $4)",
       {text("q"), text("%50%_%"), i64(10), i64(20)}},
  });
}

// --- Row readers, over rows made of literals on an in-memory database -----------------------------

class SqlArchiveRead : public ::testing::Test {
 protected:
  // No migrations are run, since the rows are made of constants. A failed open ends the test here,
  // before `conn_` would be used empty.
  void SetUp() override {
    auto c = SqliteConnection::open(":memory:");
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    conn_.emplace(std::move(c).value());
  }

  // Runs a one-row SELECT and reads it with `read`.
  Result<Job> read(const std::string& select, Result<Job> (*reader)(const SqliteRow&)) {
    auto s = conn_->prepare(select);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    auto row = s->step();
    EXPECT_TRUE(row.ok() && *row);
    // The reader works on the row that `step` stopped at, so it must run while `s` is still alive
    // and before another step.
    return reader(SqliteRow(*s));
  }

  std::optional<SqliteConnection> conn_;
};

// id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at,
// completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress,
// metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace, enqueued_by
std::string full_row(const std::string& status, const std::string& cancel, const std::string& payload = "x'0102'") {
  // Status, cancel flag and payload are pasted in as SQL literals, so a caller can pass a number,
  // a quoted text or NULL and so choose the stored type as well as the value. The blanks in the
  // row are `completed_at`, `unique_key`, `notes`, `expires_at` and `enqueued_by`.
  return "SELECT 'a', 'q', 't', " + payload + ", " + status + ", 4, 10, 20, 30, NULL, 1, 3, x'09', 'boom', 300000, " +
         "NULL, 50, '{}', NULL, " + cancel + ", NULL, 60, 'n', NULL";
}

TEST_F(SqlArchiveRead, FullRowBecomesAJobWithoutTheLiveOnlyFields) {
  auto job = read(full_row("2", "0"), &read_archived_job);
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  // Fields left alone here are those the row holds as NULL, so the comparison of whole jobs also
  // checks that NULL is read as absent and not as zero or empty text.
  Job want;
  want.id = "a";
  want.queue = "q";
  want.task_name = "t";
  want.payload = {1, 2};
  want.status = JobStatus::Complete;
  want.priority = 4;
  want.created_at = 10;
  want.scheduled_at = 20;
  want.started_at = 30;
  want.retry_count = 1;
  want.max_retries = 3;
  want.result = Bytes{9};
  want.error = "boom";
  want.timeout_ms = 300000;
  want.progress = 50;
  want.metadata = "{}";
  want.result_ttl_ms = 60;
  want.ns = "n";
  EXPECT_EQ(*job, want);
  // The archive has no columns for these two, so a job read back has their defaults even if it had
  // dependencies or a debounce key when it was live.
  EXPECT_FALSE(job->has_deps);
  EXPECT_FALSE(job->debounce_key.has_value());
}

TEST_F(SqlArchiveRead, UnknownStatusIsAnUnreadableJobAndAnyNonZeroCancelFlagReadsTrue) {
  // Values on both sides of the valid range are refused; 6 lies just past Cancelled, which is 5.
  // The fraction and the text check that the stored type counts too: converted to an integer, both
  // would become 0.
  for (const char* status : {"9", "-1", "6", "0.5", "'x'"}) {
    auto job = read(full_row(status, "0"), &read_archived_job);
    ASSERT_FALSE(job.ok()) << status;
    EXPECT_TRUE(records::is_unreadable_record_error(job.error(), "job")) << job.error().to_string();
    // The error names the job by its id, which the reader must therefore have before it rejects
    // the status.
    EXPECT_TRUE(job.error().to_string().starts_with("json error: stored job a cannot be read: the stored status"))
        << job.error().to_string();
  }
  // The flag is stored as an integer, and 2 reads as true just as 1 would.
  auto dead = read(full_row("4", "2"), &read_archived_job);
  ASSERT_TRUE(dead.ok());
  EXPECT_EQ(dead->status, JobStatus::Dead);
  EXPECT_TRUE(dead->cancel_requested);
}

TEST_F(SqlArchiveRead, SummaryRowHasNoPayloadOrResult) {
  // The row has 22 values, without the two large columns, so from the fourth on they sit further
  // left than in a full row. Read with the full reader, the status 5 would be taken for the
  // payload.
  auto job = read("SELECT 'a', 'q', 't', 5, 4, 10, 20, NULL, 40, 1, 3, NULL, 300000, 'u', NULL, NULL, 'nt', 0, 70, "
                  "NULL, NULL, 'e'",
                  &read_archived_job_summary);
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  EXPECT_EQ(job->status, JobStatus::Cancelled);
  EXPECT_TRUE(job->payload.empty());
  // A summary gives no result even when the archived job has one, so callers cannot use it to tell
  // whether a job produced anything.
  EXPECT_FALSE(job->result.has_value());
  EXPECT_EQ(job->completed_at, 40);
  EXPECT_EQ(job->unique_key, "u");
  EXPECT_EQ(job->notes, "nt");
  EXPECT_EQ(job->expires_at, 70);
  EXPECT_EQ(job->enqueued_by, "e");
}

TEST_F(SqlArchiveRead, NullInARequiredColumnOrAShortRowFailsTheRead) {
  // Payload, status and cancel flag are each NULL in turn, and the last row stops after three
  // columns. All four give a storage error, unlike a status number that is present but unknown,
  // which is reported as an unreadable job.
  for (const std::string& select : {full_row("2", "0", "NULL"), full_row("NULL", "0"), full_row("2", "NULL"),
                                    std::string("SELECT 'a', 'q', 't'")}) {
    auto job = read(select, &read_archived_job);
    ASSERT_FALSE(job.ok()) << select;
    EXPECT_EQ(job.error().kind(), ErrorKind::Storage);
  }
}

}  // namespace
}  // namespace korvel::sql
