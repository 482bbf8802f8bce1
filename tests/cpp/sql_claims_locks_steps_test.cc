// Golden texts and bind lists of the claim, lock and step statements, in both dialects.
#include <gtest/gtest.h>

#include "core/sql/statements/claims_locks_steps.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

using namespace golden;  // NOLINT
// Renders the claim, lock and step statements without a database and compares their SQL text and
// binds with literals. Most tests fill a table of Case entries, each a name, a callable that
// builds the statement for a dialect, and the expected PostgreSQL text and binds, then hand the
// entries to check. Where the SQLite form differs by more than quoting and placeholders, the entry
// spells that form out too. Functions that take no dialect are compared directly, and the last
// test renders the shared samples that the database tests also run.
constexpr Dialect kPg = Dialect::Postgres;
constexpr Dialect kLite = Dialect::Sqlite;
// Type given to null(), so an expected NULL bind also states the integer type of the column it
// clears.
constexpr auto I64 = BindType::Int64;

// Used both as a whole statement and as the prefix of the upsert and of the one-row batch. A
// change to the claim columns or their order therefore shows up in three tests.
const std::string kClaimInsert =
    R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4))";
// Prefix of the lock upsert; the conflict clause is appended where it is compared.
const std::string kLockInsert =
    R"(INSERT INTO "distributed_locks" ("lock_name", "owner_id", "acquired_at", "expires_at") VALUES ($1, $2, $3, $4))";
// The new value is itself a bind, so clearing the deadline puts NULL in $1 and the job id in $2.
// The IS NOT NULL term makes a second clear match no row, so the changed-row count tells whether a
// deadline was still set.
const std::string kSettle =
    R"(UPDATE "execution_claims" SET "settle_deadline_ms" = $1 WHERE )"
    R"((("execution_claims"."job_id" = $2) AND ("execution_claims"."settle_deadline_ms" IS NOT NULL)))";

// Placeholders are numbered in the order they appear in the text, so SET values come before WHERE
// values: the reclaim binds w2, 200 and 9 as $1 to $3, then j1 and w1 as $4 and $5. Naming the
// former worker in the WHERE makes the reclaim a compare-and-set that changes no row once the
// claim has passed to someone else.
TEST(SqlClaimsGolden, ClaimStatements) {
  // An absent epoch becomes DEFAULT on PostgreSQL, while SQLite, which has no DEFAULT inside
  // VALUES, drops the column; either way the binds shrink from four to three. Each settle guard
  // wraps the condition in one more AND and adds one bind, $3. The bounds differ: a settle with
  // due_by 900 includes a deadline of 900, whereas the purge compares with a strict less-than.
  const std::vector<Case> cases = {
      {"insert", [](Dialect d) { return insert_into_execution_claims(d, {"j1", "w1", 100, 7}); }, kClaimInsert,
       {t("j1"), t("w1"), i64(100), i64(7)}},
      {"insert without epoch",
       [](Dialect d) { return insert_into_execution_claims(d, {"j1", "w1", 100, std::nullopt}); },
       R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, DEFAULT))",
       {t("j1"), t("w1"), i64(100)},
       "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`) VALUES (?, ?, ?)"},
      {"reclaim",
       [](Dialect d) { return update_execution_claims_set_worker_id_claimed_at_epoch(d, "w2", 200, 9, "j1", "w1"); },
       R"(UPDATE "execution_claims" SET "worker_id" = $1, "claimed_at" = $2, "epoch" = $3 WHERE )"
       R"((("execution_claims"."job_id" = $4) AND ("execution_claims"."worker_id" = $5)))",
       {t("w2"), i64(200), i64(9), t("j1"), t("w1")}},
      {"settle clear", [](Dialect d) { return update_execution_claims_set_settle_deadline_ms(d, "j1"); }, kSettle,
       {null(I64), t("j1")}},
      {"settle clear, epoch guard",
       [](Dialect d) { return update_execution_claims_set_settle_deadline_ms(d, "j1", {.epoch = 5, .due_by = std::nullopt}); },
       R"(UPDATE "execution_claims" SET "settle_deadline_ms" = $1 WHERE ((("execution_claims"."job_id" = $2) AND )"
       R"(("execution_claims"."settle_deadline_ms" IS NOT NULL)) AND ("execution_claims"."epoch" = $3)))",
       {null(I64), t("j1"), i64(5)}},
      {"settle clear, due",
       [](Dialect d) { return update_execution_claims_set_settle_deadline_ms(d, "j1", {.epoch = std::nullopt, .due_by = 900}); },
       R"(UPDATE "execution_claims" SET "settle_deadline_ms" = $1 WHERE ((("execution_claims"."job_id" = $2) AND )"
       R"(("execution_claims"."settle_deadline_ms" IS NOT NULL)) AND ("execution_claims"."settle_deadline_ms" <= $3)))",
       {null(I64), t("j1"), i64(900)}},
      {"delete by job", [](Dialect d) { return delete_from_execution_claims_by_job_id(d, "j1"); },
       R"(DELETE FROM "execution_claims" WHERE ("execution_claims"."job_id" = $1))", {t("j1")}},
      // The purge spares the claims of jobs that are still Running (status code 1).
      {"stale purge",
       [](Dialect d) { return delete_from_execution_claims_by_claimed_at_settle_deadline_ms(d, 100, 200); },
       R"(DELETE FROM "execution_claims" WHERE ((("execution_claims"."claimed_at" < $1) AND )"
       R"((("execution_claims"."settle_deadline_ms" IS NULL) OR ("execution_claims"."settle_deadline_ms" < $2))) )"
       R"(AND  NOT (EXISTS (SELECT 1 FROM "jobs" WHERE (("jobs"."id" = "execution_claims"."job_id") AND )"
       R"(("jobs"."status" = $3))))))",
       {i64(100), i64(200), i32(1)}},
      {"fence", [](Dialect d) { return select_execution_claims_worker_id_epoch_by_job_id(d, "j1"); },
       R"(SELECT "execution_claims"."worker_id", "execution_claims"."epoch" FROM "execution_claims" WHERE )"
       R"(("execution_claims"."job_id" = $1) LIMIT $2)",
       {t("j1"), i64(1)}},
  };
  for (const Case& c : cases) check(c);
}

