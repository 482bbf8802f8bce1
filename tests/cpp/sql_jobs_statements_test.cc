// Golden texts and bind lists of the `jobs` statements in both dialects.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/sql/statements/jobs.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

// Calls the builders of `jobs` statements with small fixed arguments and compares the rendered SQL
// and the bind values with texts written here in PostgreSQL form. Where the dialects differ only
// in quoting and markers, the SQLite expectation is derived with `as_sqlite`, and tables of `Case`
// rows go through `check`. Statements with row locks, index hints or membership lists differ by
// more than that, so their tests compare the two dialects on their own. The column lists and
// SELECT heads below are shared constants, so a changed column order shows up in many tests at
// once. Bind order matters as much as text, because SQLite markers carry no number.
constexpr Dialect kPg = Dialect::Postgres;
constexpr Dialect kLite = Dialect::Sqlite;
using S = JobStatus;

// Takes the result by value and moves the statement out, so a result stored in a struct has to be
// handed over with std::move and can be rendered once. A failed build is reported with the error's
// own text.
Statement render(Result<Statement> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

using golden::as_sqlite;

// Turns a bare column list into text by selecting it from `jobs` and cutting off both ends: 7
// characters for "SELECT " in front and the FROM clause behind. The text is copied into a
// std::string while the temporary statement still exists, so the returned value depends on nothing
// that has gone away.
std::string list_text(const std::vector<Expr>& list) {
  auto r = Template::compile(Select(schema::jobs::table).columns(list), kPg).bind(Args());
  std::string s(render(std::move(r)).text());
  return s.substr(7, s.size() - 7 - std::string(R"( FROM "jobs")").size());
}

// The 24 columns of the summary form, in select order. It is the full list without `payload` and
// `result`.
const std::string kSummary =
    R"("jobs"."id", "jobs"."queue", "jobs"."task_name", "jobs"."status", "jobs"."priority", )"
    R"("jobs"."created_at", "jobs"."scheduled_at", "jobs"."started_at", "jobs"."completed_at", )"
    R"("jobs"."retry_count", "jobs"."max_retries", "jobs"."error", "jobs"."timeout_ms", "jobs"."unique_key", )"
    R"("jobs"."progress", "jobs"."metadata", "jobs"."notes", "jobs"."cancel_requested", "jobs"."expires_at", )"
    R"("jobs"."result_ttl_ms", "jobs"."namespace", "jobs"."has_deps", "jobs"."debounce_key", )"
    R"("jobs"."enqueued_by")";
// The 26 columns of the full form. Compared with the summary, `payload` stands between `task_name`
// and `status`, and `result` between `max_retries` and `error`. The order is part of what is
// tested, since the golden texts are compared as whole strings.
const std::string kFull =
    R"("jobs"."id", "jobs"."queue", "jobs"."task_name", "jobs"."payload", "jobs"."status", "jobs"."priority", )"
    R"("jobs"."created_at", "jobs"."scheduled_at", "jobs"."started_at", "jobs"."completed_at", )"
    R"("jobs"."retry_count", "jobs"."max_retries", "jobs"."result", "jobs"."error", "jobs"."timeout_ms", )"
    R"("jobs"."unique_key", "jobs"."progress", "jobs"."metadata", "jobs"."notes", "jobs"."cancel_requested", )"
    R"("jobs"."expires_at", "jobs"."result_ttl_ms", "jobs"."namespace", "jobs"."has_deps", )"
    R"("jobs"."debounce_key", "jobs"."enqueued_by")";
// Built from the lists above during static initialisation. Within one source file that runs in
// order of definition, so these two must stay below kSummary and kFull or they would read strings
// not yet constructed.
const std::string kSelectS = "SELECT " + kSummary + R"( FROM "jobs")";
const std::string kSelectF = "SELECT " + kFull + R"( FROM "jobs")";

BindValue txt(const char* s) { return BindValue::text(s); }
BindValue i32(int32_t v) { return BindValue::i32(v); }
BindValue i64(int64_t v) { return BindValue::i64(v); }
// Null binds carry a type, so a cleared time column and a cleared error text need different
// expected values.
const BindValue kNullI64 = BindValue::null(BindType::Int64);
const BindValue kNullText = BindValue::null(BindType::Text);

// One statement rendered in both dialects whose SQLite text is the PostgreSQL text with quoting
// and markers swapped, and whose bind lists are equal (no membership list, no row lock).
struct Case {
  // Shown through SCOPED_TRACE when a comparison in this row fails, so it should tell the row
  // apart from its neighbours.
  const char* name;
  // Both results already exist when the row is built: the builders run in the push_back call, and
  // `check` only unwraps and compares them.
  Result<Statement> pg;
  Result<Statement> lite;
  // The PostgreSQL text with numbered markers. The SQLite text is never written out, so a
  // statement that differs by more than quoting and markers cannot use this struct.
  std::string text;
  BindList binds;
};

// Takes the rows by value because it moves the results out of them. The PostgreSQL text is
// compared directly and the SQLite one after conversion, so `"jobs"."id" = $1` is expected there
// as `jobs`.`id` = ? in backquotes. Both dialects must give the same bind list, in the same order.
void check(std::vector<Case> cases) {
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statement pg = render(std::move(c.pg));
    Statement lite = render(std::move(c.lite));
    EXPECT_EQ(pg.text(), c.text);
    EXPECT_EQ(pg.binds(), c.binds);
    EXPECT_EQ(lite.text(), as_sqlite(c.text));
    EXPECT_EQ(lite.binds(), c.binds);
  }
}

