// Golden texts and bind lists of representative statements, in both dialects.
#include <gtest/gtest.h>

#include <string>

#include "core/sql/statements/archive.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/periodic_settings.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

// Each test builds a statement through the core/sql builders and compares the rendered text, and
// usually the bind list, with a golden value written out here. The PostgreSQL text is mostly the
// master copy: as_sqlite derives the SQLite golden from it, and a SQLite text is spelled out where
// the two differ in structure. Helpers build the jobs, marker runs and column lists that several
// goldens share, and render unwraps a single statement. Nothing is run against a database, so the
// tests pin wording, marker numbers and bind order, not query results.
constexpr Dialect kPg = Dialect::Postgres;
constexpr Dialect kLite = Dialect::Sqlite;

// Unwraps a builder's result so a test can chain .text() or .binds() onto it. The check is an
// EXPECT because a gtest ASSERT returns from the function and so works only in one that returns
// void. The error is turned to text only when there is one.
Statement render(Result<Statement> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

using golden::as_sqlite;

// The 24 columns of the summary read in select order, spliced between SELECT and FROM in the page
// tests. Payload is not among them. Each piece but the last ends in a comma and a space, so a
// column added at a seam must keep that ending or the golden runs two names together.
const std::string kSummary =
    R"("jobs"."id", "jobs"."queue", "jobs"."task_name", "jobs"."status", "jobs"."priority", )"
    R"("jobs"."created_at", "jobs"."scheduled_at", "jobs"."started_at", "jobs"."completed_at", )"
    R"("jobs"."retry_count", "jobs"."max_retries", "jobs"."error", "jobs"."timeout_ms", "jobs"."unique_key", )"
    R"("jobs"."progress", "jobs"."metadata", "jobs"."notes", "jobs"."cancel_requested", "jobs"."expires_at", )"
    R"("jobs"."result_ttl_ms", "jobs"."namespace", "jobs"."has_deps", "jobs"."debounce_key", )"
    R"("jobs"."enqueued_by")";

// The insert's column list with its own parentheses. Its order fixes the bind positions the insert
// tests index: counted from 0, payload is 3, status 4, cancel_requested 14, has_deps 18, topic 19,
// subscription_name 20 and enqueued_by 22. A column put in the middle shifts each later index and
// marker number.
const std::string kJobColumns =
    R"(("id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", )"
    R"("retry_count", "max_retries", "timeout_ms", "unique_key", "metadata", "notes", "cancel_requested", )"
    R"("expires_at", "result_ttl_ms", "namespace", "has_deps", "topic", "subscription_name", "debounce_key", )"
    R"("enqueued_by"))";

// A job with none of the optional columns set, which makes the shortest insert: 13 bound values.
// created_at and scheduled_at differ so that swapping them in a golden bind list would show.
Job bare_job(std::string id) {
  Job j;
  j.id = std::move(id);
  j.queue = "q";
  j.task_name = "t";
  j.payload = {1, 2};
  j.created_at = 10;
  j.scheduled_at = 20;
  j.max_retries = 3;
  j.timeout_ms = 300000;
  j.cancel_requested = true;  // never stored by an insert
  return j;
}

// Adds a value for each column bare_job leaves unset, apart from topic and subscription_name,
// which come from the JobRouting beside the job. The notes name a topic and subscription too, so a
// row inserted without routing shows that the insert does not read them from there.
Job full_job(std::string id) {
  Job j = bare_job(std::move(id));
  j.unique_key = "u";
  j.metadata = "{}";
  j.notes = "{\"topic\":\"tp\",\"subscription\":\"s\"}";
  j.expires_at = 99;
  j.result_ttl_ms = 5;
  j.ns = "n";
  j.has_deps = true;
  j.debounce_key = "d";
  j.enqueued_by = "e";
  return j;
}

// Lists PostgreSQL markers for an inclusive range: markers(37, 39) gives "$37, $38, $39". A range
// whose end lies below its start gives an empty string.
std::string markers(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i > from ? ", $" : "$") + std::to_string(i);
  return s;
}

// With a job from full_job and a routing pair, every column has a value, so marker n stands for
// column n and no DEFAULT appears. This is the one shape in which the SQLite text has the same
// column list and can be derived from the PostgreSQL one.
TEST(StmtJobsInsert, EveryValuePresentBindsTwentyThreeInColumnOrder) {
  Job job = full_job("a");
  Statement s = render(insert_into_jobs(kPg, {&job, JobRouting{"tp", "s"}}));
  const std::string pg = "INSERT INTO \"jobs\" " + kJobColumns + " VALUES (" + markers(1, 23) + ")";
  EXPECT_EQ(s.text(), pg);
  ASSERT_EQ(s.binds().size(), 23u);
  EXPECT_EQ(s.binds()[0], BindValue::text("a"));
  EXPECT_EQ(s.binds()[3], BindValue::blob({1, 2}));
  EXPECT_EQ(s.binds()[4], BindValue::i32(0));
  // The job has the flag set to true, yet 0 is bound: a new row starts without a cancel request
  // whatever the caller's Job says. The column binds as a 32-bit integer, unlike has_deps, which
  // binds as a boolean.
  EXPECT_EQ(s.binds()[14], BindValue::i32(0));  // cancel_requested
  EXPECT_EQ(s.binds()[18], BindValue::boolean(true));
  EXPECT_EQ(s.binds()[19], BindValue::text("tp"));
  EXPECT_EQ(s.binds()[20], BindValue::text("s"));
  EXPECT_EQ(s.binds()[22], BindValue::text("e"));

  Statement lite = render(insert_into_jobs(kLite, {&job, JobRouting{"tp", "s"}}));
  EXPECT_EQ(lite.text(), as_sqlite(pg));
  EXPECT_EQ(lite.binds(), s.binds());
}