// PostgreSQL receives the whole list as one array bind, so its text is the same for every length.
// SQLite gets one placeholder and one bind per element, so both its text and its bind count depend
// on the input.
TEST(SqlClaimsGolden, ClaimListSelectsExpandPerElementOnSqlite) {
  // An empty list turns into the constant 1=0 with no binds on SQLite. Under NOT it flips: with no
  // live worker the condition is NOT (1=0), which is true, so every claim comes back as orphaned.
  // PostgreSQL agrees, because = ANY over an empty array is false.
  const std::vector<Case> cases = {
      {"claims of jobs", [](Dialect d) { return select_execution_claims_job_id_by_job_id(d, {"a", "b"}); },
       R"(SELECT "execution_claims"."job_id" FROM "execution_claims" WHERE ("execution_claims"."job_id" = ANY($1)))",
       {BindValue::text_list({"a", "b"})},
       "SELECT `execution_claims`.`job_id` FROM `execution_claims` WHERE (`execution_claims`.`job_id` IN (?, ?))",
       BindList{t("a"), t("b")}},
      {"claims of no job", [](Dialect d) { return select_execution_claims_job_id_by_job_id(d, {}); },
       R"(SELECT "execution_claims"."job_id" FROM "execution_claims" WHERE ("execution_claims"."job_id" = ANY($1)))",
       {BindValue::text_list({})}, "SELECT `execution_claims`.`job_id` FROM `execution_claims` WHERE (1=0)",
       BindList{}},
      {"settle markers",
       [](Dialect d) {
         // The expansion replaces just the list term. The IS NOT NULL test beside it carries no
         // value, so the SQLite binds are still the two ids.
         return select_execution_claims_job_id_settle_deadline_ms_by_job_id_settle_deadline_ms_notnull(d, {"a", "b"});
       },
       R"(SELECT "execution_claims"."job_id", "execution_claims"."settle_deadline_ms" FROM "execution_claims" WHERE )"
       R"((("execution_claims"."job_id" = ANY($1)) AND ("execution_claims"."settle_deadline_ms" IS NOT NULL)))",
       {BindValue::text_list({"a", "b"})},
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`settle_deadline_ms` FROM `execution_claims` WHERE "
       "((`execution_claims`.`job_id` IN (?, ?)) AND (`execution_claims`.`settle_deadline_ms` IS NOT NULL))",
       BindList{t("a"), t("b")}},
      {"orphaned claims", [](Dialect d) { return select_execution_claims_job_id_worker_id_by_worker_id(d, {"w1", "w2"}); },
       R"(SELECT "execution_claims"."job_id", "execution_claims"."worker_id" FROM "execution_claims" WHERE  NOT )"
       R"((("execution_claims"."worker_id" = ANY($1))))",
       {BindValue::text_list({"w1", "w2"})},
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  NOT "
       "((`execution_claims`.`worker_id` IN (?, ?)))",
       BindList{t("w1"), t("w2")}},
      {"orphaned claims, no live worker",
       [](Dialect d) { return select_execution_claims_job_id_worker_id_by_worker_id(d, {}); },
       R"(SELECT "execution_claims"."job_id", "execution_claims"."worker_id" FROM "execution_claims" WHERE  NOT )"
       R"((("execution_claims"."worker_id" = ANY($1))))",
       {BindValue::text_list({})},
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  NOT ((1=0))",
       BindList{}},
      {"claims of one owner", [](Dialect d) { return select_execution_claims_job_id_epoch_by_worker_id(d, "w1"); },
       R"(SELECT "execution_claims"."job_id", "execution_claims"."epoch" FROM "execution_claims" WHERE )"
       R"(("execution_claims"."worker_id" = $1))",
       {t("w1")},
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`epoch` FROM `execution_claims` WHERE "
       "(`execution_claims`.`worker_id` = ?)",
       BindList{t("w1")}},
  };
  for (const Case& c : cases) check(c);
}

