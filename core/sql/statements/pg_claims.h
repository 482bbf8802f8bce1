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

}  // namespace korvel::sql