// PostgreSQL keeps all 23 columns and writes DEFAULT for the ten absent ones, so rows of different
// shape can share one column list. SQLite has no DEFAULT keyword inside VALUES, so there the
// column itself must go for its default to apply. Either way an absent value is not bound as NULL,
// which would override the column's default.
TEST(StmtJobsInsert, AbsentOptionalValuesAreDefaultOnPostgresAndLeftOutOnSqlite) {
  Job job = bare_job("a");
  Statement pg = render(insert_into_jobs(kPg, {&job, std::nullopt}));
  EXPECT_EQ(pg.text(), "INSERT INTO \"jobs\" " + kJobColumns +
                           " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, "
                           "DEFAULT, DEFAULT, DEFAULT, $13, DEFAULT, DEFAULT, DEFAULT, DEFAULT)");
  // 23 columns less 10 defaults leaves 13 binds. Marker numbers count binds, not columns:
  // cancel_requested is the fifteenth column but takes $12, and has_deps, the nineteenth, takes
  // $13.
  ASSERT_EQ(pg.binds().size(), 13u);
  EXPECT_EQ(pg.binds()[11], BindValue::i32(0));
  EXPECT_EQ(pg.binds()[12], BindValue::boolean(false));

  Statement lite = render(insert_into_jobs(kLite, {&job, std::nullopt}));
  EXPECT_EQ(lite.text(),
            "INSERT INTO `jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
            "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`, `has_deps`) VALUES "
            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The texts differ, but the same values are bound in the same order, since leaving a column out
  // and writing DEFAULT both use no bind.
  EXPECT_EQ(lite.binds(), pg.binds());
}

// One PostgreSQL statement carries all three rows and the numbering runs on: row a takes $1 to
// $23, row b its 13 values as $24 to $36, row c its 21 as $37 to $57. Row c's topic and
// subscription_name stay DEFAULT although its notes name both, because only the routing pair feeds
// them.
TEST(StmtJobsInsert, BatchNumbersMarkersOnAcrossRowsCountingBoundValuesOnly) {
  Job a = full_job("a"), b = bare_job("b"), c = full_job("c");
  std::vector<JobInsertRow> rows = {{&a, JobRouting{"tp", "s"}}, {&b, std::nullopt}, {&c, std::nullopt}};
  auto r = insert_into_jobs_batch(kPg, rows);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const Statement& s = (*r)[0];
  // Row c lacks only its routing pair: 21 markers, DEFAULT for topic and subscription_name.
  EXPECT_EQ(s.text(), "INSERT INTO \"jobs\" " + kJobColumns + " VALUES (" + markers(1, 23) +
                          "), ($24, $25, $26, $27, $28, $29, $30, $31, $32, $33, $34, DEFAULT, DEFAULT, DEFAULT, "
                          "$35, DEFAULT, DEFAULT, DEFAULT, $36, DEFAULT, DEFAULT, DEFAULT, DEFAULT), (" +
                          markers(37, 55) + ", DEFAULT, DEFAULT, $56, $57)");
  EXPECT_EQ(s.binds().size(), 57u);
  // Index 23 is marker $24, the first value of row b, and index 36 is marker $37, the first of row
  // c. Both are ids, so a row that bound one value too many or too few would move them.
  EXPECT_EQ(s.binds()[23], BindValue::text("b"));
  EXPECT_EQ(s.binds()[36], BindValue::text("c"));

  auto lite = insert_into_jobs_batch(kLite, rows);
  ASSERT_TRUE(lite.ok());
  // SQLite gets one statement per row, because rows with different absent values need different
  // column lists. The middle one must equal what the single-row builder makes of the same row.
  ASSERT_EQ(lite->size(), 3u);
  EXPECT_EQ((*lite)[1].text(), render(insert_into_jobs(kLite, rows[1])).text());
}

// The dialects differ on no rows. PostgreSQL still yields one statement, with no binds and a
// condition that is never true, so a caller that takes the first statement finds one; SQLite
// yields an empty list, so a caller there must loop and not index.
TEST(StmtJobsInsert, EmptyBatchIsTheSelectThatMatchesNothing) {
  auto pg = insert_into_jobs_batch(kPg, {});
  ASSERT_TRUE(pg.ok());
  ASSERT_EQ(pg->size(), 1u);
  EXPECT_EQ((*pg)[0].text(), "SELECT 1 FROM \"jobs\" WHERE 1=0");
  EXPECT_TRUE((*pg)[0].binds().empty());
  auto lite = insert_into_jobs_batch(kLite, {});
  ASSERT_TRUE(lite.ok());
  EXPECT_TRUE(lite->empty());
}

TEST(StmtJobsInsert, BatchIsSplitUnderThePostgresBindLimit) {
  // The rows point into this vector, so it is built at its full size before any address is taken.
  // Growing it afterwards could move the jobs and leave the rows dangling.
  std::vector<Job> jobs(2900, bare_job("x"));
  std::vector<JobInsertRow> rows;
  for (const Job& j : jobs) rows.push_back({&j, std::nullopt});
  auto r = insert_into_jobs_batch(kPg, rows);
  ASSERT_TRUE(r.ok());
  // The split counts 23 columns per row even though these rows bind only 13 each, so a statement
  // stays under the limit whatever its rows hold. The first takes 2849 rows (2849 * 23 = 65527)
  // and the second the remaining 51.
  ASSERT_EQ(r->size(), 2u);  // 65535 / 23 = 2849 rows in the first statement
  EXPECT_EQ((*r)[0].binds().size(), 2849u * 13);
  EXPECT_EQ((*r)[1].binds().size(), 51u * 13);
  EXPECT_TRUE((*r)[1].text().starts_with("INSERT INTO \"jobs\" (\"id\""));
  // Numbering starts again at $1 in each statement: 51 rows of 13 values end at $663, and $662 is
  // the last row's cancel_requested.
  EXPECT_TRUE((*r)[1].text().ends_with(", $662, DEFAULT, DEFAULT, DEFAULT, $663, DEFAULT, DEFAULT, DEFAULT, DEFAULT)"));
}

// The expected status sits in the WHERE beside the id, so of two workers claiming the same pending
// job only one update matches a row; the other sees zero rows changed. The SET values are bound
// first, then the id and the expected status, where 1 is Running and 0 is Pending.
TEST(StmtJobsUpdate, ClaimIsACompareAndSetOnStatus) {
  Statement pg = render(update_jobs_set_status_started_at(kPg, JobStatus::Running, 1234, "j1", JobStatus::Pending));
  EXPECT_EQ(pg.text(),
            R"(UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)))");
  EXPECT_EQ(pg.binds(), (BindList{BindValue::i32(1), BindValue::i64(1234), BindValue::text("j1"), BindValue::i32(0)}));
  // The text is the same for any arguments here. The SQLite delete by ids below reports false, as
  // its marker count follows the number of ids.
  EXPECT_TRUE(pg.fixed_text());
  Statement lite =
      render(update_jobs_set_status_started_at(kLite, JobStatus::Running, 1234, "j1", JobStatus::Pending));
  EXPECT_EQ(lite.text(),
            "UPDATE `jobs` SET `status` = ?, `started_at` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))");
  EXPECT_EQ(lite.binds(), pg.binds());
}

// Sets only the new due time. The retry goldens therefore also pin what the rest of an untouched
// update binds: status 0, an increment of 1, and typed nulls that clear started_at, completed_at
// and error.
JobRetryUpdate retry_at(int64_t when) {
  JobRetryUpdate u;
  u.scheduled_at = when;
  return u;
}

// The new count is computed from the stored one, and the WHERE demands that the job is still
// Running and still at the count the caller saw. With 3 passed, the row goes to 4, so a repeat of
// the same retry finds 4 and changes nothing.
TEST(StmtJobsUpdate, RetryIncrementsInTheDatabaseOnlyTheRunningAttemptAndTakesTheNamespaceWhenGiven) {
  const std::string set =
      R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "retry_count" = ("jobs"."retry_count" + $3), )"
      R"("started_at" = $4, "completed_at" = $5, "error" = $6 WHERE )";
  // Kept without its outermost parentheses because each further condition wraps everything before
  // it in another pair: the plain text adds one, the scoped text two.
  const std::string attempt = R"((("jobs"."id" = $7) AND ("jobs"."status" = $8)) AND ("jobs"."retry_count" = $9))";
  Statement plain = render(
      update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(kPg, retry_at(77), "j1", 3, {}));
  EXPECT_EQ(plain.text(), set + "(" + attempt + ")");
  EXPECT_EQ(plain.binds(),
            (BindList{BindValue::i32(0), BindValue::i64(77), BindValue::i32(1), BindValue::null(BindType::Int64),
                      BindValue::null(BindType::Int64), BindValue::null(BindType::Text), BindValue::text("j1"),
                      BindValue::i32(1), BindValue::i32(3)}));
  // Here an absent namespace adds no condition at all, so the plain form matches the job in any
  // namespace. The claim reads further down treat absence differently: they ask for namespace IS
  // NULL.
  Statement scoped = render(
      update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(kPg, retry_at(77), "j1", 3, "n"));
  EXPECT_EQ(scoped.text(), set + "((" + attempt + R"() AND ("jobs"."namespace" = $10)))");
  EXPECT_EQ(scoped.binds().back(), BindValue::text("n"));
  Statement lite = render(
      update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(kLite, retry_at(77), "j1", 3, "n"));
  EXPECT_EQ(lite.text(), as_sqlite(set + "((" + attempt + R"() AND ("jobs"."namespace" = $10)))"));
}

