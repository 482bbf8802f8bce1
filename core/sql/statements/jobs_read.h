// Read statements over `jobs`: claim candidates, debounce matches, whole and narrow rows by id,
// the batches that expiry, purge and revoke end, the counts and grouped statistics, and the
// built-up selects of listings, scans and lookups.
//
// Whole rows come in the summary (24 columns) or full (26 columns) list of jobs_columns.h; "rows"
// in a name means the full list. Reads of at most one row bind LIMIT 1. Row locks are written on
// PostgreSQL only. Id lists are one array on PostgreSQL and one marker per id on SQLite: callers
// pass at most `kIdChunk` ids per statement (see chunk.h) and combine the chunks' results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/claims.h"
#include "core/records/job.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/jobs_columns.h"
#include "core/sql/statements/jobs_filters.h"

namespace korvel::sql {

// Rows per statement of the expiry, purge and revoke batches, and pending matches of a debounce.
inline constexpr int64_t kJobBatchRows = 500;
inline constexpr int64_t kDebounceMatchRows = 8;

// Claim candidates of one queue: candidate rows (`JobRowList::Candidate`: only what a claim
// reads, so the sort of a group of equal priority and due time stays light), due and in `status`, in the caller's namespace
// (IS NULL without one), waiting on no dependency (has_deps FALSE), of the tasks `tasks` admits,
// highest priority first then oldest (or, `newest_first`, newest) first, at most `limit`;
// PostgreSQL locks them FOR UPDATE SKIP LOCKED. The claim index holds has_deps after the status,
// so jobs that wait on a dependency are never visited, however many wait ahead.
// With a `band`, only the jobs of that priority: (`jobs`.`priority` = ?) before the LIMIT, so the
// claim index is searched for exactly the band's due jobs.
// A read of chosen pending jobs goes through `idx_jobs_task_status` (jobs by task, status, queue,
// has_deps, then claim order): each admitted task's first `limit` due jobs, one range of that
// index each, then the first `limit` of them all in claim order, so what it visits is what it takes however many jobs of
// other tasks wait ahead. PostgreSQL reads them in one statement (queue $1, due time $2, LIMIT $3,
// the names $4 as an array, then the namespace and the band when given), each task's jobs locked:
// "SELECT "c"."id", "c"."expires_at", "c"."has_deps" FROM unnest($4::text[]) AS "t" ("name")
// CROSS JOIN LATERAL (<the task's read> FOR UPDATE OF "jobs" SKIP LOCKED) AS "c" ORDER BY ...", for
// every task but some from the task names the jobs table holds (one index search per name) but
// those. SQLite reads only named tasks this way (?1 to ?3 as there, then the namespace, the band
// and one marker per name), each task's read a subquery of a UNION ALL; its every task but some
// reads beside the claim index's order ("+" keeps the planner off the task index), and the claims
// turn it into the admitted names instead.
Result<Statement> select_jobs_claim_candidates(Dialect d, std::string queue, JobStatus status, int64_t now,
                                               std::optional<std::string> ns, bool newest_first,
                                               int64_t limit, const TaskFilter& tasks = TaskFilter{},
                                               std::optional<int32_t> band = std::nullopt);

// The most bands `select_jobs_due_bands` reads: a queue whose jobs hold more priorities than that
// is read whole in claim order instead, as a search per band would then cost more than a walk of
// its jobs.
inline constexpr int64_t kDueBandsRead = 64;

// SQLite: the first `kDueBandsRead` priorities of one queue's jobs in `status` (its bands), highest
// first, each with the scheduled_at of its first job due at `now` in the caller's namespace (IS NULL
// without one), NULL when none is due. The bands are found one claim-index search each (a recursive
// step from each priority to the next lower one) and each band's first due job with one more: jobs
// not yet due are never read, however many wait. As many rows as `kDueBandsRead`: there may be more
// bands below the last.
Result<Statement> select_jobs_due_bands(std::string queue, JobStatus status, int64_t now,
                                        std::optional<std::string> ns);

// SQLite: the walk of `select_jobs_claim_keys_by_id` with the queue's highest priority band beside
// every row (column 9) and the scheduled_at of that band's first job due in the caller's namespace
// (column 10, NULL when none of it is due): the head of the oldest-first claim order whenever the
// highest band has a due job. Each is one search of the claim index, read once in the statement,
// so the walk stays bounded by its LIMIT and jobs not yet due are never read.
Result<Statement> select_jobs_claim_keys_by_id_with_head(std::string queue, JobStatus status, int64_t now,
                                                         std::optional<std::string> ns, int64_t limit);

// A "1" for each job of the named tasks in `status`, at most `limit`: a count of them up to a
// bound, read from the task index alone.
Result<Statement> select_jobs_marks_by_task_names_status(Dialect d, std::vector<std::string> names, JobStatus status,
                                                         int64_t limit);

// Every task name the jobs table holds, in the task index's order, one search of that index per
// name (a recursive step from each name to the next): one text column, no parameters.
Result<Statement> select_jobs_task_names(Dialect d);

// The head of one queue's oldest-first claim order: priority and scheduled_at of its first job due
// and in `status`, in the caller's namespace (IS NULL without one), LIMIT $5 (bound 1). The claim
// index gives it in order, without a sort.
Result<Statement> select_jobs_claim_head(Dialect d, std::string queue, JobStatus status, int64_t now,
                                         std::optional<std::string> ns);

// The first `limit` jobs by id, in the claim order's tie order (the database's collation): id,
// queue, status, priority, scheduled_at, namespace, expires_at, has_deps, task_name (a walk of the
// primary key, no sort).
Result<Statement> select_jobs_claim_keys_by_id(Dialect d, int64_t limit);

// Pending jobs holding a debounce key: summary rows with the key and `status`, in the caller's
// namespace (IS NULL without one), oldest created first (ties by id), at most `limit`;
// PostgreSQL waits for and takes row locks (FOR UPDATE).
Result<Statement> select_jobs_debounce_matches(Dialect d, std::string debounce_key, JobStatus status,
                                               std::optional<std::string> ns, int64_t limit = kDebounceMatchRows);

// The full row of a job: WHERE ("jobs"."id" = $1) LIMIT $2 (bound 1).
Result<Statement> select_jobs_rows_by_id(Dialect d, std::string id);
// The same read taking a share lock on the row (PostgreSQL " FOR SHARE"): it waits for a
// transaction that is changing or moving the row, and holds off such changes until this one ends.
Result<Statement> select_jobs_rows_by_id_for_share(Dialect d, std::string id);
// The full row of a job while it has `status`, in the namespace when given (no namespace test
// without one): WHERE (("jobs"."id" = $1) AND ("jobs"."status" = $2)) LIMIT $3.
Result<Statement> select_jobs_rows_by_id_status(Dialect d, std::string id, JobStatus status,
                                                std::optional<std::string> ns = std::nullopt);
// The batch selects of expiry, purge and revocation; PostgreSQL locks the rows FOR UPDATE SKIP
// LOCKED, so two sweeps never end the same job and a job a claimer holds is left to it.
// Full rows in `status` whose expires_at is set and strictly before `now`, at most `limit`.
Result<Statement> select_jobs_rows_by_status_expires_at_notnull_expires_at(Dialect d, JobStatus status, int64_t now,
                                                                           int64_t limit = kJobBatchRows);
// Summary rows in `status` of one queue / one task, at most `limit`, in no fixed order: a purge or
// revocation archives them without reading their payloads.
Result<Statement> select_jobs_summary_by_status_queue(Dialect d, JobStatus status, std::string queue,
                                                      int64_t limit = kJobBatchRows);
Result<Statement> select_jobs_summary_by_status_task_name(Dialect d, JobStatus status, std::string task_name,
                                                          int64_t limit = kJobBatchRows);
// Summary rows in one of `statuses` whose completed_at is set and strictly before `cutoff`: the
// finished jobs still in `jobs` that the bulk archive move takes.
Result<Statement> select_jobs_summary_by_statuses_completed_before(Dialect d, std::vector<JobStatus> statuses,
                                                                   int64_t cutoff);

// Narrow reads by id, LIMIT 1: the namespace; (cancel_requested, namespace); (status,
// retry_count, namespace). The last also in a locking form, PostgreSQL only (" FOR UPDATE").
Result<Statement> select_jobs_namespace_by_id(Dialect d, std::string id);
Result<Statement> select_jobs_cancel_requested_namespace_by_id(Dialect d, std::string id);
Result<Statement> select_jobs_status_retry_count_namespace_by_id(Dialect d, std::string id);
Result<Statement> select_jobs_status_retry_count_namespace_by_id_for_update(std::string id);

// SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = $2)).
Result<Statement> select_jobs_count_by_queue_status(Dialect d, std::string queue, JobStatus status);
// The ids that are live jobs in a status other than `status`:
// WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" != $2)).
Result<Statement> select_jobs_count_by_id_status(Dialect d, std::vector<std::string> ids, JobStatus status);
// Per (topic, subscription_name) of routed jobs in `status`: topic, subscription_name,
// min(created_at).
Result<Statement> select_jobs_min_created_at_by_subscription(Dialect d, JobStatus status);
// Per (topic, subscription_name, status) of routed jobs in one of `statuses`: the three columns
// and count(id).
Result<Statement> select_jobs_count_by_subscription_status(Dialect d, std::span<const JobStatus> statuses);

// Per-status statistics: (status, count) rows, or (queue, status, count) rows, over every job,
// one queue, one namespace, or both. A missing namespace counts every namespace.
Result<Statement> select_jobs_status_count_id_all_grouped(Dialect d);
Result<Statement> select_jobs_status_count_id_by_queue_grouped(Dialect d, std::string queue);
Result<Statement> select_jobs_status_count_id_by_namespace_grouped(Dialect d, std::string ns);
Result<Statement> select_jobs_status_count_id_by_queue_namespace_grouped(Dialect d, std::string queue,
                                                                         std::string ns);
Result<Statement> select_jobs_queue_status_count_id_all_grouped(Dialect d);
Result<Statement> select_jobs_queue_status_count_id_by_namespace_grouped(Dialect d, std::string ns);

// Running jobs past their timeout at `now` (started_at + timeout_ms < now): summary rows, in the
// namespace when given. A timeout_ms of 0 (or below) is no deadline: such a job never times out. SQLite reads them through the status index (INDEXED BY), so a backlog of
// pending jobs is never walked.
Result<Statement> select_jobs_running_timed_out(Dialect d, int64_t now, std::optional<std::string> ns);

// The offset page of live jobs: summary rows matching the filter, created_at DESC, LIMIT, OFFSET.
Result<Statement> select_jobs_page(Dialect d, const JobListFilter& filter, int64_t limit, int64_t offset);
// The keyset page of live jobs: summary rows matching the filter and coming after the cursor in
// the order created_at DESC, id DESC (ids bytewise on both dialects); at most `limit`.
Result<Statement> select_jobs_page_after(Dialect d, JobListFilter filter, std::optional<JobCursor> cursor,
                                         int64_t limit);

// Jobs among `ids` in `status`, in the namespace when given: summary rows (orphan scan) or full
// rows (dependents cascade).
Result<Statement> select_jobs_summary_by_ids_status(Dialect d, std::vector<std::string> ids, JobStatus status,
                                                    std::optional<std::string> ns);
Result<Statement> select_jobs_rows_by_ids_status(Dialect d, std::vector<std::string> ids, JobStatus status,
                                                 std::optional<std::string> ns);
// The batch completion's read: the same full rows ORDER BY "jobs"."id" ASC, FOR UPDATE on
// PostgreSQL (locked in id order, so two batches over the same jobs cannot deadlock).
Result<Statement> select_jobs_rows_by_ids_status_for_update(Dialect d, std::vector<std::string> ids, JobStatus status,
                                                            std::optional<std::string> ns);

// The live (pending or running) job holding a unique key, in the caller's namespace (IS NULL
// without one): full row, LIMIT 1.
Result<Statement> select_jobs_rows_by_unique_key_live(Dialect d, std::string unique_key,
                                                      std::optional<std::string> ns);

// COUNT(*) of jobs in `status`, in the caller's namespace (IS NULL without one).
Result<Statement> select_jobs_count_by_status_namespace(Dialect d, JobStatus status, std::optional<std::string> ns);
// COUNT(*) of jobs of a task in `status`, in the namespace when given (every namespace without).
Result<Statement> select_jobs_count_by_task_name_status(Dialect d, std::string task_name, JobStatus status,
                                                        std::optional<std::string> ns);

}  // namespace korvel::sql
