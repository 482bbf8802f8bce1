// Statements over the `archived_jobs` table, where a job's final record lives once it has left
// `jobs`: the archived-row INSERT, the DELETE of purged rows, the reads (one job by id, purge id
// batches, retention counts, the claims' dependency count, statistics, listings and the trim) and
// the readers that turn its rows into `Job` records.
//
// Every function renders for the given dialect and returns the text with its bound values; the
// storage operations run them. Status values are bound as 32-bit `JobStatus` codes, times and
// LIMIT / OFFSET counts as 64-bit integers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/cursor.h"
#include "core/records/job.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

class Row;

class SqliteRow;
class PgRow;

namespace schema::archived_jobs {
inline constexpr Table table{"archived_jobs"};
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
inline constexpr Column enqueued_by{table, "enqueued_by"};
}  // namespace schema::archived_jobs

// Select lists (qualified columns): the full row, 24 columns in table order (read by id only), and
// the summary, the same without payload and result (22 columns, every listing).
const std::vector<Expr>& archived_job_full_columns();
const std::vector<Expr>& archived_job_summary_columns();

// --- Writes -------------------------------------------------------------------------------------

// INSERT INTO "archived_jobs" (24 columns) VALUES (...) from the finished job's record: absent
// optional values (started_at, completed_at, result, error, unique_key, progress, metadata, notes,
// expires_at, result_ttl_ms, namespace, enqueued_by) are DEFAULT on PostgreSQL and left out on
// SQLite. cancel_requested is stored as the record holds it (0 or 1); has_deps, topic,
// subscription_name and debounce_key have no column. A plain INSERT: an existing row with the same
// id makes it fail.
Result<Statement> insert_into_archived_jobs(Dialect d, const Job& job);

// The same row as an upsert by id: INSERT ... ON CONFLICT ("id") DO UPDATE SET every other
// column = excluded."<column>". A finished job replaces an archived copy with the same id whole,
// absent optional values included (they take the column default, NULL).
Result<Statement> upsert_archived_jobs(Dialect d, const Job& job);

// The same upsert for several jobs: PostgreSQL one multi-row statement per chunk under the bind
// limit, SQLite one statement per job. The ids must be distinct (PostgreSQL refuses to change one
// row twice in a statement).
Result<std::vector<Statement>> upsert_archived_jobs_batch(Dialect d, std::span<const Job> jobs);

// --- A batch completion on SQLite, copied inside the database ------------------------------------
// Each completed job of the batch as the two statements below bind it: its id, its result, the
// attempt it completes (any when absent), and its run metric's id, task name and wall time.
struct CompletedRow {
  std::string job_id;
  std::optional<Bytes> result;
  std::optional<int32_t> attempt;
  std::string metric_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
};

// The most rows one of the two statements below takes; callers split longer batches.
inline constexpr size_t kCompletedRowsMax = 64;

// SQLite only. WITH `done` (...) AS (VALUES (6 values per row)) INSERT INTO `archived_jobs` (24
// columns) SELECT ... FROM `done` CROSS JOIN `jobs` WHERE the job is the row's, Running, at the
// row's attempt when given, and in namespace `ns` when given, ON CONFLICT (`id`) DO UPDATE SET every
// other column: the archived copy of each such job, stored Complete at `now` with the row's result
// (NULL when absent), every other column copied from its live row by the database, payload
// included. What it changes counts the rows it archived. The job ids must be distinct; at most
// `kCompletedRowsMax` rows.
Result<Statement> archive_completed_jobs(std::span<const CompletedRow> rows, int64_t now,
                                         const std::optional<std::string>& ns);

// SQLite only. The same rows and conditions: INSERT INTO `task_metrics` one succeeded run metric
// per such job (the row's metric id, task name and wall time, memory 0, recorded at `now`, the
// job's own namespace). Run before the jobs leave `jobs`.
Result<Statement> insert_task_metrics_of_completed_jobs(std::span<const CompletedRow> rows, int64_t now,
                                                        const std::optional<std::string>& ns);

// UPDATE "archived_jobs" SET "payload" = (SELECT "jobs"."payload" FROM "jobs" WHERE ("jobs"."id" =
// $1)), "result" = (the same of "jobs"."result") WHERE ("archived_jobs"."id" = $1): the archived copy
// of a job gets the bytes of its live row, copied by the database without reaching the client.
Result<Statement> update_archived_jobs_bytes_from_jobs(Dialect d, std::string id);

// DELETE FROM "archived_jobs" WHERE ("archived_jobs"."id" = ANY($1)); SQLite one "?" per id, or
// (1=0) for none. Callers pass at most `kIdChunk` ids per statement (see `chunks`).
Result<Statement> delete_from_archived_jobs_by_id(Dialect d, std::vector<std::string> ids);

// --- Reads of one job, purges, counts -------------------------------------------------------------