// The id is the only condition, so the row goes whatever its status or namespace; a caller that
// cares has to check first.
TEST(StmtJobsDelete, ById) {
  EXPECT_EQ(render(delete_from_jobs_by_id(kPg, "j")).text(), R"(DELETE FROM "jobs" WHERE ("jobs"."id" = $1))");
  EXPECT_EQ(render(delete_from_jobs_by_id(kLite, "j")).text(), "DELETE FROM `jobs` WHERE (`jobs`.`id` = ?)");
}

TEST(StmtArchive, DeleteByIdsIsOneArrayOnPostgresAndOneMarkerPerIdOnSqlite) {
  Statement pg = render(delete_from_archived_jobs_by_id(kPg, {"a", "b", "c"}));
  EXPECT_EQ(pg.text(), R"(DELETE FROM "archived_jobs" WHERE ("archived_jobs"."id" = ANY($1)))");
  // The whole list is a single bind, so three ids and three thousand give the same text. On SQLite
  // each id is a bind of its own and the text grows with the list.
  EXPECT_EQ(pg.binds(), BindList{BindValue::text_list({"a", "b", "c"})});
  Statement lite = render(delete_from_archived_jobs_by_id(kLite, {"a", "b", "c"}));
  EXPECT_EQ(lite.text(), "DELETE FROM `archived_jobs` WHERE (`archived_jobs`.`id` IN (?, ?, ?))");
  EXPECT_EQ(lite.binds(), (BindList{BindValue::text("a"), BindValue::text("b"), BindValue::text("c")}));
  EXPECT_FALSE(lite.fixed_text());

  // No ids must delete nothing. On PostgreSQL the usual text does that by itself, as = ANY of an
  // empty array holds for no row; SQLite gets an explicit false condition in place of the list.
  Statement empty_pg = render(delete_from_archived_jobs_by_id(kPg, {}));
  EXPECT_EQ(empty_pg.binds(), BindList{BindValue::text_list({})});
  Statement empty_lite = render(delete_from_archived_jobs_by_id(kLite, {}));
  EXPECT_EQ(empty_lite.text(), "DELETE FROM `archived_jobs` WHERE (1=0)");
  EXPECT_TRUE(empty_lite.binds().empty());
}

TEST(StmtJobsSelect, SummaryListInSqliteRendering) {
  std::string lite = as_sqlite(kSummary);
  EXPECT_TRUE(lite.starts_with("`jobs`.`id`, `jobs`.`queue`, `jobs`.`task_name`, `jobs`.`status`, `jobs`.`priority`, "));
  EXPECT_TRUE(lite.ends_with("`jobs`.`debounce_key`, `jobs`.`enqueued_by`"));
  // The counts guard the three column sets against a column being added to one of them unnoticed.
  // The first must agree with the 24 names written out in kSummary.
  EXPECT_EQ(job_summary_columns().size(), 24u);
  EXPECT_EQ(job_full_columns().size(), 26u);
  EXPECT_EQ(job_all_columns().size(), 28u);
}