// The state of a job put back to wait until `at`: Pending, with start, completion and error
// cleared. parked(77) binds as 0, 77, null, null, null, which is the `state_binds` list of the
// update test.
JobStateUpdate parked(int64_t at) { return {S::Pending, at, std::nullopt, std::nullopt, std::nullopt}; }

TEST(SqlJobsLists, OrderAndShapeOfTheSelectLists) {
  EXPECT_EQ(list_text(job_summary_columns()), kSummary);
  EXPECT_EQ(list_text(job_full_columns()), kFull);
  std::string all = kFull;
  // The widest list is the full one with the two routing columns placed just before
  // `debounce_key`. Deriving it this way keeps the expectation in step with kFull.
  all.insert(all.find(R"("jobs"."debounce_key")"), R"("jobs"."topic", "jobs"."subscription_name", )");
  EXPECT_EQ(list_text(job_all_columns()), all);
  // An aggregate list goes through the same helper. It is rendered for PostgreSQL first and then
  // converted, so the expected text can be written in SQLite quoting.
  EXPECT_EQ(as_sqlite(list_text(select_jobs_queue_status_count_id())),
            "`jobs`.`queue`, `jobs`.`status`, count(`jobs`.`id`)");
}

TEST(SqlJobsUpdate, GoldenTextsAndBinds) {
  // The SET clause shared by the sleep, requeue and reschedule updates. It uses up $1 to $5, so
  // whatever a case appends starts at $6.
  const std::string state =
      R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "started_at" = $3, "completed_at" = $4, "error" = $5)";
  const BindList state_binds = {i32(0), i64(77), kNullI64, kNullI64, kNullText};
  // Takes the first list by value, so `state_binds` stays unchanged and each case can extend it
  // afresh.
  auto plus = [](BindList a, std::initializer_list<BindValue> b) {
    a.insert(a.end(), b);
    return a;
  };
  std::vector<Case> cases;
  // The WHERE clause names the id alone. This update does not test the job's status, so a caller
  // that needs the job to be Pending has to make sure of that before.
  cases.push_back({"debounce", update_jobs_set_scheduled_at(kPg, 9, "j"), update_jobs_set_scheduled_at(kLite, 9, "j"),
                   R"(UPDATE "jobs" SET "scheduled_at" = $1 WHERE ("jobs"."id" = $2))", {i64(9), txt("j")}});
  cases.push_back({"debounce with payload", update_jobs_set_scheduled_at_payload(kPg, 9, {7}, "j"),
                   update_jobs_set_scheduled_at_payload(kLite, 9, {7}, "j"),
                   R"(UPDATE "jobs" SET "scheduled_at" = $1, "payload" = $2 WHERE ("jobs"."id" = $3))",
                   {i64(9), BindValue::blob({7}), txt("j")}});
  // The status in the WHERE clause is the expected old one (Running, 1), while the one in SET is
  // the new one (Pending, 0). If the job has left Running in the meantime, the update matches no
  // row and changes nothing.
  cases.push_back({"sleep commit",
                   update_jobs_set_status_scheduled_at_started_at_completed_at_error_by_id_status(kPg, parked(77), "j",
                                                                                                 S::Running),
                   update_jobs_set_status_scheduled_at_started_at_completed_at_error_by_id_status(kLite, parked(77),
                                                                                                 "j", S::Running),
                   state + R"( WHERE (("jobs"."id" = $6) AND ("jobs"."status" = $7)))",
                   plus(state_binds, {txt("j"), i32(1)})});
  // The extra SET column takes $6 and moves the id and the old status on to $7 and $8. Its bind
  // must therefore come before theirs. The boolean false is bound as the 32-bit integer 0.
  cases.push_back(
      {"requeue",
       update_jobs_set_status_scheduled_at_started_at_completed_at_error_cancel_requested(kPg, parked(77), false, "j",
                                                                                          S::Running),
       update_jobs_set_status_scheduled_at_started_at_completed_at_error_cancel_requested(kLite, parked(77), false,
                                                                                          "j", S::Running),
       state + R"(, "cancel_requested" = $6 WHERE (("jobs"."id" = $7) AND ("jobs"."status" = $8)))",
       plus(state_binds, {i32(0), txt("j"), i32(1)})});
  // Conditions nest to the left: each added one wraps the earlier ones in another pair of
  // parentheses. The namespace comes last, so adding it leaves the numbers of the earlier markers
  // as they were.
  cases.push_back({"cancel request in a namespace",
                   update_jobs_set_cancel_requested(kPg, true, "j", S::Running, "n"),
                   update_jobs_set_cancel_requested(kLite, true, "j", S::Running, "n"),
                   R"(UPDATE "jobs" SET "cancel_requested" = $1 WHERE ((("jobs"."id" = $2) AND )"
                   R"(("jobs"."status" = $3)) AND ("jobs"."namespace" = $4)))",
                   {i32(1), txt("j"), i32(1), txt("n")}});
  // Here a missing namespace drops the condition altogether, so the job is found by id and status
  // in whatever namespace it lives. It does not become a test for NULL, as it does in the debounce
  // and unique key lookups.
  cases.push_back({"cancel request without a namespace",
                   update_jobs_set_cancel_requested(kPg, true, "j", S::Running, std::nullopt),
                   update_jobs_set_cancel_requested(kLite, true, "j", S::Running, std::nullopt),
                   R"(UPDATE "jobs" SET "cancel_requested" = $1 WHERE (("jobs"."id" = $2) AND ("jobs"."status" = $3)))",
                   {i32(1), txt("j"), i32(1)}});
  cases.push_back({"progress in a namespace", update_jobs_set_progress(kPg, 40, "j", "n"),
                   update_jobs_set_progress(kLite, 40, "j", "n"),
                   R"(UPDATE "jobs" SET "progress" = $1 WHERE (("jobs"."id" = $2) AND ("jobs"."namespace" = $3)))",
                   {i32(40), txt("j"), txt("n")}});
  cases.push_back({"progress without a namespace", update_jobs_set_progress(kPg, 40, "j", std::nullopt),
                   update_jobs_set_progress(kLite, 40, "j", std::nullopt),
                   R"(UPDATE "jobs" SET "progress" = $1 WHERE ("jobs"."id" = $2))", {i32(40), txt("j")}});
  // Unlike the sleep and requeue updates, this one has no condition on the old status. The id, and
  // the namespace when given, are all that decide whether a row is rewritten.
  cases.push_back(
      {"reschedule in a namespace",
       update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered(kPg, parked(77), "j", "n"),
       update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered(kLite, parked(77), "j", "n"),
       state + R"( WHERE (("jobs"."id" = $6) AND ("jobs"."namespace" = $7)))",
       plus(state_binds, {txt("j"), txt("n")})});
  cases.push_back(
      {"reschedule without a namespace",
       update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered(kPg, parked(77), "j", std::nullopt),
       update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered(kLite, parked(77), "j",
                                                                                  std::nullopt),
       state + R"( WHERE ("jobs"."id" = $6))", plus(state_binds, {txt("j")})});
  check(std::move(cases));
}

