// Claiming due jobs on an SQLite database: pending jobs of the polled queues become Running, one
// queue at a time, each queue in its own "BEGIN IMMEDIATE" transaction; candidates whose expiry
// time has passed are ended on the way ("expired before execution") instead of claimed.
//
// Claim order within a queue: highest priority first, then oldest scheduled_at first (ties by
// smallest id), or for a queue dispatched newest first the latest scheduled_at first (ties by
// largest id). Only jobs of the caller's namespace are candidates (without a namespace, only jobs
// without one). A job with dependencies is claimed only once every job it depends on is Complete
// (or gone from both tables): until then its has_deps flag is set (dependency_waits.h keeps it),
// and the claims read only jobs without it, through indexes that hold the flag after the status,
// so jobs that wait cost a claim nothing, however many wait ahead. Every claim is a
// compare-and-set on status Pending, so two claimers never take the same job.
//
// Thread-safety: every operation checks out its own connection; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/claims.h"
#include "core/records/job.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Claims up to `count` due jobs of `queues`, in queue order, at `now_ms`. A queue's candidate read
// is bounded by min(4 x the jobs still wanted, 400). A count of 0 or no queue touches nothing.
// When a queue's transaction fails after earlier queues committed claims (or expiries), those are
// returned and the failure is logged, so no job is left Running without being dispatched; when
// nothing was committed the failure is returned (`CoreError::Pool` for a checkout,
// `CoreError::Storage` otherwise).
// With an `owner`, the execution claims of the claimed jobs are taken in the same transaction as
// the claim (`claim_executions_in`, epochs in `ClaimedJobs::epochs`), so no job is ever Running
// without its execution claim; a failure to take them rolls that queue's claim back.
// Only jobs of the tasks `tasks` admits are candidates; a filtered claim reads its candidates with
// the filter in the candidate read (never by the head walk or the one-statement claim).
Result<ClaimedJobs> claim_job(const sql::SqlPool& pool, const std::vector<std::string>& queues, int64_t now_ms,
                              const std::optional<std::string>& ns, uint64_t count,
                              const NewestFirstQueues& newest_first,
                              const std::optional<std::string>& owner = std::nullopt,
                              const TaskFilter& tasks = TaskFilter{});

// Claims at most one due job: the first claimable candidate of the first queue that has one (at
// most 100 candidates read per queue); later queues are not read. Failures, `owner` and `tasks` as
// for `claim_job`.
Result<ClaimedJob> claim_batch(const sql::SqlPool& pool, const std::vector<std::string>& queues, int64_t now_ms,
                               const std::optional<std::string>& ns, const NewestFirstQueues& newest_first,
                               const std::optional<std::string>& owner = std::nullopt,
                               const TaskFilter& tasks = TaskFilter{});

// The candidate read of one queue (id, expires_at and has_deps; every other field left default): pending, waiting on no
// dependency, scheduled_at <= now_ms, in the
// namespace (IS NULL without one), of the tasks `tasks` admits, in claim order, at most `limit`;
// with a `band` (SQLite), of that priority only. A read of chosen tasks visits only their due jobs
// (one range of the task claim index per admitted task), and nothing of one read is kept for the
// next: every claim sees each job that is due and pending when it reads, however it got there.
Result<std::vector<Job>> select_claim_candidates(sql::Connection& conn, const std::string& queue,
                                                 int64_t now_ms, const std::optional<std::string>& ns,
                                                 int64_t limit, bool newest_first,
                                                 const TaskFilter& tasks = TaskFilter{},
                                                 std::optional<int32_t> band = std::nullopt);

// Inside the caller's open transaction: ends a pending job as Cancelled, completed_at = now_ms,
// error "expired before execution", archives it and returns the archived record. A compare-and-set
// on status Pending (the row locked on PostgreSQL): a job that is no longer pending, or no longer
// in `jobs`, is left as it is and nothing is returned. Its dependents are not touched here: the
// claims end them in the same transaction (`end_dependents_in`, cancel.h).
Result<std::optional<Job>> expire_claimed_job(sql::Connection& conn, const std::string& job_id, int64_t now_ms);

}  // namespace korvel::sql_common