// Two switches make the variants: namespace given or absent, and oldest or newest first. The two
// PostgreSQL cases between them cover both settings of each. The newest order flips scheduled_at
// and id but leaves priority descending, and id comes last so that jobs equal in the rest still
// have a fixed order.
TEST(StmtJobsSelect, ClaimCandidatesInFourVariantsLockOnlyOnPostgres) {
  const std::string where =
      R"( WHERE ((((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."has_deps" = FALSE)) AND )"
      R"(("jobs"."scheduled_at" <= $3)) AND )";
  const std::string oldest = R"( ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" ASC, "jobs"."id" ASC)";
  const std::string newest = R"( ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" DESC, "jobs"."id" DESC)";
  const std::string head = R"(SELECT "jobs"."id", "jobs"."expires_at", "jobs"."has_deps" FROM "jobs")";

  Statement ns_old = render(select_jobs_claim_candidates(kPg, "q", JobStatus::Pending, 500, "n", false, 100));
  const std::string ns_old_text = head + where + R"(("jobs"."namespace" = $4)))" + oldest + " LIMIT $5";
  // SKIP LOCKED lets claimers running side by side pass over each other's candidates instead of
  // waiting for them. SQLite has no row locks, so its golden is the text without this ending.
  EXPECT_EQ(ns_old.text(), ns_old_text + " FOR UPDATE SKIP LOCKED");
  EXPECT_EQ(ns_old.binds(), (BindList{BindValue::text("q"), BindValue::i32(0), BindValue::i64(500),
                                      BindValue::text("n"), BindValue::i64(100)}));

  // An absent namespace becomes IS NULL and takes no marker, which moves the LIMIT from $5 to $4.
  // A read without a namespace therefore sees only jobs that have none, not the jobs of every
  // namespace.
  Statement none_new = render(select_jobs_claim_candidates(kPg, "q", JobStatus::Pending, 500, {}, true, 7));
  EXPECT_EQ(none_new.text(),
            head + where + R"(("jobs"."namespace" IS NULL)))" + newest + " LIMIT $4 FOR UPDATE SKIP LOCKED");
  EXPECT_EQ(none_new.binds().size(), 4u);
  EXPECT_EQ(none_new.binds()[3], BindValue::i64(7));

  Statement lite = render(select_jobs_claim_candidates(kLite, "q", JobStatus::Pending, 500, "n", false, 100));
  EXPECT_EQ(lite.text(), as_sqlite(ns_old_text));
  EXPECT_EQ(lite.binds(), ns_old.binds());
}

