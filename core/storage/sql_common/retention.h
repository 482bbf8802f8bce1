// How old data leaves an SQLite database: the retention preview, the bulk archive move of finished
// jobs left in `jobs`, the namespace trim of archived jobs, and the batched purges of completed
// jobs, job errors, task logs and task metrics.
//
// Purges run in batches (purge_batch.h): each batch checks out its own connection and, in one
// "BEGIN IMMEDIATE" transaction, selects the ids of at most `limit` due rows and deletes them, so
// other writers run between batches. The sweeps drive their batches through
// sql_common::purge_in_batches: at most 500 rows a batch, at most 200 batches a sweep (the rest waits
// for the next sweep, with one warning), stopping at the first batch that deletes fewer than 500.
// A failed batch rolls back alone and its error is returned; earlier batches stay deleted. A row is
// due only when it is strictly older than its cutoff. The retention passes over archived jobs and
// dead letters (window and own result TTL) are storage::purge_completed_with_ttl and
// storage::purge_dead_with_ttl over purge_batch.h; `RiDevuz.purge_dead` and the dead-letter trim
// are dead_letters.h's.
//
// Failures are CoreError::Pool (checkout) or CoreError::Storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/retention.h"
#include "core/records/retention_counts.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Counts, on one connection and without writing, the rows the retention purges would delete:
// archived jobs without a result TTL completed before their cutoff plus those whose completed_at +
// result_ttl_ms lies before `now` (counted even without a cutoff); dead letters the same over
// failed_at; task logs, task metrics and job errors older than their cutoffs (0 without one). No
// namespace filter. The first failing count is returned.
Result<RetentionCounts> dry_run_retention(const sql::SqlPool& pool, const RetentionCutoffs& cutoffs, int64_t now);

// Moves the Complete, Dead and Cancelled jobs still in `jobs` whose completed_at lies before
// `cutoff` into `archived_jobs` (an archived row with the same id is replaced by the live one) and
// deletes them from `jobs`; the pending dependents of each Dead or Cancelled job moved are ended by
// the cascade ("dependency failed" / "dependency cancelled"). One "BEGIN IMMEDIATE" transaction:
// on a failure nothing moves. Failed jobs and jobs without a completed_at stay. Returns the number
// of jobs moved.
Result<int64_t> archive_old_jobs(const sql::SqlPool& pool, int64_t cutoff);

// Cuts the namespace's archived jobs (scoped: without a namespace, the jobs without one) down to
// max(max_rows, 0): counts them, gives the connection back, then deletes the excess in batches,
// oldest completed_at first (a NULL completed_at oldest of all, ties by id), with their dependency
// edges and replay history. Rows added after the count wait for the next sweep. Returns the number
// deleted; a failed count deletes nothing.
Result<int64_t> trim_archived_over(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t max_rows);

// `RiDevuz.purge_completed`: archived Complete jobs that completed before `cutoff`, with their
// dependency edges, replay history, job errors, task logs and task metrics. Returns the number of
// archived jobs deleted.
Result<int64_t> purge_completed(const sql::SqlPool& pool, int64_t cutoff);

// The maintenance steps "purge_job_errors", "purge_task_logs" and "purge_metrics": rows whose
// failed_at, logged_at or recorded_at lies before `cutoff`. Each returns the rows deleted.
Result<int64_t> purge_job_errors(const sql::SqlPool& pool, int64_t cutoff);
Result<int64_t> purge_task_logs(const sql::SqlPool& pool, int64_t cutoff);
Result<int64_t> purge_metrics(const sql::SqlPool& pool, int64_t cutoff);

}  // namespace korvel::sql_common