TEST(SqlJobsInsertRow, RoutingComesFromTheNotesAndOnlyAsAPair) {
  struct RouteCase {
    std::optional<std::string> notes;
    std::optional<std::string> metadata;
    bool routed;
  };
  // A job is routed only if its notes are a JSON object in which both `topic` and `subscription`
  // are strings. A lone topic, a number as subscription, an array or text that is not JSON gives
  // no routing and no error. The last row shows that the same object in `metadata` is not looked
  // at.
  const RouteCase cases[] = {
      {R"({"topic": "t", "subscription": "s"})", std::nullopt, true},
      {R"({"topic": "t"})", std::nullopt, false},
      {R"({"topic": "t", "subscription": 5})", std::nullopt, false},
      {R"(["t", "s"])", std::nullopt, false},
      {"not json", std::nullopt, false},
      {std::nullopt, R"({"topic": "t", "subscription": "s"})", false},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.notes.value_or("<none>"));
    Job job;
    job.id = "j";
    job.notes = c.notes;
    job.metadata = c.metadata;
    JobInsertRow row = job_insert_row(job);
    // The row points at the caller's job instead of holding a copy, so the job has to stay alive
    // and in place until the insert statement has been built.
    EXPECT_EQ(row.job, &job);
    // ASSERT rather than EXPECT, because the next lines dereference `routing`. On a mismatch the
    // test ends here and does not read an empty optional.
    ASSERT_EQ(row.routing.has_value(), c.routed);
    if (c.routed) {
      EXPECT_EQ(row.routing->topic, "t");
      EXPECT_EQ(row.routing->subscription, "s");
    }
    Statement lite = render(insert_into_jobs(kLite, row));
    // Without routing the two columns are left out of the INSERT text entirely, so they are not
    // bound as nulls. With routing both must appear.
    EXPECT_EQ(lite.text().find("`topic`") != std::string_view::npos, c.routed);
    EXPECT_EQ(lite.text().find("`subscription_name`") != std::string_view::npos, c.routed);
  }
}