// A read of chosen pending tasks takes each task's due jobs that wait on no dependency from the
// task index (jobs by task, status, queue, has_deps, then claim order; PostgreSQL compares the
// queue in the "C" collation its index holds), each in claim order up to the LIMIT, then the first
// of them all in claim order: PostgreSQL in one statement, the named tasks from an array (every task
// but some: the task names the jobs table holds, one index search per name, but those) and each
// task's jobs locked; SQLite one subquery per named task, the index named (its planner's statistics
// say nothing of how many jobs one name has). SQLite's every task but some reads beside the claim
// index's order.
TEST(StmtJobsSelect, ClaimCandidatesOfChosenTasksReadEachTaskFromTheTaskClaimIndex) {
  // The read of one task's jobs, shared by both dialects' goldens. from goes straight after the
  // table name and holds SQLite's index hint; collate is emptied for SQLite. Status is the literal
  // 0 here, not a bind as in the plain read, so $1 to $3 are the queue, the due time and the
  // LIMIT.
  auto task_read = [](const std::string& task, const std::string& ns, const std::string& dir, const std::string& from,
                      const std::string& collate = R"( COLLATE "C")") {
    return R"(SELECT "jobs"."id", "jobs"."expires_at", "jobs"."has_deps", "jobs"."priority", "jobs"."scheduled_at" )"
           R"(FROM "jobs")" + from + R"( WHERE "jobs"."task_name" = )" + task + R"( AND "jobs"."queue")" + collate +
           R"( = $1 AND "jobs"."status" = 0 AND "jobs"."has_deps" = FALSE AND "jobs"."scheduled_at" <= $2 AND )" + ns +
           R"( ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" )" + dir + R"(, "jobs"."id" )" + dir +
           " LIMIT $3";
  };
  // The parts come back in no promised order, so the claim order is applied again over all of
  // them; the inner select carries priority and scheduled_at for this alone. Both levels reuse $3:
  // with a LIMIT of 100, one task may supply all 100, so no part may be cut shorter.
  auto merged = [](const std::string& dir) {
    return R"( ORDER BY "c"."priority" DESC, "c"."scheduled_at" )" + dir + R"(, "c"."id" )" + dir + " LIMIT $3";
  };
  const std::string head = R"(SELECT "c"."id", "c"."expires_at", "c"."has_deps" FROM )";

  // The array is $4 and the namespace $5, after the three binds every variant shares. The lateral
  // join runs the inner read once per array element, with "t"."name" standing for the task.
  Statement only = render(select_jobs_claim_candidates(kPg, "q", JobStatus::Pending, 500, "n", false, 100,
                                                       TaskFilter::only({"a", "b"})));
  EXPECT_EQ(only.text(), head + R"(unnest($4::text[]) AS "t" ("name") CROSS JOIN LATERAL ()" +
                             task_read(R"("t"."name")", R"("jobs"."namespace" = $5)", "ASC", "") +
                             R"( FOR UPDATE OF "jobs" SKIP LOCKED) AS "c")" + merged("ASC"));
  EXPECT_EQ(only.binds(), (BindList{BindValue::text("q"), BindValue::i64(500), BindValue::i64(100),
                                    BindValue::text_list({"a", "b"}), BindValue::text("n")}));
  // The recursive part lists the stored task names and != ALL($4) drops the excluded ones: with
  // tasks a and b stored, excluding a leaves only b to be read. The namespace is absent, so there
  // are four binds and none after the array.
  Statement except = render(select_jobs_claim_candidates(kPg, "q", JobStatus::Pending, 500, {}, true, 7,
                                                         TaskFilter::except({"a"})));
  EXPECT_EQ(except.text(),
            R"(WITH RECURSIVE "names" ("name") AS (SELECT min("jobs"."task_name") FROM "jobs" UNION ALL )"
            R"(SELECT (SELECT min("jobs"."task_name") FROM "jobs" WHERE "jobs"."task_name" > "names"."name") )"
            R"(FROM "names" WHERE "names"."name" IS NOT NULL) )" +
                head +
                R"((SELECT "names"."name" FROM "names" WHERE "names"."name" IS NOT NULL AND "names"."name" != ALL($4)) )"
                R"(AS "t" ("name") CROSS JOIN LATERAL ()" +
                task_read(R"("t"."name")", R"("jobs"."namespace" IS NULL)", "DESC", "") +
                R"( FOR UPDATE OF "jobs" SKIP LOCKED) AS "c")" + merged("DESC"));
  EXPECT_EQ(except.binds(), (BindList{BindValue::text("q"), BindValue::i64(500), BindValue::i64(7),
                                      BindValue::text_list({"a"})}));

  // The last argument, 3, limits the read to jobs of priority 3 and is bound after the namespace.
  // The task names come last, as $6 and $7, so adding a task adds a marker at the end and
  // renumbers none of the others.
  Statement lite_only = render(select_jobs_claim_candidates(kLite, "q", JobStatus::Pending, 500, "n", false, 100,
                                                            TaskFilter::only({"a", "b"}), 3));
  auto lite_read = [&](const std::string& task) {
    std::string read = task_read(task, R"("jobs"."namespace" = $4 AND "jobs"."priority" = $5)", "ASC",
                                 " INDEXED BY \"idx_jobs_task_status\"", "");
    // SQLite refuses ORDER BY and LIMIT on a single arm of a UNION ALL, so each task's ordered
    // read is wrapped in a select of its own.
    return "SELECT * FROM (" + read + ")";
  };
  // Numbered markers: the text is the PostgreSQL one's with backticks and "?" for "$".
  std::string lite_text = head + "(" + lite_read("$6") + " UNION ALL " + lite_read("$7") + R"() AS "c")" + merged("ASC");
  for (char& ch : lite_text) {
    if (ch == '"') ch = '`';
    if (ch == '$') ch = '?';
  }
  EXPECT_EQ(lite_only.text(), lite_text);
  EXPECT_EQ(lite_only.binds(), (BindList{BindValue::text("q"), BindValue::i64(500), BindValue::i64(100),
                                         BindValue::text("n"), BindValue::i32(3), BindValue::text("a"),
                                         BindValue::text("b")}));
  const std::string lite_head = "SELECT `jobs`.`id`, `jobs`.`expires_at`, `jobs`.`has_deps` FROM `jobs` WHERE "
                                "((((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`has_deps` = FALSE)) AND "
                                "(`jobs`.`scheduled_at` <= ?)) AND ";
  // The unary plus before task_name is deliberate: in SQLite it keeps that term from being used to
  // choose an index, so the exclusion acts purely as a filter. Without it the planner could pick a
  // task index and then have to sort.
  Statement lite_except = render(select_jobs_claim_candidates(kLite, "q", JobStatus::Pending, 500, {}, true, 7,
                                                              TaskFilter::except({"a"})));
  EXPECT_EQ(lite_except.text(), lite_head + "(`jobs`.`namespace` IS NULL)) AND (+`jobs`.`task_name` NOT IN (?)))" +
                                    " ORDER BY `jobs`.`priority` DESC, `jobs`.`scheduled_at` DESC, `jobs`.`id` DESC" +
                                    " LIMIT ?");

  // No filter, or every task but none, is the plain candidate read.
  for (const TaskFilter& none : {TaskFilter{}, TaskFilter::except({})}) {
    EXPECT_EQ(render(select_jobs_claim_candidates(kPg, "q", JobStatus::Pending, 500, "n", false, 100, none)).text(),
              render(select_jobs_claim_candidates(kPg, "q", JobStatus::Pending, 500, "n", false, 100)).text());
  }
}

// The names of the tasks the jobs table holds, one index search per name; and the bounded count of
// the named tasks' jobs in a status.
TEST(StmtJobsSelect, TaskNamesStepThroughTheTaskIndex) {
  // Each step asks for the smallest name above the last one. With jobs of tasks a, a and b it
  // yields a, b and then NULL, since min over no rows is NULL; the inner WHERE stops there and the
  // outer one drops that NULL. An empty table starts with NULL and so returns no names.
  const std::string names =
      R"(WITH RECURSIVE "names" ("name") AS (SELECT min("jobs"."task_name") FROM "jobs" UNION ALL )"
      R"(SELECT (SELECT min("jobs"."task_name") FROM "jobs" WHERE "jobs"."task_name" > "names"."name") )"
      R"(FROM "names" WHERE "names"."name" IS NOT NULL) SELECT "names"."name" FROM "names" WHERE "names"."name" IS NOT NULL)";
  EXPECT_EQ(render(select_jobs_task_names(kPg)).text(), names);
  EXPECT_EQ(render(select_jobs_task_names(kLite)).text(), as_sqlite(names));
  EXPECT_TRUE(render(select_jobs_task_names(kLite)).binds().empty());

  // One row comes back per matching job, up to the LIMIT, so the number of rows is the count and
  // 40 rows mean "40 or more". On SQLite the two names take two binds, which puts the status
  // third.
  Statement marks = render(select_jobs_marks_by_task_names_status(kPg, {"a", "b"}, JobStatus::Pending, 40));
  const std::string marks_text =
      R"(SELECT 1 FROM "jobs" WHERE (("jobs"."task_name" = ANY($1)) AND ("jobs"."status" = $2)) LIMIT $3)";
  EXPECT_EQ(marks.text(), marks_text);
  EXPECT_EQ(marks.binds(), (BindList{BindValue::text_list({"a", "b"}), BindValue::i32(0), BindValue::i64(40)}));
  Statement lite_marks = render(select_jobs_marks_by_task_names_status(kLite, {"a", "b"}, JobStatus::Pending, 40));
  EXPECT_EQ(lite_marks.text(),
            "SELECT 1 FROM `jobs` WHERE ((`jobs`.`task_name` IN (?, ?)) AND (`jobs`.`status` = ?)) LIMIT ?");
  EXPECT_EQ(lite_marks.binds(),
            (BindList{BindValue::text("a"), BindValue::text("b"), BindValue::i32(0), BindValue::i64(40)}));
}

