// PostgreSQL claim statements that do in one statement what the shared claim does in a
// transaction of several: one round trip for a claim of a worker's poller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/builder/template.h"

namespace korvel::sql {

// Jobs by id that an oldest-first claim looks through for the first job of the head group.
inline constexpr int64_t kClaimHeadWindow = 33;

// One job of `queue` claimed for `owner` in one statement (PostgreSQL only):
//   "candidate": the first free job in claim order, FOR UPDATE SKIP LOCKED. Newest first it is the
//     claim-candidate read of `select_jobs_claim_candidates` with LIMIT 1. Oldest first the jobs
//     that share the head's priority and due time (a whole enqueued batch) are not sorted: "head"
//     is `select_jobs_claim_head` (that pair, from the claim index in order), "by_id" the first
//     free job of that group among the first `kClaimHeadWindow` jobs by id (the group's smallest
//     free id, so the sorted read's first free row, whenever it is found there), and only when
//     that finds none does "sorted", the candidate read with LIMIT 1, run;
//   "claimed": that candidate set Running with started_at = now, only while Pending, not waiting
//     on dependencies and not expired (expires_at IS NULL or >= now), RETURNING the full row;
//   "execution": its execution claim (owner, claimed_at = now, `epoch`) inserted ON CONFLICT
//     ("job_id") DO NOTHING.
// No row when no candidate is free; otherwise one row: the 26 full columns of the claimed job (all
// NULL when the candidate was left as it was: expired or with dependencies), then the epoch
// written (NULL when another owner's claim row was there).
Result<Statement> claim_one_job_with_execution(std::string queue, int64_t now, std::optional<std::string> ns,
                                               bool newest_first, std::string owner, int64_t epoch);

// Up to `limit` jobs of `queue` claimed for `owner` in one statement (PostgreSQL only), as the
// one-job claim does with these differences: "candidate" is the first `limit` free jobs in claim
// order (oldest first: the head group's by id when its window of `kClaimHeadWindow - 1 + limit`
// jobs by id holds that many of them, else the sorted read's, so the two never mix), and the
// execution claims take the epochs `first_epoch`, `first_epoch` + 1, ... One row per candidate,
// in no particular order: the 26 full columns of the claimed job (all NULL for a candidate left as
// it was: expired or with dependencies), then the epoch written.
Result<Statement> claim_jobs_with_execution(std::string queue, int64_t now, std::optional<std::string> ns,
                                            bool newest_first, std::string owner, int64_t first_epoch, int64_t limit);

}  // namespace korvel::sql
