// PostgreSQL claim statements that do in one statement what the shared claim does in a
// transaction of several: one round trip for the one-job claim of a worker's poller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/builder/template.h"

namespace korvel::sql {

// One job of `queue` claimed for `owner` in one statement (PostgreSQL only):
//   "candidate": the claim-candidate read of `select_jobs_claim_candidates` (due, Pending, in the
//     namespace or IS NULL, in claim order) with LIMIT 1, FOR UPDATE SKIP LOCKED;
//   "claimed": that candidate set Running with started_at = now, only while Pending, not waiting
//     on dependencies and not expired (expires_at IS NULL or >= now), RETURNING the full row;
//   "execution": its execution claim (owner, claimed_at = now, `epoch`) inserted ON CONFLICT
//     ("job_id") DO NOTHING.
// No row when no candidate is free; otherwise one row: the 26 full columns of the claimed job (all
// NULL when the candidate was left as it was: expired or with dependencies), the epoch written
// (NULL when another owner's claim row was there).
Result<Statement> claim_one_job_with_execution(std::string queue, int64_t now, std::optional<std::string> ns,
                                               bool newest_first, std::string owner, int64_t epoch);

}  // namespace korvel::sql