// The head read returns only priority and scheduled_at of the first due job, so it can leave id
// out of its ORDER BY: a tie there would not change the answer. Its LIMIT of 1 is bound like any
// other, as $4 without a namespace and $5 with one.
TEST(StmtJobsSelect, ClaimHeadFollowsTheClaimIndexAndClaimKeysWalkThePrimaryKey) {
  Statement head = render(select_jobs_claim_head(kPg, "q", JobStatus::Pending, 500, std::nullopt));
  const std::string head_text =
      R"(SELECT "jobs"."priority", "jobs"."scheduled_at" FROM "jobs" WHERE ((((("jobs"."queue" = $1) AND )"
      R"(("jobs"."status" = $2)) AND ("jobs"."has_deps" = FALSE)) AND ("jobs"."scheduled_at" <= $3)) AND )"
      R"(("jobs"."namespace" IS NULL)) )"
      R"(ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" ASC LIMIT $4)";
  EXPECT_EQ(head.text(), head_text);
  EXPECT_EQ(head.binds(), (BindList{BindValue::text("q"), BindValue::i32(0), BindValue::i64(500), BindValue::i64(1)}));
  Statement lite_head = render(select_jobs_claim_head(kLite, "q", JobStatus::Pending, 500, "n"));
  EXPECT_EQ(lite_head.text(), as_sqlite(R"(SELECT "jobs"."priority", "jobs"."scheduled_at" FROM "jobs" WHERE )"
                                        R"(((((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND )"
                                        R"(("jobs"."has_deps" = FALSE)) AND ("jobs"."scheduled_at" <= $3)) AND )"
                                        R"(("jobs"."namespace" = $4)) )"
                                        R"(ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" ASC LIMIT $5)"));
  EXPECT_EQ(lite_head.binds().size(), 5u);

  const std::string keys_text =
      R"(SELECT "jobs"."id", "jobs"."queue", "jobs"."status", "jobs"."priority", "jobs"."scheduled_at", )"
      R"("jobs"."namespace", "jobs"."expires_at", "jobs"."has_deps", "jobs"."task_name" FROM "jobs" ORDER BY "jobs"."id")";
  // The walk has no WHERE, so it returns jobs of any queue, status and namespace. That is why it
  // carries those columns along with the due time and expiry: whatever reads the rows has to do
  // the sorting out.
  Statement keys = render(select_jobs_claim_keys_by_id(kPg, 32));
  EXPECT_EQ(keys.text(), keys_text + " ASC LIMIT $1");
  EXPECT_EQ(keys.binds(), (BindList{BindValue::i64(32)}));
  EXPECT_EQ(render(select_jobs_claim_keys_by_id(kLite, 32)).text(), as_sqlite(keys_text + " ASC LIMIT $1"));

}