// The full row of one archived job: ... WHERE ("archived_jobs"."id" = $1) LIMIT $2, bound to 1.
Result<Statement> select_archived_jobs_by_id(Dialect d, std::string id);

// Purge batch of `RiDevuz.purge_completed`: ids of Complete jobs that completed before `cutoff`.
Result<Statement> select_archived_jobs_ids_by_status_completed_at(Dialect d, int64_t cutoff, int64_t limit);
// Retention window: ids of jobs without a result TTL of their own that completed before `cutoff`.
Result<Statement> select_archived_jobs_ids_by_result_ttl_ms_null_completed_at(Dialect d, int64_t cutoff,
                                                                              int64_t limit);
// Own result TTL: ids of jobs whose completed_at + result_ttl_ms lies before `now`.
Result<Statement> select_archived_jobs_ids_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
    Dialect d, int64_t now, int64_t limit);
// COUNT(*) of the same two sets, for the retention dry run.
Result<Statement> select_archived_jobs_count_by_result_ttl_ms_null_completed_at(Dialect d, int64_t cutoff);
Result<Statement> select_archived_jobs_count_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
    Dialect d, int64_t now);
// The claims' dependency check: COUNT(*) of the given ids whose status is not Complete. Callers
// pass at most `kIdChunk` ids per statement and add the counts.
Result<Statement> select_archived_jobs_count_by_id_status(Dialect d, std::vector<std::string> ids);

// --- Statistics: (status, count) and (queue, status, count) rows ---------------------------------
// Without a namespace they count every namespace (no namespace test at all).

Result<Statement> select_archived_jobs_status_id_all_grouped(Dialect d);
Result<Statement> select_archived_jobs_status_id_by_namespace_grouped(Dialect d, std::string ns);
Result<Statement> select_archived_jobs_status_id_by_queue_grouped(Dialect d, std::string queue);
Result<Statement> select_archived_jobs_status_id_by_queue_namespace_grouped(Dialect d, std::string queue,
                                                                            std::string ns);
Result<Statement> select_archived_jobs_queue_status_id_all_grouped(Dialect d);
Result<Statement> select_archived_jobs_queue_status_id_by_namespace_grouped(Dialect d, std::string ns);

// --- Listings and the trim ---------------------------------------------------------------------
// Summary rows. The namespace is an optional filter (without one, every namespace).

// `RiDevuz.list_archived`: completed_at DESC, LIMIT and OFFSET.
Result<Statement> select_archived_jobs_page(Dialect d, std::optional<std::string> ns, int64_t limit,
                                            int64_t offset);
// `RiDevuz.list_archived_after`: rows after the cursor (completed_at, id) in the order
// completed_at DESC, id DESC (ids bytewise on both dialects); at most `limit`.
Result<Statement> select_archived_jobs_page_after(Dialect d, std::optional<std::string> ns,
                                                  std::optional<records::KeysetCursor> cursor, int64_t limit);
// The archived half of the job listings: the live listing's filters in their fixed order (the
// patterns bound as "%" + text + "%", nothing escaped), created_at DESC, LIMIT and OFFSET.
Result<Statement> select_archived_jobs_listing_page(Dialect d, JobListFilter filter, int64_t limit, int64_t offset);
// The same as a keyset page: the filters, then the cursor (created_at, id); created_at DESC, id DESC
// (ids bytewise on both dialects, the order of the in-memory merge with the live page).
Result<Statement> select_archived_jobs_listing_page_after(Dialect d, JobListFilter filter,
                                                          std::optional<JobCursor> cursor, int64_t limit);

// The namespace trim, scoped: namespace equal to `ns`, or IS NULL without one. The ids of the
// oldest completed jobs first (completed_at ASC, id ASC), jobs without a completion time after all
// others, at most `limit`; and the row count.
Result<Statement> select_archived_jobs_ids_oldest_in_namespace(Dialect d, std::optional<std::string> ns,
                                                               int64_t limit);
Result<Statement> select_archived_jobs_count_in_namespace(Dialect d, std::optional<std::string> ns);

// --- Row readers ---------------------------------------------------------------------------------
// A row of the full list or of the summary list, read by position into a `Job`. A status code
// outside 0..5 reads as Pending; any non-zero cancel_requested as true; has_deps as false and
// debounce_key as absent (no such columns). The summary leaves payload empty and result absent.
// NULL in a required column, or a value that does not decode, fails with a storage error.

Result<Job> read_archived_job(const SqliteRow& row);
Result<Job> read_archived_job(const Row& row);
Result<Job> read_archived_job(const PgRow& row);
Result<Job> read_archived_job_summary(const SqliteRow& row);
Result<Job> read_archived_job_summary(const Row& row);
Result<Job> read_archived_job_summary(const PgRow& row);

// Every statement above with representative values, for the test that prepares them on real
// databases.
std::vector<StatementSample> archive_samples();

}  // namespace korvel::sql