TEST(SqlJobsSelect, SingleRowAndBatchReads) {
  std::vector<Case> cases;
  // The limit is a bind like the others: a 64-bit 1 in last place. Any condition added before it
  // moves its marker number up by one, as the namespaced read below shows with $4.
  cases.push_back({"by id", select_jobs_rows_by_id(kPg, "j"), select_jobs_rows_by_id(kLite, "j"),
                   kSelectF + R"( WHERE ("jobs"."id" = $1) LIMIT $2)", {txt("j"), i64(1)}});
  cases.push_back({"by id and status", select_jobs_rows_by_id_status(kPg, "j", S::Pending),
                   select_jobs_rows_by_id_status(kLite, "j", S::Pending),
                   kSelectF + R"( WHERE (("jobs"."id" = $1) AND ("jobs"."status" = $2)) LIMIT $3)",
                   {txt("j"), i32(0), i64(1)}});
  cases.push_back({"by id and status in a namespace", select_jobs_rows_by_id_status(kPg, "j", S::Running, "n"),
                   select_jobs_rows_by_id_status(kLite, "j", S::Running, "n"),
                   kSelectF + R"( WHERE ((("jobs"."id" = $1) AND ("jobs"."status" = $2)) AND )"
                              R"(("jobs"."namespace" = $3)) LIMIT $4)",
                   {txt("j"), i32(1), txt("n"), i64(1)}});
  cases.push_back({"namespace", select_jobs_namespace_by_id(kPg, "j"), select_jobs_namespace_by_id(kLite, "j"),
                   R"(SELECT "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2)", {txt("j"), i64(1)}});
  cases.push_back({"cancel flag", select_jobs_cancel_requested_namespace_by_id(kPg, "j"),
                   select_jobs_cancel_requested_namespace_by_id(kLite, "j"),
                   R"(SELECT "jobs"."cancel_requested", "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = $1) )"
                   R"(LIMIT $2)",
                   {txt("j"), i64(1)}});
  // Kept in a variable because the locking form of the same read, checked after the table, must be
  // this text with only the lock added.
  const std::string fence = R"(SELECT "jobs"."status", "jobs"."retry_count", "jobs"."namespace" FROM "jobs" )"
                            R"(WHERE ("jobs"."id" = $1) LIMIT $2)";
  cases.push_back({"fence", select_jobs_status_retry_count_namespace_by_id(kPg, "j"),
                   select_jobs_status_retry_count_namespace_by_id(kLite, "j"), fence, {txt("j"), i64(1)}});
  check(std::move(cases));
  // This builder takes no dialect and renders PostgreSQL quoting with FOR UPDATE, so it stands
  // outside the table of two-dialect cases.
  EXPECT_EQ(render(select_jobs_status_retry_count_namespace_by_id_for_update("j")).text(), fence + " FOR UPDATE");
  // The dependency check's read waits for a transaction that ends the job; SQLite's write
  // transaction already holds every other writer off.
  const std::string by_id = kSelectF + R"( WHERE ("jobs"."id" = $1) LIMIT $2)";
  EXPECT_EQ(render(select_jobs_rows_by_id_for_share(kPg, "j")).text(), by_id + " FOR SHARE");
  EXPECT_EQ(render(select_jobs_rows_by_id_for_share(kLite, "j")).text(), as_sqlite(by_id));

  // SQLite reads the running jobs through the status index, whatever its statistics say. A timeout
  // of 0 is no deadline.
  const std::string timed_out = R"(((("jobs"."status" = $1) AND ("jobs"."started_at" IS NOT NULL)) AND )"
                                R"(("jobs"."timeout_ms" > 0)) AND (("jobs"."started_at" + "jobs"."timeout_ms") < $2))";
  // The index hint belongs between the table name and WHERE, so converting the PostgreSQL text
  // cannot produce it and the SQLite text is put together here. SQLite refuses to prepare a
  // statement whose INDEXED BY names an index that does not exist, so the name has to match the
  // schema.
  const std::string indexed = as_sqlite(kSelectS) + " INDEXED BY `idx_jobs_status`";
  struct TimedOut {
    std::optional<std::string> ns;
    std::string where;
    BindList binds;
  };
  const TimedOut timed_out_cases[] = {
      {std::nullopt, " WHERE (" + timed_out + ")", {i32(1), i64(1500)}},
      {"n", " WHERE ((" + timed_out + R"() AND ("jobs"."namespace" = $3)))", {i32(1), i64(1500), txt("n")}},
  };
  for (const TimedOut& c : timed_out_cases) {
    SCOPED_TRACE(c.ns.value_or("no namespace"));
    Statement pg = render(select_jobs_running_timed_out(kPg, 1500, c.ns));
    Statement lite = render(select_jobs_running_timed_out(kLite, 1500, c.ns));
    EXPECT_EQ(pg.text(), kSelectS + c.where);
    EXPECT_EQ(pg.binds(), c.binds);
    EXPECT_EQ(lite.text(), indexed + as_sqlite(c.where));
    EXPECT_EQ(lite.binds(), c.binds);
  }
}

// With SKIP LOCKED a transaction passes over rows that another one has locked instead of waiting
// for them, so workers running side by side pick different jobs. Each of these selects returns at
// most 500 rows, bound as the last value, and has no ORDER BY, so which 500 come back is not
// defined.
TEST(SqlJobsSelect, BatchSelectsOfExpiryPurgeAndRevokeLockSkippingOnlyOnPostgres) {
  struct LockedCase {
    const char* name;
    Result<Statement> pg;
    Result<Statement> lite;
    std::string text;  // without the lock
    BindList binds;
  };
  std::vector<LockedCase> cases;
  // The comparison is strict: a job whose `expires_at` is exactly the bound time of 50 is not
  // expired yet, while one at 49 is. Jobs with no expiry are kept out by the NOT NULL test.
  cases.push_back({"expired", select_jobs_rows_by_status_expires_at_notnull_expires_at(kPg, S::Pending, 50),
                   select_jobs_rows_by_status_expires_at_notnull_expires_at(kLite, S::Pending, 50),
                   kSelectF + R"( WHERE ((("jobs"."status" = $1) AND ("jobs"."expires_at" IS NOT NULL)) AND )"
                              R"(("jobs"."expires_at" < $2)) LIMIT $3)",
                   {i32(0), i64(50), i64(500)}});
  // This select and the next read the summary columns, so the payload and result of up to 500 jobs
  // are not fetched.
  cases.push_back({"pending of a queue", select_jobs_summary_by_status_queue(kPg, S::Pending, "q"),
                   select_jobs_summary_by_status_queue(kLite, S::Pending, "q"),
                   kSelectS + R"( WHERE (("jobs"."status" = $1) AND ("jobs"."queue" = $2)) LIMIT $3)",
                   {i32(0), txt("q"), i64(500)}});
  cases.push_back({"pending of a task", select_jobs_summary_by_status_task_name(kPg, S::Pending, "t"),
                   select_jobs_summary_by_status_task_name(kLite, S::Pending, "t"),
                   kSelectS + R"( WHERE (("jobs"."status" = $1) AND ("jobs"."task_name" = $2)) LIMIT $3)",
                   {i32(0), txt("t"), i64(500)}});
  for (LockedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Statement pg = render(std::move(c.pg));
    Statement lite = render(std::move(c.lite));
    EXPECT_EQ(pg.text(), c.text + " FOR UPDATE SKIP LOCKED");
    EXPECT_EQ(pg.binds(), c.binds);
    EXPECT_EQ(lite.text(), as_sqlite(c.text));
    EXPECT_EQ(lite.binds(), c.binds);
  }
}