// SQLite finds one queue's priority bands by stepping the claim index from each priority to the next
// lower one, and each band's first due job by a search of that band; the walk by id carries the
// highest band's; the candidate read and the window of a band add its priority before the task
// condition.
TEST(StmtJobsSelect, DueBandsAndTheReadsOfOneBand) {
  // Stored priorities 5, 5 and 2 give bands 5, 2 and a closing NULL, which `due` drops; the
  // counter `n` ends the recursion at 64 rows. Bands are found without regard to due time or
  // namespace, so a band may hold nothing this caller can take. It is still listed, with a NULL
  // `s`.
  auto ctes = [](const std::string& ns) {
    return "WITH RECURSIVE `bands` (`p`, `n`) AS (SELECT max(`jobs`.`priority`), 1 FROM `jobs` WHERE `jobs`.`queue` = "
           "?1 AND `jobs`.`status` = ?2 AND `jobs`.`has_deps` = FALSE UNION ALL SELECT (SELECT max(`jobs`.`priority`) "
           "FROM `jobs` WHERE `jobs`.`queue` = ?1 AND `jobs`.`status` = ?2 AND `jobs`.`has_deps` = FALSE AND "
           "`jobs`.`priority` < `bands`.`p`), `bands`.`n` + 1 FROM `bands` WHERE "
           "`bands`.`p` IS NOT NULL AND `bands`.`n` < 64), "
           "`due` (`p`, `s`) AS (SELECT `bands`.`p`, (SELECT `jobs`.`scheduled_at` FROM `jobs` WHERE `jobs`.`queue` = "
           "?1 AND `jobs`.`status` = ?2 AND `jobs`.`has_deps` = FALSE AND `jobs`.`priority` = `bands`.`p` AND "
           "`jobs`.`scheduled_at` <= ?3 AND " +
           ns + " ORDER BY `jobs`.`scheduled_at` ASC LIMIT 1) FROM `bands` WHERE `bands`.`p` IS NOT NULL) ";
  };
  const std::string none = "`jobs`.`namespace` IS NULL", scoped_ns = "`jobs`.`namespace` = ?4";
  // The markers are numbered, so the queue and status are bound once however often the text
  // repeats ?1 and ?2. The namespace, when given, is ?4.
  const BindList plain_binds = {BindValue::text("q"), BindValue::i32(0), BindValue::i64(500)};
  const BindList scoped_binds = {BindValue::text("q"), BindValue::i32(0), BindValue::i64(500), BindValue::text("n")};
  const std::string bands_tail = "SELECT `due`.`p`, `due`.`s` FROM `due` ORDER BY `due`.`p` DESC";
  Statement plain = render(select_jobs_due_bands("q", JobStatus::Pending, 500, std::nullopt));
  EXPECT_EQ(plain.text(), ctes(none) + bands_tail);
  EXPECT_EQ(plain.binds(), plain_binds);
  Statement scoped = render(select_jobs_due_bands("q", JobStatus::Pending, 500, "n"));
  EXPECT_EQ(scoped.text(), ctes(scoped_ns) + bands_tail);
  EXPECT_EQ(scoped.binds(), scoped_binds);

  // The head walk: the highest band and its first due job beside every row of the walk by id, the
  // walk's LIMIT last.
  const std::string walk_cols = as_sqlite(
      R"(SELECT "jobs"."id", "jobs"."queue", "jobs"."status", "jobs"."priority", "jobs"."scheduled_at", )"
      R"("jobs"."namespace", "jobs"."expires_at", "jobs"."has_deps", "jobs"."task_name", )");
  const std::string top =
      "(SELECT max(`jobs`.`priority`) FROM `jobs` WHERE `jobs`.`queue` = ?1 AND `jobs`.`status` = ?2 AND "
      "`jobs`.`has_deps` = FALSE)";
  // Both values are scalar subqueries that do not depend on the row being walked, so every row
  // repeats the same pair. If the highest band has no due job the second is NULL, even when a
  // lower band has one. With no jobs in the table there is no row to carry either.
  auto first_due = [&](const std::string& ns) {
    return "(SELECT `jobs`.`scheduled_at` FROM `jobs` WHERE `jobs`.`queue` = ?1 AND `jobs`.`status` = ?2 AND "
           "`jobs`.`has_deps` = FALSE AND `jobs`.`priority` = " + top + " AND `jobs`.`scheduled_at` <= ?3 AND " + ns +
           " ORDER BY `jobs`.`scheduled_at` ASC LIMIT 1)";
  };
  const std::string walk_tail = " FROM `jobs` ORDER BY `jobs`.`id` ASC LIMIT ";
  Statement walk = render(select_jobs_claim_keys_by_id_with_head("q", JobStatus::Pending, 500, std::nullopt, 33));
  EXPECT_EQ(walk.text(), walk_cols + top + ", " + first_due(none) + walk_tail + "?4");
  BindList walk_binds = plain_binds;
  walk_binds.push_back(BindValue::i64(33));
  EXPECT_EQ(walk.binds(), walk_binds);
  Statement scoped_walk = render(select_jobs_claim_keys_by_id_with_head("q", JobStatus::Pending, 500, "n", 33));
  EXPECT_EQ(scoped_walk.text(), walk_cols + top + ", " + first_due(scoped_ns) + walk_tail + "?5");
  walk_binds = scoped_binds;
  walk_binds.push_back(BindValue::i64(33));
  EXPECT_EQ(scoped_walk.binds(), walk_binds);

  const std::string band_cond = "(`jobs`.`priority` = ?)";
  Statement any = render(select_jobs_claim_candidates(kLite, "q", JobStatus::Pending, 500, std::nullopt, false, 8));
  Statement of_band =
      render(select_jobs_claim_candidates(kLite, "q", JobStatus::Pending, 500, std::nullopt, false, 8, TaskFilter{}, 3));
  // Without a band the priority must not appear as a condition at all, only in the ORDER BY.
  EXPECT_EQ(any.text().find(band_cond), std::string_view::npos);
  std::string expected(any.text());
  const size_t order = expected.find(" ORDER BY ");
  // The band's golden is made from the plain text by adding the condition and its closing
  // parenthesis before ORDER BY, then the matching opening one after WHERE. The later position is
  // edited first: inserting after WHERE before that would shift the offset just found.
  expected.replace(order, 0, " AND " + band_cond + ")");
  expected.insert(expected.find("WHERE ") + 6, "(");
  EXPECT_EQ(of_band.text(), expected);
  // The priority sits after the conditions' binds and before the LIMIT, matching its place in the
  // text, since these markers carry no numbers.
  EXPECT_EQ(of_band.binds(), (BindList{BindValue::text("q"), BindValue::i32(0), BindValue::i64(500), BindValue::i32(3),
                                       BindValue::i64(8)}));
}