// The outer join keeps a job that has no claim and gives it NULL for worker_id and epoch, so a
// reader of these rows must accept NULL in those two columns.
TEST(SqlClaimsGolden, FenceOfManyJobsJoinsTheirClaims) {
  const std::string pg =
      R"(SELECT "jobs"."id", "jobs"."status", "jobs"."retry_count", "jobs"."namespace", )"
      R"("execution_claims"."worker_id", "execution_claims"."epoch" FROM ("jobs" LEFT OUTER JOIN "execution_claims" )"
      R"(ON ("execution_claims"."job_id" = "jobs"."id")) WHERE ("jobs"."id" = ANY($1)))";
  // The restyled text still holds the array comparison, now as = ANY(?), which SQLite does not
  // understand; the next step swaps it for an IN list.
  std::string lite = as_sqlite(pg);
  // The searched text is nine characters long, counting its leading space, which is where the 9
  // comes from. The two question marks match the two ids passed below. If the text were missing,
  // find would return npos and replace would throw, failing the test.
  lite.replace(lite.find(" = ANY(?)"), 9, " IN (?, ?)");
  // The same two ids are one array bind on PostgreSQL and two text binds on SQLite.
  check({"fence of two jobs", [](Dialect d) { return select_jobs_execution_claims_fence_by_ids(d, {"a", "b"}); }, pg,
         {BindValue::text_list({"a", "b"})}, lite, BindList{t("a"), t("b")}});
}

// The statement functions themselves are passed along with their table and column names, so both
// deletes are held to the same expectations.
TEST(SqlClaimsGolden, IdListDeletesOfClaimsAndSteps) {
  check_id_list_delete(delete_from_execution_claims_by_job_ids, "execution_claims", "job_id");
  check_id_list_delete(delete_from_job_steps_by_job_ids, "job_steps", "job_id");
}

