// Statements over the `jobs` table: the new-job INSERT and its batch form, the state-changing
// UPDATEs, the DELETE of a live row, the job select lists and the job SELECTs.
//
// Every function renders for the given dialect and returns the text with its bound values; the
// storage operations run them. Status values are bound as 32-bit `JobStatus` codes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/sql/builder/builder.h"

namespace korvel::sql {

namespace schema::jobs {
inline constexpr Table table{"jobs"};
inline constexpr Column id{table, "id"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column payload{table, "payload"};
inline constexpr Column status{table, "status"};
inline constexpr Column priority{table, "priority"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr Column scheduled_at{table, "scheduled_at"};
inline constexpr Column started_at{table, "started_at"};
inline constexpr Column completed_at{table, "completed_at"};
inline constexpr Column retry_count{table, "retry_count"};
inline constexpr Column max_retries{table, "max_retries"};
inline constexpr Column result{table, "result"};
inline constexpr Column error{table, "error"};
inline constexpr Column timeout_ms{table, "timeout_ms"};
inline constexpr Column unique_key{table, "unique_key"};
inline constexpr Column progress{table, "progress"};
inline constexpr Column metadata{table, "metadata"};
inline constexpr Column notes{table, "notes"};
inline constexpr Column cancel_requested{table, "cancel_requested"};
inline constexpr Column expires_at{table, "expires_at"};
inline constexpr Column result_ttl_ms{table, "result_ttl_ms"};
inline constexpr Column ns{table, "namespace"};
inline constexpr Column has_deps{table, "has_deps"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column debounce_key{table, "debounce_key"};
inline constexpr Column enqueued_by{table, "enqueued_by"};
}  // namespace schema::jobs

// Select lists (qualified columns): 24 summary columns (every `Job` field but payload and
// result), 26 full columns (the `Job` fields in declaration order), 28 columns (the table order).
const std::vector<Expr>& job_summary_columns();
const std::vector<Expr>& job_full_columns();
const std::vector<Expr>& job_all_columns();

// The subscription a job is routed to, read from its notes: both members or none.
struct JobRouting {
  std::string topic;
  std::string subscription;
};

// One new-job row: the job record and its routing pair. cancel_requested is always written 0.
struct JobInsertRow {
  const Job* job;
  std::optional<JobRouting> routing;
};

// INSERT INTO "jobs" (23 columns) VALUES (...): absent optional values are DEFAULT on
// PostgreSQL and left out on SQLite.
Result<Statement> insert_into_jobs(Dialect d, const JobInsertRow& row);

// The batch of new jobs: PostgreSQL multi-row INSERTs (chunked under the bind limit; "SELECT 1
// FROM "jobs" WHERE 1=0" for no rows); SQLite one `insert_into_jobs` text per row. Run them in
// order in one transaction.
Result<std::vector<Statement>> insert_into_jobs_batch(Dialect d, std::span<const JobInsertRow> rows);

// Claim: UPDATE "jobs" SET "status" = $1, "started_at" = $2
//        WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)).
Result<Statement> update_jobs_set_status_started_at(Dialect d, JobStatus status, int64_t started_at,
                                                    std::string id, JobStatus expected);

// Retry: status, scheduled_at, "retry_count" = ("jobs"."retry_count" + increment), started_at,
// completed_at, error; WHERE by id, and the namespace when given.
struct JobRetryUpdate {
  JobStatus status = JobStatus::Pending;
  int64_t scheduled_at = 0;
  int32_t increment = 1;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
};
Result<Statement> update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(
    Dialect d, JobRetryUpdate set, std::string id, std::optional<std::string> ns);

// DELETE FROM "jobs" WHERE ("jobs"."id" = $1).
Result<Statement> delete_from_jobs_by_id(Dialect d, std::string id);

// Claim candidates of one queue: summary rows, due and in `status`, in the caller's namespace
// (IS NULL without one), highest priority first then oldest (or, `newest_first`, newest) first,
// at most `limit`; PostgreSQL locks them FOR UPDATE SKIP LOCKED.
Result<Statement> select_jobs_claim_candidates(Dialect d, std::string queue, JobStatus status, int64_t now,
                                               std::optional<std::string> ns, bool newest_first,
                                               int64_t limit);

// The optional filters of the job listings, added in this order when given. The patterns are
// the caller's text; the statement binds "%" + text + "%" (nothing escaped).
struct JobListFilter {
  std::optional<JobStatus> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;
  std::optional<std::string> error_like;
  std::optional<int64_t> created_after;   // inclusive
  std::optional<int64_t> created_before;  // inclusive
  std::optional<std::string> ns;
};

struct JobCursor {
  int64_t created_at = 0;
  std::string id;
};

// The keyset page of live jobs: summary rows matching the filter and coming after the cursor in
// the order created_at DESC, id DESC; at most `limit`.
Result<Statement> select_jobs_page_after(Dialect d, JobListFilter filter, std::optional<JobCursor> cursor,
                                         int64_t limit);

}  // namespace korvel::sql
