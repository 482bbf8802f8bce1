// Statements over `execution_claims`, `distributed_locks` and `job_steps`.
//
// Functions without a `Dialect` argument exist in one dialect only and render it: the PostgreSQL
// claim upsert, claim batch, lock upsert and lock takeover, and the SQLite lock REPLACE.
// Statements that change rows are run for their changed-row count; a count of zero is an answer
// (not claimed, not acquired, not extended), never an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/bytes.h"
#include "core/records/step.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

namespace schema::execution_claims {
inline constexpr Table table{"execution_claims"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column worker_id{table, "worker_id"};
inline constexpr Column claimed_at{table, "claimed_at"};
inline constexpr Column epoch{table, "epoch"};
inline constexpr Column settle_deadline_ms{table, "settle_deadline_ms"};
}  // namespace schema::execution_claims

namespace schema::distributed_locks {
inline constexpr Table table{"distributed_locks"};
inline constexpr Column lock_name{table, "lock_name"};
inline constexpr Column owner_id{table, "owner_id"};
inline constexpr Column acquired_at{table, "acquired_at"};
inline constexpr Column expires_at{table, "expires_at"};
}  // namespace schema::distributed_locks

namespace schema::job_steps {
inline constexpr Table table{"job_steps"};
inline constexpr Column id{table, "id"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column ns{table, "namespace"};
inline constexpr Column step_key{table, "step_key"};
inline constexpr Column seq{table, "seq"};
inline constexpr Column kind{table, "kind"};
inline constexpr Column result{table, "result"};
inline constexpr Column result_len{table, "result_len"};
inline constexpr Column wake_at{table, "wake_at"};
inline constexpr Column created_at{table, "created_at"};
}  // namespace schema::job_steps

// ---------------------------------------------------------------------------------------------
// execution_claims

// The insert row of `execution_claims`; the epoch is absent only for a re-created claim of a
// caller that holds none.
struct ExecutionClaimRow {
  std::string job_id;
  std::string worker_id;
  int64_t claimed_at = 0;
  std::optional<int64_t> epoch;
};

// INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES (...).
// SQLite's claim takes a unique-key violation to mean "already claimed".
Result<Statement> insert_into_execution_claims(Dialect d, ExecutionClaimRow row);

// PostgreSQL only: the same INSERT ... ON CONFLICT ("job_id") DO NOTHING; a changed row means
// claimed.
Result<Statement> upsert_execution_claims(ExecutionClaimRow row);

// PostgreSQL only: the claim batch, one multi-row INSERT ... ON CONFLICT ("job_id") DO NOTHING
// RETURNING "execution_claims"."job_id", "execution_claims"."epoch" per chunk of at most
// `max_rows` rows; no rows gives SELECT 1 FROM "execution_claims" WHERE 1=0.
inline constexpr size_t kClaimBatchChunk = 5000;
Result<std::vector<Statement>> insert_execution_claims_batch_returning(std::vector<ExecutionClaimRow> rows,
                                                                       size_t max_rows = kClaimBatchChunk);

// Re-own a claim (compare-and-set on the owner): SET "worker_id", "claimed_at", "epoch" WHERE
// (("execution_claims"."job_id" = $4) AND ("execution_claims"."worker_id" = $5)).
Result<Statement> update_execution_claims_set_worker_id_claimed_at_epoch(Dialect d, std::string new_owner,
                                                                        int64_t claimed_at,
                                                                        std::optional<int64_t> epoch,
                                                                        std::string job_id,
                                                                        std::string expected_owner);

// Extra conditions of a settle-deadline clearing, each added when given: the claim still holds
// `epoch`, and its deadline is at or before `due_by`.
struct SettleClearGuard {
  std::optional<int64_t> epoch;
  std::optional<int64_t> due_by;
};

// Clear a settle deadline: UPDATE "execution_claims" SET "settle_deadline_ms" = $1 (bound NULL)
// WHERE (("execution_claims"."job_id" = $2) AND ("execution_claims"."settle_deadline_ms" IS NOT
// NULL)), each guard wrapping the predicate once more.
Result<Statement> update_execution_claims_set_settle_deadline_ms(Dialect d, std::string job_id,
                                                                 SettleClearGuard guard = {});

// DELETE FROM "execution_claims" WHERE ("execution_claims"."job_id" = $1).
Result<Statement> delete_from_execution_claims_by_job_id(Dialect d, std::string job_id);
// DELETE FROM "execution_claims" WHERE ("execution_claims"."job_id" = ANY($1)); SQLite one "?" per
// id. At most `kIdChunk` ids.
Result<Statement> delete_from_execution_claims_by_job_ids(Dialect d, std::vector<std::string> job_ids);

// Purge stale claims: taken before `cutoff`, with no settle deadline or one before `now`, and
// whose job is not Running (a job that runs longer than the cutoff keeps its fence):
// DELETE FROM "execution_claims" WHERE ((("execution_claims"."claimed_at" < $1) AND
// (("execution_claims"."settle_deadline_ms" IS NULL) OR ("execution_claims"."settle_deadline_ms"
// < $2))) AND  NOT (EXISTS (SELECT 1 FROM "jobs" WHERE (("jobs"."id" =
// "execution_claims"."job_id") AND ("jobs"."status" = $3))))).
Result<Statement> delete_from_execution_claims_by_claimed_at_settle_deadline_ms(Dialect d, int64_t cutoff,
                                                                                int64_t now);

// Claim fence: the (worker_id, epoch) of one job's claim, LIMIT 1.
Result<Statement> select_execution_claims_worker_id_epoch_by_job_id(Dialect d, std::string job_id);
// Claim fence of several jobs in one read: "jobs"."id", "jobs"."status", "jobs"."retry_count",
// "jobs"."namespace", "execution_claims"."worker_id", "execution_claims"."epoch" FROM ("jobs" LEFT
// OUTER JOIN "execution_claims" ON ...) WHERE ("jobs"."id" = ANY($1)): one row per live job among
// the ids, the claim columns NULL when it has no claim. At most `kIdChunk` ids.
Result<Statement> select_jobs_execution_claims_fence_by_ids(Dialect d, std::vector<std::string> job_ids);
// The given job ids that have a claim.
Result<Statement> select_execution_claims_job_id_by_job_id(Dialect d, std::vector<std::string> job_ids);
// Settle markers: (job_id, settle_deadline_ms) of the given jobs whose claim has a deadline.
Result<Statement> select_execution_claims_job_id_settle_deadline_ms_by_job_id_settle_deadline_ms_notnull(
    Dialect d, std::vector<std::string> job_ids);
// Orphaned claims: (job_id, worker_id) of every claim whose owner is not among `live_workers`
// (" WHERE  NOT ((...))"; every claim for an empty list).
Result<Statement> select_execution_claims_job_id_worker_id_by_worker_id(Dialect d,
                                                                        std::vector<std::string> live_workers);
// The claims of one owner: SELECT "execution_claims"."job_id", "execution_claims"."epoch" FROM
// "execution_claims" WHERE ("execution_claims"."worker_id" = $1).
Result<Statement> select_execution_claims_job_id_epoch_by_worker_id(Dialect d, std::string owner);

// ---------------------------------------------------------------------------------------------
// distributed_locks

struct DistributedLockRow {
  std::string lock_name;
  std::string owner_id;
  int64_t acquired_at = 0;
  int64_t expires_at = 0;
};

// SQLite only: REPLACE INTO `distributed_locks` (...) VALUES (?, ?, ?, ?).
Result<Statement> replace_into_distributed_locks(DistributedLockRow row);
// PostgreSQL only: INSERT ... ON CONFLICT ("lock_name") DO NOTHING.
Result<Statement> upsert_distributed_locks(DistributedLockRow row);
// PostgreSQL only, after the row was read under FOR UPDATE SKIP LOCKED and found expired:
// SET "owner_id", "acquired_at", "expires_at" WHERE ("distributed_locks"."lock_name" = $4).
Result<Statement> update_distributed_locks_set_owner_id_acquired_at_expires_at(std::string owner_id,
                                                                               int64_t acquired_at,
                                                                               int64_t expires_at,
                                                                               std::string lock_name);
// Extend (owner only, no expiry test): SET "expires_at" = $1 WHERE ((lock_name = $2) AND
// (owner_id = $3)).
Result<Statement> update_distributed_locks_set_expires_at(Dialect d, int64_t expires_at, std::string lock_name,
                                                          std::string owner_id);
// Release (owner only).
Result<Statement> delete_from_distributed_locks_by_lock_name_owner_id(Dialect d, std::string lock_name,
                                                                      std::string owner_id);
// Reap: DELETE FROM "distributed_locks" WHERE ("distributed_locks"."expires_at" <= $1).
Result<Statement> delete_from_distributed_locks_by_expires_at(Dialect d, int64_t now);
// The lock row (lock_name, owner_id, acquired_at, expires_at), LIMIT 1.
Result<Statement> select_distributed_locks_rows_by_lock_name(Dialect d, std::string lock_name);

// ---------------------------------------------------------------------------------------------
// job_steps

// One stored durable step. result_len is written as the result's length (0 without a result).
struct JobStepInsertRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> ns;
  std::string step_key;
  int32_t seq = 0;
  StepKind kind = StepKind::Run;
  std::optional<Bytes> result;
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;
};

// A row of the ten-column step list, in list order.
struct JobStepRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> ns;
  std::string step_key;
  int32_t seq = 0;
  std::string kind;
  std::optional<Bytes> result;
  int32_t result_len = 0;
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;
};

