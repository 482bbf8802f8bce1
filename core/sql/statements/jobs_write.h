// Write statements over `jobs`: the new-job INSERT and its batch form, the state-changing UPDATEs
// and the DELETE of a live row.
//
// The compare-and-set UPDATEs (claim, sleep commit, requeue, cancel request) repeat the expected
// status in their WHERE; the caller reads the changed-row count and gives zero its meaning. The
// others match the row by id (and the namespace when given) whatever its status. Every assignment
// is always written; an absent nullable value is bound as NULL. No statement validates its values
// (progress bounds, for instance, are the operation's to check).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/jobs_columns.h"

namespace korvel::sql {

// The subscription a job is routed to, read from its notes: both members or none.
struct JobRouting {
  std::string topic;
  std::string subscription;
};

// One new-job row: the job record (borrowed) and its routing pair. cancel_requested is always
// written 0, whatever the record holds.
struct JobInsertRow {
  const Job* job;
  std::optional<JobRouting> routing;
};

// The row of `job` with its routing pair read from its notes (a JSON object whose "topic" and
// "subscription" members are both strings; otherwise no routing). Never fails.
JobInsertRow job_insert_row(const Job& job);

// INSERT INTO "jobs" (23 columns) VALUES (...): absent optional values are DEFAULT on
// PostgreSQL and left out on SQLite.
Result<Statement> insert_into_jobs(Dialect d, const JobInsertRow& row);

// The batch of new jobs: PostgreSQL multi-row INSERTs (split under the bind limit; "SELECT 1
// FROM "jobs" WHERE 1=0" for no rows); SQLite one `insert_into_jobs` text per row. Run them in
// order in one transaction.
Result<std::vector<Statement>> insert_into_jobs_batch(Dialect d, std::span<const JobInsertRow> rows);

// Debounce: UPDATE "jobs" SET "scheduled_at" = $1 WHERE ("jobs"."id" = $2).
Result<Statement> update_jobs_set_scheduled_at(Dialect d, int64_t scheduled_at, std::string id);
// Debounce replacing the payload: SET "scheduled_at" = $1, "payload" = $2 WHERE ("jobs"."id" = $3).
Result<Statement> update_jobs_set_scheduled_at_payload(Dialect d, int64_t scheduled_at, Bytes payload,
                                                       std::string id);

// Claim: UPDATE "jobs" SET "status" = $1, "started_at" = $2
//        WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)).
Result<Statement> update_jobs_set_status_started_at(Dialect d, JobStatus status, int64_t started_at,
                                                    std::string id, JobStatus expected);

// Claim of several jobs: the same SET WHERE (("jobs"."id" = ANY($3)) AND ("jobs"."status" = $4))
// RETURNING the full rows of the jobs it changed, in no particular order.
Result<Statement> update_jobs_set_status_started_at_by_ids_returning(Dialect d, JobStatus status, int64_t started_at,
                                                                     std::vector<std::string> ids, JobStatus expected);

// The state SET list: status, scheduled_at, started_at, completed_at, error.
struct JobStateUpdate {
  JobStatus status = JobStatus::Pending;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
};

// Sleep commit: the state list WHERE (("jobs"."id" = $6) AND ("jobs"."status" = $7)).
Result<Statement> update_jobs_set_status_scheduled_at_started_at_completed_at_error_by_id_status(
    Dialect d, JobStateUpdate set, std::string id, JobStatus expected);

// Requeue: the state list, "cancel_requested" = $6, WHERE (("jobs"."id" = $7) AND
// ("jobs"."status" = $8)).
Result<Statement> update_jobs_set_status_scheduled_at_started_at_completed_at_error_cancel_requested(
    Dialect d, JobStateUpdate set, bool cancel_requested, std::string id, JobStatus expected);

// Reschedule: the state list WHERE ("jobs"."id" = $6), with the namespace when given.
Result<Statement> update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered(
    Dialect d, JobStateUpdate set, std::string id, std::optional<std::string> ns);

// Cancel request: UPDATE "jobs" SET "cancel_requested" = $1 WHERE (("jobs"."id" = $2) AND
// ("jobs"."status" = $3)), with the namespace when given.
Result<Statement> update_jobs_set_cancel_requested(Dialect d, bool cancel_requested, std::string id,
                                                   JobStatus expected, std::optional<std::string> ns);

// Progress: UPDATE "jobs" SET "progress" = $1 WHERE ("jobs"."id" = $2), with the namespace when
// given; no status test.
Result<Statement> update_jobs_set_progress(Dialect d, int32_t progress, std::string id,
                                           std::optional<std::string> ns);

// Retry: status, scheduled_at, "retry_count" = ("jobs"."retry_count" + increment), started_at,
// completed_at, error; only a job Running at `attempt` (its stored retry_count), by id, and the
// namespace when given.
struct JobRetryUpdate {
  JobStatus status = JobStatus::Pending;
  int64_t scheduled_at = 0;
  int32_t increment = 1;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
};
Result<Statement> update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(
    Dialect d, JobRetryUpdate set, std::string id, int32_t attempt, std::optional<std::string> ns);

// DELETE FROM "jobs" WHERE ("jobs"."id" = $1).
Result<Statement> delete_from_jobs_by_id(Dialect d, std::string id);
// DELETE FROM "jobs" WHERE ("jobs"."id" = ANY($1)); SQLite one "?" per id. At most `kIdChunk` ids.
Result<Statement> delete_from_jobs_by_ids(Dialect d, std::vector<std::string> ids);

// Dependency waits. A live job's "has_deps" is TRUE while it waits: some job it depends on is live
// or archived in a status other than Complete (a dependency found in neither table counts as
// met). The claims read only jobs whose flag is FALSE. Every list holds at most `kIdChunk` ids
// (PostgreSQL one array, SQLite one "?" per id). "Ready" below is the condition
//   NOT EXISTS (SELECT 1 FROM "job_dependencies" AS "w" WHERE "w"."job_id" = "jobs"."id" AND
//   (EXISTS (SELECT 1 FROM "jobs" AS "p" WHERE "p"."id" = "w"."depends_on_job_id" AND "p"."status" <> 2)
//   OR EXISTS (SELECT 1 FROM "archived_jobs" AS "a" WHERE "a"."id" = "w"."depends_on_job_id" AND "a"."status" <> 2)))
// (2 the Complete code), each part read through a primary key or the dependency rows' job index.

// The jobs waiting on any of `parents`: SELECT "jobs"."id" FROM "jobs" WHERE "jobs"."has_deps" =
// TRUE AND "jobs"."id" IN (SELECT "job_dependencies"."job_id" FROM "job_dependencies" WHERE
// "job_dependencies"."depends_on_job_id" = ANY($1)) ORDER BY "jobs"."id", locked FOR UPDATE on
// PostgreSQL (in id order, so two transactions over the same jobs lock them in the same order).
Result<Statement> select_jobs_waiting_on(Dialect d, std::vector<std::string> parents);

// The jobs waiting on any of `parents` that are now ready stop waiting: UPDATE "jobs" SET
// "has_deps" = FALSE WHERE "jobs"."has_deps" = TRUE AND "jobs"."id" IN (<the dependents of
// `parents`, as above>) AND <ready>.
Result<Statement> update_jobs_release_waiting_on(Dialect d, std::vector<std::string> parents);

// The same for the jobs `ids` themselves: ... WHERE "jobs"."has_deps" = TRUE AND "jobs"."id" =
// ANY($1) AND <ready>.
Result<Statement> update_jobs_release_waiting(Dialect d, std::vector<std::string> ids);

}  // namespace korvel::sql