TEST(StmtJobsSelect, KeysetPageAddsFiltersInTheirFixedOrderAndTheCursorLast) {
  const std::string head = "SELECT " + kSummary + R"( FROM "jobs")";
  // The id is collated "C" both here and in the cursor condition. The two must agree: if rows were
  // sorted by one collation and compared with the cursor by another, a page could skip or repeat
  // jobs created at the same time.
  const std::string tail = R"( ORDER BY "jobs"."created_at" DESC, "jobs"."id" COLLATE "C" DESC LIMIT )";
  // The fields are filled by position: status, queue, task name, metadata, error, earliest and
  // latest creation time, namespace. That is also the order in which their conditions appear.
  JobListFilter all{JobStatus::Running, "q", "t", "meta", "err", 1, 2, "n"};
  Statement full = render(select_jobs_page_after(kPg, all, JobCursor{50, "c"}, 10));
  const std::string full_where =
      R"( WHERE ((((((((("jobs"."status" = $1) AND ("jobs"."queue" = $2)) AND ("jobs"."task_name" = $3)) AND )"
      R"(("jobs"."metadata" LIKE $4)) AND ("jobs"."error" LIKE $5)) AND ("jobs"."created_at" >= $6)) AND )"
      R"(("jobs"."created_at" <= $7)) AND ("jobs"."namespace" = $8)) AND (("jobs"."created_at" < $9) OR )"
      R"((("jobs"."created_at" = $10) AND ("jobs"."id" COLLATE "C" < $11)))))";
  EXPECT_EQ(full.text(), head + full_where + tail + "$12");
  // The metadata and error filters match anywhere in the text, so "meta" is bound as "%meta%". The
  // cursor's time is bound twice, as $9 and $10: a job follows the cursor if it was created before
  // 50, or at 50 with an id below "c".
  EXPECT_EQ(full.binds(),
            (BindList{BindValue::i32(1), BindValue::text("q"), BindValue::text("t"), BindValue::text("%meta%"),
                      BindValue::text("%err%"), BindValue::i64(1), BindValue::i64(2), BindValue::text("n"),
                      BindValue::i64(50), BindValue::i64(50), BindValue::text("c"), BindValue::i64(10)}));
  Statement full_lite = render(select_jobs_page_after(kLite, all, JobCursor{50, "c"}, 10));
  EXPECT_EQ(full_lite.text(), as_sqlite(head + full_where + tail + "$12"));

  // Unset filters leave neither a condition nor a gap in the numbering: with only the queue given,
  // the cursor starts at $2. An unset namespace likewise adds nothing, so the page spans all
  // namespaces.
  JobListFilter queue_only;
  queue_only.queue = "q";
  Statement q = render(select_jobs_page_after(kPg, queue_only, JobCursor{50, "c"}, 10));
  EXPECT_EQ(q.text(), head +
                          R"( WHERE (("jobs"."queue" = $1) AND (("jobs"."created_at" < $2) OR )"
                          R"((("jobs"."created_at" = $3) AND ("jobs"."id" COLLATE "C" < $4)))))" +
                          tail + "$5");

  // With no filter and no cursor the WHERE goes altogether, and the LIMIT becomes $1.
  Statement bare = render(select_jobs_page_after(kPg, {}, std::nullopt, 10));
  EXPECT_EQ(bare.text(), head + tail + "$1");
  EXPECT_EQ(bare.binds(), BindList{BindValue::i64(10)});

  Statement cursor_only = render(select_jobs_page_after(kPg, {}, JobCursor{50, "c"}, 10));
  EXPECT_EQ(cursor_only.text(), head +
                                    R"( WHERE (("jobs"."created_at" < $1) OR (("jobs"."created_at" = $2) AND )"
                                    R"(("jobs"."id" COLLATE "C" < $3))))" +
                                    tail + "$4");
}

// ON CONFLICT DO NOTHING skips a job that already has a claim, and RETURNING lists only rows
// really inserted. A worker thus learns which jobs it won from the ids that come back, while a
// missing id means another claim was there first.
TEST(StmtClaims, BatchReturnsTheInsertedClaimsAndChunks) {
  std::vector<ExecutionClaimRow> rows = {{"a", "w", 5, 11}, {"b", "w", 5, 12}};
  auto r = insert_execution_claims_batch_returning(rows);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].text(),
            R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4), )"
            R"(($5, $6, $7, $8) ON CONFLICT ("job_id") DO NOTHING RETURNING "execution_claims"."job_id", )"
            R"("execution_claims"."epoch")");
  // Each row takes four binds, so index 4 is the second row's job id and index 7 its epoch.
  EXPECT_EQ((*r)[0].binds()[4], BindValue::text("b"));
  EXPECT_EQ((*r)[0].binds()[7], BindValue::i64(12));

  auto empty = insert_execution_claims_batch_returning({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)[0].text(), R"(SELECT 1 FROM "execution_claims" WHERE 1=0)");

  // The second argument caps the rows per statement: three rows at two each make two statements.
  // The expected start of the second goes from $4 straight to ON, which proves it holds exactly
  // one row and numbers its markers from $1 again.
  auto three = insert_execution_claims_batch_returning({{"a", "w", 5, 1}, {"b", "w", 5, 2}, {"c", "w", 5, 3}}, 2);
  ASSERT_TRUE(three.ok());
  ASSERT_EQ(three->size(), 2u);
  EXPECT_TRUE((*three)[1].text().starts_with(
      R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4) ON)"));
}

// An absent epoch follows the rule of the job insert: DEFAULT on PostgreSQL, no column on SQLite.
// There is no ON CONFLICT clause, so a second claim on the same job fails with an error here where
// the batch form would skip it.
TEST(StmtClaims, SingleInsertLeavesAnAbsentEpochToItsDefault) {
  EXPECT_EQ(render(insert_into_execution_claims(kPg, {"a", "w", 5, std::nullopt})).text(),
            R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, DEFAULT))");
  EXPECT_EQ(render(insert_into_execution_claims(kLite, {"a", "w", 5, std::nullopt})).text(),
            "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`) VALUES (?, ?, ?)");
}

// The update part takes its own markers instead of referring to the rejected row, so value and
// time are bound again as $4 and $5. The key is not rebound, which makes five binds; a change to
// the value has to reach both places.
TEST(StmtSettings, UpsertBindsTheValuesASecondTimeAfterTheRow) {
  Statement pg = render(upsert_dashboard_settings(kPg, "k", "v", 9));
  EXPECT_EQ(pg.text(),
            R"(INSERT INTO "dashboard_settings" ("key", "value", "updated_at") VALUES ($1, $2, $3) ON CONFLICT ("key") )"
            R"(DO UPDATE SET "value" = $4, "updated_at" = $5)");
  EXPECT_EQ(pg.binds(), (BindList{BindValue::text("k"), BindValue::text("v"), BindValue::i64(9), BindValue::text("v"),
                                  BindValue::i64(9)}));
  EXPECT_EQ(render(upsert_dashboard_settings(kLite, "k", "v", 9)).text(),
            "INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) ON CONFLICT (`key`) DO "
            "UPDATE SET `value` = ?, `updated_at` = ?");
}

// With no target named, a clash on any unique constraint is ignored, and a stored value stays as
// it was. This is the form for writing a setting only when there is none yet.
TEST(StmtSettings, InsertIfAbsentHasNoConflictTarget) {
  EXPECT_EQ(render(upsert_dashboard_settings_2(kPg, "k", "v", 9)).text(),
            R"(INSERT INTO "dashboard_settings" ("key", "value", "updated_at") VALUES ($1, $2, $3) ON CONFLICT DO NOTHING)");
}

}  // namespace
}  // namespace korvel::sql
