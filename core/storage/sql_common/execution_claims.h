// Execution claims on an SQLite database: which process owns a dispatched job and under which
// epoch, the fence that decides whether a result or a step commit still belongs to the current
// attempt, and the maintenance operations built on claims (stale-claim purge, expired-lock reaping,
// claim-settle deadlines, orphan recovery).
//
// A job has at most one claim row (its job_id is unique), so inserting the claim is the arbiter
// between processes dispatching the same job. Each claim and each re-own draws a fresh epoch: 64
// random bits shifted right by one, so 0 to 2^63 - 1.
//
// Failures: CoreError::pool (no connection), CoreError::storage (any statement; the transactions
// roll back first), CoreError::ClaimLost from `fence_claim`.
// Thread-safety: every operation but `fence_claim` checks out its own connection; call from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/claims.h"
#include "core/records/job.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Takes the claim of a job for `owner` (claimed_at = now): the new epoch, or nothing when the job
// already has a claim row (which keeps its owner and epoch).
Result<std::optional<int64_t>> claim_execution(const sql::SqlPool& pool, const std::string& job_id,
                                               const std::string& owner);

// The same for many jobs in one transaction, all with one claimed_at: one result per id in input
// order. Any failure other than an existing claim rolls the whole batch back. An empty list touches
// nothing.
Result<std::vector<std::optional<int64_t>>> claim_execution_batch(const sql::SqlPool& pool,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& owner);

// Inside the caller's open transaction: takes the claims of `job_ids` for `owner` (claimed_at =
// `now`), one result per id in input order, nothing for a job that already has a claim row. Any
// other failure is returned, and the caller's transaction must then roll back.
Result<std::vector<std::optional<int64_t>>> claim_executions_in(sql::Connection& conn,
                                                                const std::vector<std::string>& job_ids,
                                                                const std::string& owner, int64_t now);

// Deletes a job's claim. With a namespace in which the job is not visible (live or archived),
// deletes nothing.
Status clear_execution_claim(const sql::SqlPool& pool, const std::string& job_id, const std::optional<std::string>& ns);

// The claim fence on a connection the caller holds (inside its transaction when it has one). The
// claim is lost when the job is not live, not Running, at another retry count, outside the given
// namespace, claimed by another owner, or claimed under another epoch (when both the stored and the
// expected epoch are known). Without a claim row the fence holds; with `insert` set the caller's
// claim is then written (claimed_at = now, the expected epoch or NULL). Returns the job's namespace
// when the fence holds, CoreError::ClaimLost with the job id when it does not.
Result<std::optional<std::string>> fence_claim(sql::Connection& conn, const std::string& job_id,
                                               const std::string& owner, int32_t expected_retry_count,
                                               std::optional<int64_t> expected_epoch,
                                               const std::optional<std::string>& ns, bool insert);

// The fence without insert, outside any transaction: true when the claim was lost (the result is
// superseded), false when it holds.
Result<bool> check_claim_fence(const sql::SqlPool& pool, const std::string& job_id, const std::string& owner,
                               int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                               const std::optional<std::string>& ns);

// `check_claim_fence` for several results with one read per `kIdChunk` jobs: one answer per query,
// in input order.
Result<std::vector<bool>> check_claim_fences(const sql::SqlPool& pool, const std::vector<FenceQuery>& queries,
                                             const std::optional<std::string>& ns);

// Re-owns a claim from `expected_owner` to `new_owner` (compare-and-set on the owner) with a fresh
// epoch and claimed_at = now.
Result<Reclaimed> reclaim_execution(const sql::SqlPool& pool, const std::string& job_id,
                                    const std::string& expected_owner, const std::string& new_owner);

// Running jobs (in the namespace when given) whose claim owner is not among `live_owners`, in the
// order SQLite returns them. An empty owner list touches nothing and lists nothing.
Result<std::vector<OrphanedJob>> list_orphaned_jobs(const sql::SqlPool& pool, const std::vector<std::string>& live_owners,
                                                    const std::optional<std::string>& ns);

// Running jobs (in the namespace when given) under `owner`'s execution claim, each with its claim's
// epoch, in the order SQLite returns them.
Result<std::vector<OwnedJob>> list_owned_jobs(const sql::SqlPool& pool, const std::string& owner,
                                             const std::optional<std::string>& ns);

// Running jobs (in the namespace when given) past their timeout at `now_ms`, except those whose
// settle deadline lies after `now_ms`.
Result<std::vector<SettleMarker>> list_settle_markers(const sql::SqlPool& pool, int64_t now_ms,
                                                      const std::optional<std::string>& ns);

// Clears a job's settle deadline when the guard holds, in one transaction. Returns `kept`: true
// when no deadline was cleared (none set, the guard failed, or the job is not live in the given
// namespace), false when this call cleared it.
Result<bool> clear_claim_settle(const sql::SqlPool& pool, const std::string& job_id, SettleGuard guard,
                                const std::optional<std::string>& ns);

// Deletes claims taken before `cutoff` whose settle deadline is absent or already passed, except
// claims of jobs that are still Running (they keep their fence and stay visible to orphan
// recovery). Returns the number deleted.
Result<int64_t> purge_execution_claims(const sql::SqlPool& pool, int64_t cutoff);

// Deletes the distributed locks whose expires_at is at or before `now_ms`; returns the number.
Result<int64_t> reap_expired_locks(const sql::SqlPool& pool, int64_t now_ms);

}  // namespace korvel::sql_common