TEST(SqlJobsSelect, DebounceMatchesLockOnlyOnPostgresAndScopeTheNamespace) {
  // Ends with one parenthesis still open. The namespace condition appended by each expectation
  // closes it.
  const std::string head =
      kSelectS + R"( WHERE ((("jobs"."debounce_key" = $1) AND ("jobs"."status" = $2)) AND )";
  // The id breaks ties between jobs created at the same time, so the order of the matches, and
  // which of them fall within the limit, is the same on each run.
  const std::string order = R"( ORDER BY "jobs"."created_at" ASC, "jobs"."id" ASC)";
  // The lock here is a plain FOR UPDATE without SKIP LOCKED. A second transaction looking for the
  // same debounce key waits for the first instead of missing the row it holds.
  Statement scoped = render(select_jobs_debounce_matches(kPg, "k", S::Pending, "n"));
  EXPECT_EQ(scoped.text(), head + R"(("jobs"."namespace" = $3)))" + order + " LIMIT $4 FOR UPDATE");
  EXPECT_EQ(scoped.binds(), (BindList{txt("k"), i32(0), txt("n"), i64(8)}));
  // Without a namespace the condition becomes IS NULL, so a job in namespace "n" with the same key
  // is not a match. That test needs no bind, so the limit moves from $4 to $3 and the list is one
  // value shorter.
  Statement bare = render(select_jobs_debounce_matches(kPg, "k", S::Pending, std::nullopt));
  EXPECT_EQ(bare.text(), head + R"(("jobs"."namespace" IS NULL)))" + order + " LIMIT $3 FOR UPDATE");
  EXPECT_EQ(bare.binds(), (BindList{txt("k"), i32(0), i64(8)}));
  Statement lite = render(select_jobs_debounce_matches(kLite, "k", S::Pending, "n"));
  EXPECT_EQ(lite.text(), as_sqlite(head + R"(("jobs"."namespace" = $3)))" + order + " LIMIT $4"));
}