// These functions take no dialect argument and use PostgreSQL placeholders, so they are compared
// here directly instead of through the two-dialect table.
TEST(SqlClaimsGolden, PostgresOnlyClaimUpsertAndBatch) {
  // The result is asserted before it is dereferenced; a failed build ends the test here.
  auto one = upsert_execution_claims({"j1", "w1", 100, 7});
  ASSERT_TRUE(one.ok());
  // DO NOTHING leaves an existing claim on the job as it is, so a changed-row count of zero means
  // that the job was already claimed.
  EXPECT_EQ(one->text(), kClaimInsert + R"( ON CONFLICT ("job_id") DO NOTHING)");

  // Two rows of four columns share one statement, and the numbering runs on across rows: the first
  // uses $1 to $4, the second $5 to $8. RETURNING yields just the rows really inserted, so a job
  // skipped by the conflict clause is absent from the answer and the caller can tell which claims
  // it won.
  auto batch = insert_execution_claims_batch_returning({{"a", "w", 5, 1}, {"b", "w", 5, 2}});
  ASSERT_TRUE(batch.ok());
  // The function returns a list because a large batch is split; two rows still fit in one
  // statement.
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].text(),
            R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4), )"
            R"(($5, $6, $7, $8) ON CONFLICT ("job_id") DO NOTHING RETURNING "execution_claims"."job_id", )"
            R"("execution_claims"."epoch")");
  // Binds are flattened row by row, not column by column, to match the placeholder order.
  EXPECT_EQ((*batch)[0].binds(), (BindList{t("a"), t("w"), i64(5), i64(1), t("b"), t("w"), i64(5), i64(2)}));

  // An empty batch still yields one statement, which matches no row, so a caller can run the list
  // without a special case for no input.
  auto empty = insert_execution_claims_batch_returning({});
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].text(), R"(SELECT 1 FROM "execution_claims" WHERE 1=0)");
}

// Pins the split point. At four binds a row, 5001 rows would need 20004 binds; the first statement
// takes 5000 rows and the second takes the one left over.
TEST(SqlClaimsGolden, ClaimBatchOf5001RunsTwoStatements) {
  // Identical rows will do, since the statements are rendered here and not run.
  std::vector<ExecutionClaimRow> rows(5001, ExecutionClaimRow{"j", "w", 1, 2});
  auto r = insert_execution_claims_batch_returning(std::move(rows));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  // 5000 rows times 4 columns.
  EXPECT_EQ((*r)[0].binds().size(), 20000u);
  // Numbering starts again at $1 in the second statement, so its text is that of a one-row batch.
  // Each statement can therefore run on its own with its own binds.
  EXPECT_EQ((*r)[1].text(), kClaimInsert + R"( ON CONFLICT ("job_id") DO NOTHING RETURNING )"
                                           R"("execution_claims"."job_id", "execution_claims"."epoch")");
}

// Extend and release both match on owner_id as well as the lock name, so a holder whose lock has
// passed to another owner changes no row and can read that from the count. The reap includes its
// bound: a lock with expires_at 42 is removed when 42 is passed.
TEST(SqlClaimsGolden, LockStatements) {
  const std::vector<Case> cases = {
      {"extend", [](Dialect d) { return update_distributed_locks_set_expires_at(d, 500, "l", "o"); },
       R"(UPDATE "distributed_locks" SET "expires_at" = $1 WHERE (("distributed_locks"."lock_name" = $2) AND )"
       R"(("distributed_locks"."owner_id" = $3)))",
       {i64(500), t("l"), t("o")}},
      {"release", [](Dialect d) { return delete_from_distributed_locks_by_lock_name_owner_id(d, "l", "o"); },
       R"(DELETE FROM "distributed_locks" WHERE (("distributed_locks"."lock_name" = $1) AND )"
       R"(("distributed_locks"."owner_id" = $2)))",
       {t("l"), t("o")}},
      {"reap", [](Dialect d) { return delete_from_distributed_locks_by_expires_at(d, 42); },
       R"(DELETE FROM "distributed_locks" WHERE ("distributed_locks"."expires_at" <= $1))", {i64(42)}},
      {"lock row", [](Dialect d) { return select_distributed_locks_rows_by_lock_name(d, "l"); },
       R"(SELECT "distributed_locks"."lock_name", "distributed_locks"."owner_id", "distributed_locks"."acquired_at", )"
       R"("distributed_locks"."expires_at" FROM "distributed_locks" WHERE ("distributed_locks"."lock_name" = $1) )"
       R"(LIMIT $2)",
       {t("l"), i64(1)}},
  };
  for (const Case& c : cases) check(c);

  // The three ways to write a whole lock row or a new owner each exist for a single dialect and
  // take no dialect argument, so they stay outside the table above.
  const DistributedLockRow row{"l", "o", 1, 2};
  auto replace = replace_into_distributed_locks(row);
  ASSERT_TRUE(replace.ok());
  // REPLACE removes a conflicting row and inserts the new one, so it overwrites whoever holds the
  // lock. The decision that the lock may be taken has to be made before this runs.
  EXPECT_EQ(replace->text(),
            "REPLACE INTO `distributed_locks` (`lock_name`, `owner_id`, `acquired_at`, `expires_at`) VALUES (?, ?, ?, ?)");
  EXPECT_EQ(replace->binds(), (BindList{t("l"), t("o"), i64(1), i64(2)}));
  auto upsert = upsert_distributed_locks(row);
  ASSERT_TRUE(upsert.ok());
  // In contrast to REPLACE, this leaves a lock that is already stored untouched and reports zero
  // changed rows.
  EXPECT_EQ(upsert->text(), kLockInsert + R"( ON CONFLICT ("lock_name") DO NOTHING)");
  // The argument order follows the placeholders: owner, acquired and expiry times for the SET,
  // then the lock name for the WHERE. The condition names the lock alone, so the statement applies
  // whatever the current owner or expiry is.
  auto takeover = update_distributed_locks_set_owner_id_acquired_at_expires_at("o2", 3, 4, "l");
  ASSERT_TRUE(takeover.ok());
  EXPECT_EQ(takeover->text(),
            R"(UPDATE "distributed_locks" SET "owner_id" = $1, "acquired_at" = $2, "expires_at" = $3 WHERE )"
            R"(("distributed_locks"."lock_name" = $4))");
  EXPECT_EQ(takeover->binds(), (BindList{t("o2"), i64(3), i64(4), t("l")}));
}

