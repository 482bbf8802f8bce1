// Golden texts of the PostgreSQL one-statement claim.
#include <gtest/gtest.h>

#include <string>

#include "core/sql/statements/pg_claims.h"

namespace korvel::sql {
namespace {

// Gives the full job column list qualified by a table or CTE name, beginning "jobs"."id",
// "jobs"."queue" for jobs. The claim needs it twice, for what the update returns and for the final
// select from claimed, and both must keep the same order.
std::string columns_of(const std::string& table) {
  std::string out;
  for (const char* c : {"id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at",
                        "started_at", "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms",
                        "unique_key", "progress", "metadata", "notes", "cancel_requested", "expires_at",
                        "result_ttl_ms", "namespace", "has_deps", "debounce_key", "enqueued_by"}) {
    // The separator goes in front of each column but the first, so the list has no trailing comma.
    if (!out.empty()) out += ", ";
    out += "\"" + table + "\".\"" + c + "\"";
  }
  return out;
}

// The claim wraps the candidate read of the transaction form unchanged (LIMIT 1), behind the
// head-group walk by id when oldest first, and numbers its own values after the read's: Running,
// owner, epoch.
TEST(StmtPgClaims, OneJobClaimWrapsTheCandidateReadAndTakesTheExecutionClaim) {
  // Builds the part that all one-job claims share. The argument running is the placeholder number
  // of the new status; owner and epoch take the next two, while $2 and $3 are reused from the
  // read.
  auto text = [](const std::string& ctes, int running) {
    // The update tests dependencies and expiry again, and a job that expires exactly at $3 is
    // still claimed. The final select starts from candidate with outer joins, so a candidate the
    // update refuses still returns a row, with nulls for the job, and differs from an empty queue.
    // If an execution claim already exists, the epoch is null.
    return "WITH " + ctes +
           ", \"claimed\" AS (UPDATE \"jobs\" SET \"status\" = $" + std::to_string(running) +
           ", \"started_at\" = $3 FROM \"candidate\" WHERE \"jobs\".\"id\" = \"candidate\".\"id\" AND "
           "\"jobs\".\"status\" = $2 AND NOT \"candidate\".\"has_deps\" AND (\"candidate\".\"expires_at\" IS NULL "
           "OR \"candidate\".\"expires_at\" >= $3) RETURNING " +
           columns_of("jobs") +
           "), \"execution\" AS (INSERT INTO \"execution_claims\" (\"job_id\", \"worker_id\", \"claimed_at\", "
           "\"epoch\") SELECT \"claimed\".\"id\", $" + std::to_string(running + 1) + ", $3, $" +
           std::to_string(running + 2) +
           " FROM \"claimed\" ON CONFLICT (\"job_id\") DO NOTHING RETURNING \"execution_claims\".\"job_id\", "
           "\"execution_claims\".\"epoch\") SELECT " +
           columns_of("claimed") +
           ", \"execution\".\"epoch\" FROM \"candidate\" LEFT OUTER JOIN \"claimed\" ON \"claimed\".\"id\" = "
           "\"candidate\".\"id\" LEFT OUTER JOIN \"execution\" ON \"execution\".\"job_id\" = \"candidate\".\"id\"";
  };
  // The text stops after an open AND because the namespace test differs: IS NULL without a
  // namespace, otherwise an equality that takes $4 and moves the limit to $5.
  const std::string read =
      R"(SELECT "jobs"."id", "jobs"."expires_at", "jobs"."has_deps" FROM "jobs" WHERE ((((("jobs"."queue" = $1) )"
      R"(AND ("jobs"."status" = $2)) AND ("jobs"."has_deps" = FALSE)) AND ("jobs"."scheduled_at" <= $3)) AND )";

  // Finds the priority and scheduled time that come first in claim order, without locking a row.
  const std::string head =
      R"("head" AS (SELECT "jobs"."priority", "jobs"."scheduled_at" FROM "jobs" WHERE ((((("jobs"."queue" = $1) AND )"
      R"(("jobs"."status" = $2)) AND ("jobs"."has_deps" = FALSE)) AND ("jobs"."scheduled_at" <= $3)) AND )"
      R"(("jobs"."namespace" IS NULL)) ORDER BY )"
      R"("jobs"."priority" DESC, "jobs"."scheduled_at" ASC LIMIT $4), )";
  // Takes the 33 lowest ids of the whole table and only then filters them to the head group. If
  // that group lies beyond the window, or its rows there are locked, this part is empty and the
  // sorted read has to supply the job. FOR UPDATE OF names jobs so that the joined subqueries are
  // not locking targets.
  const std::string by_id =
      R"("by_id" AS (SELECT "jobs"."id", "jobs"."expires_at", "jobs"."has_deps" FROM (SELECT "jobs"."id" FROM )"
      R"("jobs" ORDER BY "jobs"."id" ASC LIMIT 33) AS "window" JOIN "jobs" ON "jobs"."id" = "window"."id" JOIN )"
      R"("head" ON "jobs"."priority" = "head"."priority" AND "jobs"."scheduled_at" = "head"."scheduled_at" WHERE )"
      R"("jobs"."queue" = $1 AND "jobs"."status" = $2 AND "jobs"."has_deps" = FALSE AND "jobs"."namespace" IS NULL )"
      R"(ORDER BY "jobs"."id" ASC )"
      R"(LIMIT 1 FOR UPDATE OF "jobs" SKIP LOCKED), )";
  const std::string sorted = read + R"(("jobs"."namespace" IS NULL)) ORDER BY "jobs"."priority" DESC, )"
                                    R"("jobs"."scheduled_at" ASC, "jobs"."id" ASC LIMIT $4 FOR UPDATE SKIP LOCKED)";
  auto oldest = claim_one_job_with_execution("q", 500, std::nullopt, false, "w", 7);
  ASSERT_TRUE(oldest.ok()) << oldest.error().to_string();
  // The read uses $1 to $4, so Running is $5, the owner $6 and the epoch $7.
  EXPECT_EQ(oldest->text(), text(head + by_id + "\"sorted\" AS (" + sorted +
                                     R"(), "candidate" AS (SELECT * FROM "by_id" UNION ALL SELECT * FROM "sorted" LIMIT 1))",
                                 5));
  EXPECT_EQ(oldest->binds(), (BindList{BindValue::text("q"), BindValue::i32(0), BindValue::i64(500), BindValue::i64(1),
                                       BindValue::i32(1), BindValue::text("w"), BindValue::i64(7)}));
  EXPECT_TRUE(oldest->fixed_text());

  auto newest = claim_one_job_with_execution("q", 500, "n", true, "w", 7);
  ASSERT_TRUE(newest.ok()) << newest.error().to_string();
  // Newest first has no head or by_id part: candidate is the sorted read itself, with time and id
  // descending but priority still highest first. The namespace bind moves Running to $6 and makes
  // eight binds in all.
  EXPECT_EQ(newest->text(), text(R"("candidate" AS ()" + read +
                                     R"(("jobs"."namespace" = $4)) ORDER BY "jobs"."priority" DESC, )"
                                     R"("jobs"."scheduled_at" DESC, "jobs"."id" DESC LIMIT $5 FOR UPDATE SKIP LOCKED))",
                                 6));
  EXPECT_EQ(newest->binds().size(), 8u);
  EXPECT_EQ(newest->binds()[3], BindValue::text("n"));
}

// The claim of several jobs is the one-job claim with three changes: oldest first, the head group
// by id counts only when its window holds as many as the LIMIT asks ("head" takes the first pair of
// the head read, whose LIMIT is shared), else the sorted read alone; the window grows with the
// LIMIT; the execution claims number their epochs from the one bound.
TEST(StmtPgClaims, ClaimOfSeveralJobsTakesTheHeadGroupOrTheSortedReadWhole) {
  // The one-job statement, pinned by the test above, supplies the parts that stay equal, so the
  // expected text below spells out just what changes.
  auto one = claim_one_job_with_execution("q", 500, std::nullopt, false, "w", 7);
  auto several = claim_jobs_with_execution("q", 500, std::nullopt, false, "w", 7, 4);
  ASSERT_TRUE(one.ok() && several.ok());
  const std::string one_text(one->text());
  const std::string claimed_from = R"(, "claimed" AS ()";
  // The inner read shares LIMIT $4, now 4, and may return several pairs; the outer LIMIT 1 reduces
  // them to the first.
  const std::string head =
      R"("head" AS (SELECT "first"."priority", "first"."scheduled_at" FROM (SELECT "jobs"."priority", )"
      R"("jobs"."scheduled_at" FROM "jobs" WHERE ((((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND )"
      R"(("jobs"."has_deps" = FALSE)) AND ("jobs"."scheduled_at" <= $3)) AND ("jobs"."namespace" IS NULL)) )"
      R"(ORDER BY "jobs"."priority" DESC, )"
      R"("jobs"."scheduled_at" ASC LIMIT $4) AS "first" ORDER BY "first"."priority" DESC, "first"."scheduled_at" )"
      R"(ASC LIMIT 1), )";
  // The window is 32 plus the limit, so 4 jobs look at 36 ids, and a limit of 1 would give the 33
  // of the one-job form.
  const std::string by_id =
      R"("by_id" AS (SELECT "jobs"."id", "jobs"."expires_at", "jobs"."has_deps" FROM (SELECT "jobs"."id" FROM )"
      R"("jobs" ORDER BY "jobs"."id" ASC LIMIT 32 + $4) AS "window" JOIN "jobs" ON "jobs"."id" = "window"."id" )"
      R"(JOIN "head" ON "jobs"."priority" = "head"."priority" AND "jobs"."scheduled_at" = "head"."scheduled_at" )"
      R"(WHERE "jobs"."queue" = $1 AND "jobs"."status" = $2 AND "jobs"."has_deps" = FALSE AND "jobs"."namespace" )"
      R"(IS NULL ORDER BY "jobs"."id" ASC LIMIT $4 FOR UPDATE OF "jobs" SKIP LOCKED), )";
  // The cut ends just before the comma that opens the candidate text, so the pieces join again
  // without a doubled comma.
  const size_t sorted_at = one_text.find(R"("sorted" AS ()");
  const size_t candidate_at = one_text.find(R"(, "candidate" AS ()");
  const std::string sorted = one_text.substr(sorted_at, candidate_at - sorted_at);
  // The two conditions exclude each other, so one branch supplies all rows and no job appears
  // twice. With a limit of 4 and 3 rows in by_id, those 3 are dropped and the sorted read is used
  // alone.
  const std::string candidate =
      R"(, "candidate" AS (SELECT * FROM "by_id" WHERE (SELECT count(*) FROM "by_id") >= $4 UNION ALL SELECT * )"
      R"(FROM "sorted" WHERE (SELECT count(*) FROM "by_id") < $4))";
  std::string rest = one_text.substr(one_text.find(claimed_from));
  const std::string epoch = "$7 FROM \"claimed\"";
  // row_number() starts at 1, so subtracting 1 gives the first claim the bound epoch: from 7, four
  // claims get 7, 8, 9 and 10. If the searched text were missing, replace would throw and fail the
  // test.
  rest.replace(rest.find(epoch), epoch.size(), "$7 + (row_number() OVER ()) - 1 FROM \"claimed\"");
  EXPECT_EQ(several->text(), "WITH " + head + by_id + sorted + candidate + rest);
  EXPECT_EQ(several->binds(), (BindList{BindValue::text("q"), BindValue::i32(0), BindValue::i64(500),
                                        BindValue::i64(4), BindValue::i32(1), BindValue::text("w"),
                                        BindValue::i64(7)}));
  EXPECT_TRUE(several->fixed_text());

  // Newest first it wraps the sorted read alone, as the one-job claim does.
  auto newest_one = claim_one_job_with_execution("q", 500, "n", true, "w", 7);
  auto newest = claim_jobs_with_execution("q", 500, "n", true, "w", 7, 4);
  ASSERT_TRUE(newest_one.ok() && newest.ok());
  std::string expected(newest_one->text());
  const std::string newest_epoch = "$8 FROM \"claimed\"";
  // With a namespace bound, the epoch is $8 instead of $7, so the search text differs from the one
  // above.
  expected.replace(expected.find(newest_epoch), newest_epoch.size(), "$8 + (row_number() OVER ()) - 1 FROM \"claimed\"");
  EXPECT_EQ(newest->text(), expected);
  // Index 4 counts from zero and is $5, the limit, which follows the namespace at $4.
  EXPECT_EQ(newest->binds()[4], BindValue::i64(4));
}

}  // namespace
}  // namespace korvel::sql
