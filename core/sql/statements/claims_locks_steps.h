// Statements over `execution_claims`, `distributed_locks` and `job_steps`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sql/builder/builder.h"

namespace korvel::sql {

namespace schema::execution_claims {
inline constexpr Table table{"execution_claims"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column worker_id{table, "worker_id"};
inline constexpr Column claimed_at{table, "claimed_at"};
inline constexpr Column epoch{table, "epoch"};
inline constexpr Column settle_deadline_ms{table, "settle_deadline_ms"};
}  // namespace schema::execution_claims

// The insert row of `execution_claims`; the epoch is absent only for a re-created claim of a
// caller that holds none.
struct ExecutionClaimRow {
  std::string job_id;
  std::string worker_id;
  int64_t claimed_at = 0;
  std::optional<int64_t> epoch;
};

// INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES (...).
Result<Statement> insert_into_execution_claims(Dialect d, ExecutionClaimRow row);

// PostgreSQL only: the claim batch, one multi-row INSERT ... ON CONFLICT ("job_id") DO NOTHING
// RETURNING "execution_claims"."job_id", "execution_claims"."epoch" per chunk of at most
// `max_rows` rows; no rows gives SELECT 1 FROM "execution_claims" WHERE 1=0.
inline constexpr size_t kClaimBatchChunk = 5000;
Result<std::vector<Statement>> insert_execution_claims_batch_returning(std::vector<ExecutionClaimRow> rows,
                                                                       size_t max_rows = kClaimBatchChunk);

}  // namespace korvel::sql
