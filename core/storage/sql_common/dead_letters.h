// The dead-letter queue on SQLite: turning jobs into dead letters, listing them, taking them back
// out as new jobs, and deleting them (one, a task's, or batches by age and by namespace quota).
//
// A dead letter is one `dead_letter` row built by `records::dead_letter_entry_for`. Only a job
// that is still live (pending or running) becomes one: a job already gone from `jobs` (finished,
// cancelled, dead-lettered by another caller) gets no dead letter, so nothing could ever run it
// again through `retry_dead`.
//
// Every operation checks out one connection of the pool (the batch loops one per batch); SQL
// failures are CoreError::Storage, checkout failures CoreError::Pool. Namespace rules per
// operation below: "filter" = the namespace test is added only when a namespace is given (none
// sees every namespace); "scoped" = equal to the namespace, or IS NULL without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/cursor.h"
#include "core/records/dead_letter_summary.h"
#include "core/records/job.h"
#include "core/records/job_outcomes.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// --- Writing dead letters ---------------------------------------------------------------------

// Inside the caller's open transaction: when `job` still has its `jobs` row, inserts its dead
// letter (error text, optional marker replacing the metadata, shed flag, failed_at), then archives
// the row as read back with status Dead, that error and completed_at = failed_at, and deletes its
// live rows; returns true. Without a live row, or with `running_attempt` given and the row not
// Running at that attempt (its retry_count), nothing is written and the result is false. The
// dependents are not touched here.
Result<bool> dead_letter_job(sql::Connection& conn, const Job& job, const std::string& error,
                             const std::optional<std::string>& marker, bool shed, int64_t failed_at,
                             std::optional<int32_t> running_attempt = std::nullopt);

// Dead-letters one job and ends its pending dependents (scoped to the job's namespace), all in one
// "BEGIN IMMEDIATE" transaction; a failure changes nothing. With `running_attempt` (the settlement
// of a failed attempt) only while the job is Running at that attempt; else {false, {}}.
Result<DeadLetterMove> move_to_dlq(const sql::SqlPool& pool, const Job& job, const std::string& error,
                                   const std::optional<std::string>& marker, bool shed,
                                   std::optional<int32_t> running_attempt = std::nullopt);

// Stores jobs refused at enqueue as shed dead letters, in one "BEGIN IMMEDIATE" transaction: each
// job's row is inserted (unique and debounce keys cleared) and dead-lettered with its own `error`
// as the reason, `marker` and shed = true. A job without an error fails the whole call with
// CoreError::Other "shed job {} carries no dead-letter reason" before any storage access.
Status shed_to_dlq(const sql::SqlPool& pool, const std::vector<Job>& jobs, const std::optional<std::string>& marker);

// --- Taking dead letters back out ---------------------------------------------------------------

// Re-enqueues a dead letter as a new pending job due now (fresh id, retry_count 0), with the
// entry's queue, task, payload, priority, retries, timeout, result TTL, namespace, notes and
// enqueuer, and the lineage metadata of `records::retry_metadata_for` (a shed entry starts from
// the job's own metadata, never from its reason marker); the entry is deleted in the same
// transaction. Returns the new job's id. Unknown id, an entry of another namespace when one is
// given, or an entry removed meanwhile by another caller: CoreError::JobNotFound with the
// dead-letter id, nothing changed.
Result<std::string> retry_dead(const sql::SqlPool& pool, const std::string& dead_id,
                               const std::optional<std::string>& ns);

// --- Deleting dead letters ----------------------------------------------------------------------

// One dead letter by id (namespace: filter); true when a row was deleted.
Result<bool> delete_dead(const sql::SqlPool& pool, const std::string& dead_id, const std::optional<std::string>& ns);
// Every dead letter of a task (namespace: filter); the number deleted.
Result<uint64_t> purge_dead_by_task(const sql::SqlPool& pool, const std::string& task_name,
                                    const std::optional<std::string>& ns);

// Every dead letter that failed before `cutoff` (namespace: filter), batch after batch
// (purge_batch::dead_failed_before) until a batch deletes fewer than 500 (at most 200 batches; the
// rest waits for the next call); the total.
Result<uint64_t> purge_dead(const sql::SqlPool& pool, int64_t cutoff, const std::optional<std::string>& ns);
// Cuts the namespace's dead letters (scoped) down to max(max_rows, 0), oldest first: counts them,
// then deletes count - max_rows in batches of at most 500 (purge_batch::dead_trim). Returns the
// number deleted.
Result<uint64_t> trim_dead_over(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t max_rows);

// --- Listings (DeadJobSummary, payload left empty) --------------------------------------------

// failed_at DESC, LIMIT and OFFSET as given (namespace: filter).
Result<std::vector<DeadJobSummary>> dead_letters(const sql::SqlPool& pool, int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns);
// A task's dead letters, failed_at DESC; a limit of 0 or less gives an empty list without a
// checkout; a negative offset counts as 0 (namespace: filter).
Result<std::vector<DeadJobSummary>> dead_letters_by_task(const sql::SqlPool& pool, const std::string& task_name,
                                                         int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns);
// The keyset page after `cursor` (failed_at, id) in the order failed_at DESC, id DESC, filtered by
// queue and task when given (namespace: filter); a limit below 1 gives an empty list without a
// checkout. The caller builds the next cursor from the last entry.
Result<std::vector<DeadJobSummary>> dead_letters_after(const sql::SqlPool& pool, const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, int64_t limit,
                                                       const std::optional<records::KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns);
// Entries due for an automatic retry, oldest first: failed at or before `cutoff`, fewer than
// `max_retry_count` retries of their line, in one of `queues` (none: nothing is due), never shed
// (namespace: scoped); at most `limit`.
Result<std::vector<DeadJobSummary>> dead_letters_due_for_retry(const sql::SqlPool& pool, int64_t cutoff,
                                                               int32_t max_retry_count,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues, int64_t limit);

}  // namespace korvel::sql_common