// On PostgreSQL the insert names all ten columns whether or not a value is present; absent ones
// are filled with DEFAULT in the VALUES list.
const std::string kStepColumns =
    R"(("id", "job_id", "namespace", "step_key", "seq", "kind", "result", "result_len", "wake_at", "created_at"))";
// The same ten columns in the same order, qualified by table, as the two load statements select
// them.
const std::string kStepList =
    R"("job_steps"."id", "job_steps"."job_id", "job_steps"."namespace", "job_steps"."step_key", "job_steps"."seq", )"
    R"("job_steps"."kind", "job_steps"."result", "job_steps"."result_len", "job_steps"."wake_at", )"
    R"("job_steps"."created_at")";

// The row passed in has no length field: result_len comes from the result itself. Three bytes give
// 3, and an absent result gives 0 as a real bind, not DEFAULT, so the byte sum never meets a NULL
// length written by this insert.
TEST(SqlClaimsGolden, StepInsertDerivesTheResultLength) {
  // DEFAULT uses up no placeholder number, so later numbers close the gap: in the first case
  // wake_at is DEFAULT and created_at takes $9 straight after $8.
  const std::vector<Case> cases = {
      {"run step with result",
       [](Dialect d) {
         // The absent value after the bytes is wake_at and the 9 is created_at. The step kind is
         // bound as the text run, not as a number.
         return insert_into_job_steps(d, {"s1", "j1", "n", "k", 2, StepKind::Run, Bytes{1, 2, 3}, std::nullopt, 9});
       },
       R"(INSERT INTO "job_steps" )" + kStepColumns + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, $9)",
       {t("s1"), t("j1"), t("n"), t("k"), i32(2), t("run"), BindValue::blob({1, 2, 3}), i32(3), i64(9)},
       "INSERT INTO `job_steps` (`id`, `job_id`, `namespace`, `step_key`, `seq`, `kind`, `result`, `result_len`, "
       "`created_at`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {"sleep step without namespace or result",
       [](Dialect d) {
         // Without a namespace the step key moves up to $3. SQLite leaves out the namespace and
         // result columns, so eight placeholders remain of ten columns.
         return insert_into_job_steps(d, {"s1", "j1", std::nullopt, "k", 0, StepKind::Sleep, std::nullopt, 77, 9});
       },
       R"(INSERT INTO "job_steps" )" + kStepColumns + " VALUES ($1, $2, DEFAULT, $3, $4, $5, DEFAULT, $6, $7, $8)",
       {t("s1"), t("j1"), t("k"), i32(0), t("sleep"), i32(0), i64(77), i64(9)},
       "INSERT INTO `job_steps` (`id`, `job_id`, `step_key`, `seq`, `kind`, `result_len`, `wake_at`, `created_at`) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
      {"delete steps of job", [](Dialect d) { return delete_from_job_steps_by_job_id(d, "j1"); },
       R"(DELETE FROM "job_steps" WHERE ("job_steps"."job_id" = $1))", {t("j1")}},
  };
  for (const Case& c : cases) check(c);
}

