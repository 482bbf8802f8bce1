// New jobs: plain, batch, unique-key and debounced enqueues, on either SQL backend.
//
// Each operation builds its `Job` records with records::new_job before any statement, then writes
// the `jobs` row and one `job_dependencies` row per entry of `depends_on` (in order, repeats kept)
// inside one write transaction (a plain enqueue without dependencies is its one INSERT). On SQLite
// the transaction is "BEGIN IMMEDIATE", so every read that decides a write (dependency checks,
// unique-key lookup, debounce target and cap) sees no other writer. On PostgreSQL a concurrent
// insert of the same unique key fails with a unique violation and is retried, and debounced
// enqueues of one key are kept apart by the DebounceSerialiser the caller passes (a
// transaction-scoped advisory lock, core/storage/sql_common/advisory_locks.h) and by row locks on the
// pending matches. A failed call leaves the database as it was.
//
// Failures: CoreError::pool (no connection), CoreError::dependency_not_found with "dependency not
// found or already dead/cancelled" (a dependency missing, Dead, Cancelled, archived but not
// Complete, or of another namespace), CoreError::config (debounce arguments),
// CoreError::queue_full (debounce cap on a new window), CoreError::other (a unique key still
// contended after 3 attempts), CoreError::storage for anything else, a unique violation of the
// plain and batch enqueues included.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/debounce.h"
#include "core/records/job.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// A unique enqueue's answer: the job holding the key, and whether it was there before the call
// (then it is the stored job, not the request).
struct UniqueEnqueued {
  Job job;
  bool existed = false;
};

inline constexpr const char* kDependencyRefused = "dependency not found or already dead/cancelled";

Result<Job> enqueue(const sql::SqlPool& pool, NewJob request);

// All dependency checks of all jobs run before any row is written; a dependency on an earlier job
// of the same batch (by the id its request chose) needs no look-up but must share its namespace, a
// later one is looked up like any other and so refused. Rows go in request order, jobs
// in chunks of 50 (one multi-row INSERT on PostgreSQL, a savepoint of single-row INSERTs on
// SQLite). Unique keys are not looked up: a collision fails the whole batch. An
// empty list commits an empty transaction.
Result<std::vector<Job>> enqueue_batch(const sql::SqlPool& pool, std::vector<NewJob> requests);

// With a unique key, returns the live (Pending or Running) job of the same key and namespace when
// there is one. A unique violation (a concurrent insert) is retried, up to 3 attempts, with a
// look-up for the new holder in between.
Result<UniqueEnqueued> enqueue_unique(const sql::SqlPool& pool, NewJob request);

// As enqueue_unique for each request in order within one transaction; a later request with the key
// of an earlier one of the same batch gets that job with existed = true. Up to 3 attempts on a
// unique violation.
Result<std::vector<UniqueEnqueued>> enqueue_unique_batch(const sql::SqlPool& pool, std::vector<NewJob> requests);

// Slides the oldest unclaimed pending job of the request's debounce key and namespace to
// min(now + window_ms, its created_at + max_wait_ms) (and, with replace_payload, gives it the
// request's payload) and returns it as stored; without one, stores the request as a new job due at
// now + window_ms (after the dependency checks and the max_pending cap over the queue's pending
// jobs in every namespace).
// `serialise` runs first inside the transaction, with the request's namespace and key; it keeps
// concurrent enqueuers of one key apart where the transaction alone does not (PostgreSQL).
using DebounceSerialiser =
    std::function<Status(sql::Connection&, const std::optional<std::string>& ns, const std::string& key)>;
Result<Job> enqueue_debounced(const sql::SqlPool& pool, NewJob request, records::DebounceWindow window,
                              const DebounceSerialiser& serialise = nullptr);

// ---- Helpers, each run inside the caller's open transaction ------------------------------------

// Accepts dependency `dep_id` for a job of namespace `ns`, or returns the refusal. On PostgreSQL
// a live dependency stays locked FOR SHARE until the caller's transaction ends.
Status check_dependency(sql::Connection& conn, const std::string& dep_id, const std::optional<std::string>& ns);
// The `jobs` row of `job`, then its dependency rows (each dependency checked before), and the job
// stops waiting when they are all met already.
Status insert_job_rows(sql::Connection& conn, const Job& job, const std::vector<std::string>& depends_on);
Status insert_dependency_rows(sql::Connection& conn, const std::string& job_id,
                              const std::vector<std::string>& depends_on);
// The live job holding `key` in namespace `ns` (IS NULL without one).
Result<std::optional<Job>> find_live_by_unique_key(sql::Connection& conn, const std::string& key,
                                                   const std::optional<std::string>& ns);
// The first of the (at most 8) oldest pending jobs of the key and namespace that has no execution
// claim, as a summary row.
Result<std::optional<Job>> find_debounce_target(sql::Connection& conn, const std::string& key,
                                                const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