TEST(SqlJobsSelect, MembershipListsAreOneArrayOnPostgresAndOneMarkerPerElementOnSqlite) {
  // The status test is a negation: the statement counts the listed jobs that are not Complete (2).
  // An id with no row in `jobs` adds nothing to the count.
  Statement pg = render(select_jobs_count_by_id_status(kPg, {"a", "b", "c"}, S::Complete));
  EXPECT_EQ(pg.text(),
            R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" != $2)))");
  // The whole list is one bind, so the PostgreSQL text stays the same however many ids are given.
  // On SQLite three ids mean three markers and four binds in all, and the text changes with the
  // length of the list.
  EXPECT_EQ(pg.binds(), (BindList{BindValue::text_list({"a", "b", "c"}), i32(2)}));
  Statement lite = render(select_jobs_count_by_id_status(kLite, {"a", "b", "c"}, S::Complete));
  EXPECT_EQ(lite.text(), "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`id` IN (?, ?, ?)) AND (`jobs`.`status` != ?))");
  EXPECT_EQ(lite.binds(), (BindList{txt("a"), txt("b"), txt("c"), i32(2)}));

  const JobStatus live[] = {S::Pending, S::Running};
  const std::string backlog =
      R"(SELECT "jobs"."topic", "jobs"."subscription_name", "jobs"."status", count("jobs"."id") FROM "jobs" )"
      R"(WHERE (("jobs"."subscription_name" IS NOT NULL) AND ("jobs"."status" = ANY($1))) )"
      R"(GROUP BY "jobs"."topic", "jobs"."subscription_name", "jobs"."status")";
  Statement sub_pg = render(select_jobs_count_by_subscription_status(kPg, live));
  EXPECT_EQ(sub_pg.text(), backlog);
  EXPECT_EQ(sub_pg.binds(), BindList{BindValue::i32_list({0, 1})});
  Statement sub_lite = render(select_jobs_count_by_subscription_status(kLite, live));
  std::string backlog_lite = as_sqlite(backlog);
  // The converter turns markers into ? but leaves ANY in place, which SQLite does not have, so the
  // 9 characters of " = ANY(?)" are swapped for a list with one marker for each of the two
  // statuses.
  backlog_lite.replace(backlog_lite.find(" = ANY(?)"), 9, " IN (?, ?)");
  EXPECT_EQ(sub_lite.text(), backlog_lite);
  EXPECT_EQ(sub_lite.binds(), (BindList{i32(0), i32(1)}));

  const std::string unique_head =
      kSelectF + R"( WHERE ((("jobs"."unique_key" = $1) AND ("jobs"."status" = ANY($2))) AND )";
  // The caller passes no statuses: the builder itself binds Pending and Running (0 and 1) as the
  // live ones. As with debouncing, a missing namespace means IS NULL, so the same key may be live
  // in a namespace and outside one without the two being found together.
  Statement unique_ns = render(select_jobs_rows_by_unique_key_live(kPg, "u", "n"));
  EXPECT_EQ(unique_ns.text(), unique_head + R"(("jobs"."namespace" = $3)) LIMIT $4)");
  EXPECT_EQ(unique_ns.binds(), (BindList{txt("u"), BindValue::i32_list({0, 1}), txt("n"), i64(1)}));
  Statement unique_none = render(select_jobs_rows_by_unique_key_live(kPg, "u", std::nullopt));
  EXPECT_EQ(unique_none.text(), unique_head + R"(("jobs"."namespace" IS NULL)) LIMIT $3)");
  Statement unique_lite = render(select_jobs_rows_by_unique_key_live(kLite, "u", std::nullopt));
  EXPECT_NE(unique_lite.text().find("(`jobs`.`status` IN (?, ?))"), std::string_view::npos);
  EXPECT_EQ(unique_lite.binds(), (BindList{txt("u"), i32(0), i32(1), i64(1)}));

  const std::string by_ids = kSelectS + R"( WHERE ((("jobs"."id" = ANY($1)) AND ("jobs"."status" = $2)) AND )"
                                        R"(("jobs"."namespace" = $3)))";
  EXPECT_EQ(render(select_jobs_summary_by_ids_status(kPg, {"a"}, S::Running, "n")).text(), by_ids);
  // An empty id list becomes the constant false 1=0 on SQLite. It has no marker, so the status is
  // the only bind left, and the statement stays valid and returns no rows.
  Statement none_lite = render(select_jobs_rows_by_ids_status(kLite, {}, S::Pending, std::nullopt));
  // SQLite reads jobs named by id through the key only: the status beside it is unindexed ("+").
  EXPECT_EQ(none_lite.text(), as_sqlite(kSelectF) + " WHERE ((1=0) AND (+`jobs`.`status` = ?))");
  EXPECT_EQ(none_lite.binds(), BindList{i32(0)});

  // Claims jobs in one statement: only those of the listed ids that are still Pending become
  // Running, and RETURNING hands back just the rows that were changed. An id claimed by someone
  // else before is missing from the result, so the caller must go by the returned rows and not by
  // the ids it sent.
  const std::string claim = R"(UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE (("jobs"."id" = ANY($3)) )"
                            R"(AND ("jobs"."status" = $4)) RETURNING )" + kFull;
  Statement claim_pg = render(update_jobs_set_status_started_at_by_ids_returning(kPg, S::Running, 5, {"a", "b"}, S::Pending));
  EXPECT_EQ(claim_pg.text(), claim);
  // SET values come before those of the WHERE clause: new status 1, start time 5, the ids, then
  // the expected old status 0. Swapping the two statuses would leave the text unchanged, so only
  // this comparison notices it.
  EXPECT_EQ(claim_pg.binds(), (BindList{i32(1), i64(5), BindValue::text_list({"a", "b"}), i32(0)}));
  Statement claim_lite =
      render(update_jobs_set_status_started_at_by_ids_returning(kLite, S::Running, 5, {"a", "b"}, S::Pending));
  std::string claim_text_lite = as_sqlite(claim);
  claim_text_lite.replace(claim_text_lite.find(" = ANY(?)"), 9, " IN (?, ?)");
  // Replaces just the opening parenthesis with "(+". The search text includes that parenthesis and
  // the table name, so it finds the condition and not the status assignment in the SET clause.
  claim_text_lite.replace(claim_text_lite.find("(`jobs`.`status` = ?)"), 1, "(+");
  EXPECT_EQ(claim_lite.text(), claim_text_lite);
  EXPECT_EQ(claim_lite.binds(), (BindList{i32(1), i64(5), txt("a"), txt("b"), i32(0)}));

  // Rows are locked in id order, whatever order the ids arrive in. Two transactions with
  // overlapping lists then take their shared rows in the same sequence and do not end up waiting
  // for each other in a circle.
  const std::string locked = kSelectF + R"( WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" = $2)) )"
                                        R"(ORDER BY "jobs"."id" ASC FOR UPDATE)";
  Statement locked_pg = render(select_jobs_rows_by_ids_status_for_update(kPg, {"b", "a"}, S::Running, std::nullopt));
  EXPECT_EQ(locked_pg.text(), locked);
  // The bind keeps the caller's order, "b" before "a". Sorting is left to the ORDER BY clause.
  EXPECT_EQ(locked_pg.binds(), (BindList{BindValue::text_list({"b", "a"}), i32(1)}));
  Statement locked_ns = render(select_jobs_rows_by_ids_status_for_update(kPg, {"a"}, S::Running, "n"));
  EXPECT_NE(locked_ns.text().find(R"(AND ("jobs"."namespace" = $3)) ORDER BY)"), std::string_view::npos)
      << locked_ns.text();
  Statement locked_lite = render(select_jobs_rows_by_ids_status_for_update(kLite, {"b", "a"}, S::Running, std::nullopt));
  // SQLite keeps the ordering and loses only the lock.
  EXPECT_EQ(locked_lite.text(), as_sqlite(kSelectF) +
                                    " WHERE ((`jobs`.`id` IN (?, ?)) AND (+`jobs`.`status` = ?)) ORDER BY `jobs`.`id` ASC");
  // The namespace gets the unary plus as well, so neither condition beside the id can draw SQLite
  // to another index.
  EXPECT_NE(render(select_jobs_summary_by_ids_status(kLite, {"a"}, S::Running, "n"))
                .text()
                .find("AND (+`jobs`.`status` = ?)) AND (+`jobs`.`namespace` = ?))"),
            std::string_view::npos);
  golden::check_id_list_delete(delete_from_jobs_by_ids, "jobs", "id");
}