// The ten job_steps columns in table order (qualified).
const std::vector<Expr>& job_step_columns();

// INSERT INTO "job_steps" (10 columns) VALUES (...); namespace, result and wake_at optional.
Result<Statement> insert_into_job_steps(Dialect d, const JobStepInsertRow& row);
// DELETE FROM "job_steps" WHERE ("job_steps"."job_id" = $1).
Result<Statement> delete_from_job_steps_by_job_id(Dialect d, std::string job_id);
// DELETE FROM "job_steps" WHERE ("job_steps"."job_id" = ANY($1)); at most `kIdChunk` ids.
Result<Statement> delete_from_job_steps_by_job_ids(Dialect d, std::vector<std::string> job_ids);

// The step load: every step row of the job (and of the namespace, when given), seq ascending.
Result<Statement> select_job_steps_by_filter(Dialect d, std::string job_id, std::optional<std::string> ns);
// One row about the job's steps: their count and the sum of their result_len (NULL without steps).
Result<Statement> select_job_steps_count_sum_result_len_by_job_id(Dialect d, std::string job_id);
// The seq already held by a step key of the job, LIMIT 1.
Result<Statement> select_job_steps_seq_by_job_id_step_key(Dialect d, std::string job_id, std::string step_key);
// (step_key, kind, result) / (step_key, kind, wake_at) of the job's step at `seq`, LIMIT 1.
Result<Statement> select_job_steps_step_key_kind_result_by_job_id_seq(Dialect d, std::string job_id, int32_t seq);
Result<Statement> select_job_steps_step_key_kind_wake_at_by_job_id_seq(Dialect d, std::string job_id,
                                                                       int32_t seq);
// The id of the job's step at `seq`, LIMIT 1.
Result<Statement> select_job_steps_id_by_job_id_seq(Dialect d, std::string job_id, int32_t seq);

// Every statement of this family with representative values.
std::vector<StatementSample> claims_locks_steps_samples();

}  // namespace korvel::sql