// Leaving out the namespace removes its condition, so the load then covers the job's steps
// whatever their namespace. Both loads order by seq, while the single-row lookups cap their result
// with a bound LIMIT of 1.
TEST(SqlClaimsGolden, StepReads) {
  // For a job without steps the count is 0 but sum gives NULL, so the reader of that pair must
  // accept a missing total. Sequence numbers are bound as 32-bit integers and LIMIT as a 64-bit
  // one.
  const std::vector<Case> cases = {
      {"load", [](Dialect d) { return select_job_steps_by_filter(d, "j1", std::nullopt); },
       "SELECT " + kStepList + R"( FROM "job_steps" WHERE ("job_steps"."job_id" = $1) ORDER BY "job_steps"."seq" ASC)",
       {t("j1")}},
      {"load in namespace", [](Dialect d) { return select_job_steps_by_filter(d, "j1", "n"); },
       "SELECT " + kStepList +
           R"( FROM "job_steps" WHERE (("job_steps"."job_id" = $1) AND ("job_steps"."namespace" = $2)) ORDER BY )"
           R"("job_steps"."seq" ASC)",
       {t("j1"), t("n")}},
      {"count and bytes", [](Dialect d) { return select_job_steps_count_sum_result_len_by_job_id(d, "j1"); },
       R"(SELECT COUNT(*), sum("job_steps"."result_len") FROM "job_steps" WHERE ("job_steps"."job_id" = $1))",
       {t("j1")}},
      {"seq of key", [](Dialect d) { return select_job_steps_seq_by_job_id_step_key(d, "j1", "k"); },
       R"(SELECT "job_steps"."seq" FROM "job_steps" WHERE (("job_steps"."job_id" = $1) AND )"
       R"(("job_steps"."step_key" = $2)) LIMIT $3)",
       {t("j1"), t("k"), i64(1)}},
      {"run step at", [](Dialect d) { return select_job_steps_step_key_kind_result_by_job_id_seq(d, "j1", 4); },
       R"(SELECT "job_steps"."step_key", "job_steps"."kind", "job_steps"."result" FROM "job_steps" WHERE )"
       R"((("job_steps"."job_id" = $1) AND ("job_steps"."seq" = $2)) LIMIT $3)",
       {t("j1"), i32(4), i64(1)}},
      {"sleep step at", [](Dialect d) { return select_job_steps_step_key_kind_wake_at_by_job_id_seq(d, "j1", 4); },
       R"(SELECT "job_steps"."step_key", "job_steps"."kind", "job_steps"."wake_at" FROM "job_steps" WHERE )"
       R"((("job_steps"."job_id" = $1) AND ("job_steps"."seq" = $2)) LIMIT $3)",
       {t("j1"), i32(4), i64(1)}},
      {"id of step at", [](Dialect d) { return select_job_steps_id_by_job_id_seq(d, "j1", 4); },
       R"(SELECT "job_steps"."id" FROM "job_steps" WHERE (("job_steps"."job_id" = $1) AND ("job_steps"."seq" = $2)) )"
       R"(LIMIT $3)",
       {t("j1"), i32(4), i64(1)}},
  };
  for (const Case& c : cases) check(c);
}

TEST(SqlClaimsSamples, EverySampleRendersInItsDialects) {
  // The sample list is shared with the database tests, so a sample that fails to render is caught
  // here without a server.
  for (const StatementSample& s : claims_locks_steps_samples()) {
    SCOPED_TRACE(s.name);
    for (Dialect d : {kPg, kLite}) {
      // A sample carries one flag per dialect; statements such as the claim batch exist for
      // PostgreSQL alone and are skipped for the other.
      if ((d == kPg && !s.postgres) || (d == kLite && !s.sqlite)) continue;
      auto r = s.render(d);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // An empty list would make the database tests pass without running anything for this sample.
      EXPECT_FALSE(r->empty());
    }
  }
}

}  // namespace
}  // namespace korvel::sql