TEST(SqlJobsCount, CountsAndGroupedStatistics) {
  std::vector<Case> cases;
  cases.push_back({"pending of a queue", select_jobs_count_by_queue_status(kPg, "q", S::Pending),
                   select_jobs_count_by_queue_status(kLite, "q", S::Pending),
                   R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = $2)))",
                   {txt("q"), i32(0)}});
  // In this count a missing namespace selects the jobs that have none, while in the count by task
  // further down it removes the condition and counts the jobs of every namespace. The same
  // std::nullopt has opposite effects in the two builders.
  cases.push_back({"status without a namespace means none",
                   select_jobs_count_by_status_namespace(kPg, S::Pending, std::nullopt),
                   select_jobs_count_by_status_namespace(kLite, S::Pending, std::nullopt),
                   R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."status" = $1) AND ("jobs"."namespace" IS NULL)))",
                   {i32(0)}});
  cases.push_back({"status in a namespace", select_jobs_count_by_status_namespace(kPg, S::Running, "n"),
                   select_jobs_count_by_status_namespace(kLite, S::Running, "n"),
                   R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."status" = $1) AND ("jobs"."namespace" = $2)))",
                   {i32(1), txt("n")}});
  cases.push_back({"task without a namespace means every one",
                   select_jobs_count_by_task_name_status(kPg, "t", S::Running, std::nullopt),
                   select_jobs_count_by_task_name_status(kLite, "t", S::Running, std::nullopt),
                   R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."task_name" = $1) AND ("jobs"."status" = $2)))",
                   {txt("t"), i32(1)}});
  cases.push_back({"task in a namespace", select_jobs_count_by_task_name_status(kPg, "t", S::Running, "n"),
                   select_jobs_count_by_task_name_status(kLite, "t", S::Running, "n"),
                   R"(SELECT COUNT(*) FROM "jobs" WHERE ((("jobs"."task_name" = $1) AND ("jobs"."status" = $2)) AND )"
                   R"(("jobs"."namespace" = $3)))",
                   {txt("t"), i32(1), txt("n")}});
  // Gives the creation time of the oldest job in the given status for each pair of topic and
  // subscription. Jobs without a subscription are filtered out first, so they do not form a group
  // of their own. A pair with no such job has no row at all, not a zero.
  cases.push_back({"oldest pending per subscription", select_jobs_min_created_at_by_subscription(kPg, S::Pending),
                   select_jobs_min_created_at_by_subscription(kLite, S::Pending),
                   R"(SELECT "jobs"."topic", "jobs"."subscription_name", min("jobs"."created_at") FROM "jobs" )"
                   R"(WHERE (("jobs"."subscription_name" IS NOT NULL) AND ("jobs"."status" = $1)) )"
                   R"(GROUP BY "jobs"."topic", "jobs"."subscription_name")",
                   {i32(0)}});
  // Split in two because the WHERE clause of the narrower counts goes between the halves. GROUP BY
  // returns no row for a status without jobs, so a reader of the result has to treat an absent
  // status as zero.
  const std::string by_status = R"(SELECT "jobs"."status", count("jobs"."id") FROM "jobs")";
  const std::string group_status = R"( GROUP BY "jobs"."status")";
  cases.push_back({"status counts", select_jobs_status_count_id_all_grouped(kPg),
                   select_jobs_status_count_id_all_grouped(kLite), by_status + group_status, {}});
  cases.push_back({"status counts of a queue", select_jobs_status_count_id_by_queue_grouped(kPg, "q"),
                   select_jobs_status_count_id_by_queue_grouped(kLite, "q"),
                   by_status + R"( WHERE ("jobs"."queue" = $1))" + group_status, {txt("q")}});
  cases.push_back({"status counts of a namespace", select_jobs_status_count_id_by_namespace_grouped(kPg, "n"),
                   select_jobs_status_count_id_by_namespace_grouped(kLite, "n"),
                   by_status + R"( WHERE ("jobs"."namespace" = $1))" + group_status, {txt("n")}});
  cases.push_back({"status counts of a queue in a namespace",
                   select_jobs_status_count_id_by_queue_namespace_grouped(kPg, "q", "n"),
                   select_jobs_status_count_id_by_queue_namespace_grouped(kLite, "q", "n"),
                   by_status + R"( WHERE (("jobs"."queue" = $1) AND ("jobs"."namespace" = $2)))" + group_status,
                   {txt("q"), txt("n")}});
  const std::string by_queue = R"(SELECT "jobs"."queue", "jobs"."status", count("jobs"."id") FROM "jobs")";
  const std::string group_queue = R"( GROUP BY "jobs"."queue", "jobs"."status")";
  cases.push_back({"queue counts", select_jobs_queue_status_count_id_all_grouped(kPg),
                   select_jobs_queue_status_count_id_all_grouped(kLite), by_queue + group_queue, {}});
  cases.push_back({"queue counts of a namespace", select_jobs_queue_status_count_id_by_namespace_grouped(kPg, "n"),
                   select_jobs_queue_status_count_id_by_namespace_grouped(kLite, "n"),
                   by_queue + R"( WHERE ("jobs"."namespace" = $1))" + group_queue, {txt("n")}});
  check(std::move(cases));
}

TEST(SqlJobsListing, OffsetPageAddsFiltersInOrderThenLimitAndOffset) {
  JobListFilter ns_status;
  ns_status.status = S::Running;
  ns_status.ns = "n";
  // Two filters take $1 and $2, so limit and offset follow as $3 and $4. Each filter that is set
  // moves both numbers up by one.
  const std::string tail = R"( ORDER BY "jobs"."created_at" DESC LIMIT $3 OFFSET $4)";
  check({{"status and namespace", select_jobs_page(kPg, ns_status, 10, 20), select_jobs_page(kLite, ns_status, 10, 20),
          kSelectS + R"( WHERE (("jobs"."status" = $1) AND ("jobs"."namespace" = $2)))" + tail,
          {i32(1), txt("n"), i64(10), i64(20)}}});

  // Sets every filter, so the text below pins down their fixed order, from status to namespace.
  // Both ends of the creation time range are inclusive, here 1 to 2.
  JobListFilter every{S::Pending, "q", "t", "50%_", "", 1, 2, "n"};
  Statement all = render(select_jobs_page(kPg, every, 10, 20));
  EXPECT_EQ(all.text(),
            kSelectS +
                R"( WHERE (((((((("jobs"."status" = $1) AND ("jobs"."queue" = $2)) AND ("jobs"."task_name" = $3)) )"
                R"(AND ("jobs"."metadata" LIKE $4)) AND ("jobs"."error" LIKE $5)) AND ("jobs"."created_at" >= $6)) )"
                R"(AND ("jobs"."created_at" <= $7)) AND ("jobs"."namespace" = $8)))"
                R"( ORDER BY "jobs"."created_at" DESC LIMIT $9 OFFSET $10)");
  // Index 3 is marker $4. The filter text is wrapped in % on both sides and otherwise passed
  // through unchanged, so % and _ inside it act as LIKE wildcards: "50%_" finds values holding
  // "50" followed by at least one more character.
  EXPECT_EQ(all.binds()[3], txt("%50%_%"));
  EXPECT_EQ(all.binds()[4], txt("%%"));

  // With no filter set there is no WHERE clause at all, and the limit and offset are the only
  // binds.
  Statement bare = render(select_jobs_page(kLite, {}, 10, 0));
  EXPECT_EQ(bare.text(), as_sqlite(kSelectS) + " ORDER BY `jobs`.`created_at` DESC LIMIT ? OFFSET ?");
  EXPECT_EQ(bare.binds(), (BindList{i64(10), i64(0)}));
}

// The dependency waits: the waiting dependents of some jobs (locked in id order on PostgreSQL), and
// the release of those, or of chosen jobs, whose every dependency is Complete or in neither table.
TEST(StmtJobsWrite, DependencyWaitsReadThroughTheDependencyRows) {
  // A job is ready when none of its dependency rows points at a job, current or archived, whose
  // status is other than 2 (Complete). If it depends on "a" with status 2 and on "b", which is in
  // neither table, both EXISTS tests fail for each and the job is released; with "a" at status 1
  // it keeps waiting. The status is written into the text, so it takes no bind.
  const std::string ready =
      R"(NOT EXISTS (SELECT 1 FROM "job_dependencies" AS "w" WHERE "w"."job_id" = "jobs"."id" AND (EXISTS )"
      R"((SELECT 1 FROM "jobs" AS "p" WHERE "p"."id" = "w"."depends_on_job_id" AND "p"."status" <> 2) OR EXISTS )"
      R"((SELECT 1 FROM "archived_jobs" AS "a" WHERE "a"."id" = "w"."depends_on_job_id" AND "a"."status" <> 2))))";
  // The subquery is left open after the column name. Each use adds its own membership test and the
  // closing parenthesis, " = ANY($1))" or " IN (?, ?))". The ids passed in are those of the
  // dependencies, not of the jobs that wait.
  const std::string dependents =
      R"((SELECT "job_dependencies"."job_id" FROM "job_dependencies" WHERE "job_dependencies"."depends_on_job_id")";
  const std::vector<std::string> ids = {"a", "b"};

  Statement waiting = render(select_jobs_waiting_on(kPg, ids));
  EXPECT_EQ(waiting.text(), R"(SELECT "jobs"."id" FROM "jobs" WHERE "jobs"."has_deps" = TRUE AND "jobs"."id" IN )" +
                                dependents + R"( = ANY($1)) ORDER BY "jobs"."id" FOR UPDATE)");
  EXPECT_EQ(waiting.binds(), (BindList{BindValue::text_list(ids)}));
  Statement lite_waiting = render(select_jobs_waiting_on(kLite, ids));
  // The list is already written with ? markers here, so the conversion only has the quoting left
  // to change.
  EXPECT_EQ(lite_waiting.text(), as_sqlite(R"(SELECT "jobs"."id" FROM "jobs" WHERE "jobs"."has_deps" = TRUE AND )"
                                           R"("jobs"."id" IN )" + dependents + R"( IN (?, ?)) ORDER BY "jobs"."id")"));
  EXPECT_EQ(lite_waiting.binds(), (BindList{txt("a"), txt("b")}));

  // The test on `has_deps` limits the update to jobs still marked as waiting. Running the release
  // again does not touch a job that was released before.
  const std::string release = R"(UPDATE "jobs" SET "has_deps" = FALSE WHERE "jobs"."has_deps" = TRUE AND )";
  EXPECT_EQ(render(update_jobs_release_waiting_on(kPg, ids)).text(),
            release + R"("jobs"."id" IN )" + dependents + " = ANY($1)) AND " + ready);
  EXPECT_EQ(render(update_jobs_release_waiting_on(kLite, ids)).text(),
            as_sqlite(release + R"("jobs"."id" IN )" + dependents + " IN (?, ?)) AND " + ready));
  // This form takes the ids of the waiting jobs themselves, so it needs no subquery to find them.
  // The readiness test still applies: naming a job does not release it while a dependency is
  // unfinished.
  Statement chosen = render(update_jobs_release_waiting(kPg, ids));
  EXPECT_EQ(chosen.text(), release + R"("jobs"."id" = ANY($1) AND )" + ready);
  EXPECT_EQ(chosen.binds(), (BindList{BindValue::text_list(ids)}));
  EXPECT_EQ(render(update_jobs_release_waiting(kLite, ids)).text(),
            as_sqlite(release + R"("jobs"."id" IN (?, ?) AND )" + ready));
}

TEST(SqlJobsSamples, EverySampleRendersInItsDialects) {
  const auto samples = jobs_samples();
  // A lower bound rather than an exact count, so new samples can be added freely, while a list
  // that comes back empty or cut short fails instead of passing with nothing checked.
  EXPECT_GE(samples.size(), 40u);
  for (const StatementSample& s : samples) {
    SCOPED_TRACE(s.name);
    for (Dialect d : {kPg, kLite}) {
      // A sample states which dialects it supports, and the others are skipped, so a statement
      // meant for one dialect is not counted as a failure in the other.
      if ((d == kPg && !s.postgres) || (d == kLite && !s.sqlite)) continue;
      auto r = s.render(d);
      // Stops the test on an error, because the next line reads the statement inside the result.
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_FALSE(r->empty());
    }
  }
}

}  // namespace
}  // namespace korvel::sql
