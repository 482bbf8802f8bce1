// Statements over `dead_letter`, `job_errors` and `job_dependencies`: the three history inserts,
// the deletes of retried, deleted and purged rows, the dead-letter and error reads, and the readers
// that turn their rows into records.
//
// Every function renders for the given dialect and returns the text with its bound values; the
// storage operations run them. Times and LIMIT / OFFSET counts are bound as 64-bit integers.
// Statements taking an id list bind it as one array on PostgreSQL and one "?" per id on SQLite
// ("(1=0)" for none); callers pass at most `kIdChunk` ids (500 for a purge batch of the one-list
// statements) per statement.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/bytes.h"
#include "core/records/cursor.h"
#include "core/records/dead_letter.h"
#include "core/records/dead_letter_summary.h"
#include "core/records/job_error.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

class Row;

class SqliteRow;
class PgRow;

namespace schema::dead_letter {
inline constexpr Table table{"dead_letter"};
inline constexpr Column id{table, "id"};
inline constexpr Column original_job_id{table, "original_job_id"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column payload{table, "payload"};
inline constexpr Column error{table, "error"};
inline constexpr Column retry_count{table, "retry_count"};
inline constexpr Column failed_at{table, "failed_at"};
inline constexpr Column metadata{table, "metadata"};
inline constexpr Column notes{table, "notes"};
inline constexpr Column priority{table, "priority"};
inline constexpr Column max_retries{table, "max_retries"};
inline constexpr Column timeout_ms{table, "timeout_ms"};
inline constexpr Column result_ttl_ms{table, "result_ttl_ms"};
inline constexpr Column ns{table, "namespace"};
inline constexpr Column dlq_retry_count{table, "dlq_retry_count"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column shed{table, "shed"};
inline constexpr Column origin_job_id{table, "origin_job_id"};
inline constexpr Column job_metadata{table, "job_metadata"};
inline constexpr Column enqueued_by{table, "enqueued_by"};
}  // namespace schema::dead_letter

namespace schema::job_errors {
inline constexpr Table table{"job_errors"};
inline constexpr Column id{table, "id"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column attempt{table, "attempt"};
inline constexpr Column error{table, "error"};
inline constexpr Column failed_at{table, "failed_at"};
}  // namespace schema::job_errors

namespace schema::job_dependencies {
inline constexpr Table table{"job_dependencies"};
inline constexpr Column id{table, "id"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column depends_on_job_id{table, "depends_on_job_id"};
}  // namespace schema::job_dependencies

// Select lists (qualified columns). The dead-letter summary, 16 columns: id, original_job_id,
// queue, task_name, error, retry_count, failed_at, metadata, notes, priority, max_retries,
// timeout_ms, result_ttl_ms, namespace, dlq_retry_count, origin_job_id. The retry list, 19
// columns: the summary's with payload after task_name, then job_metadata and enqueued_by. The
// job_errors list: id, job_id, attempt, error, failed_at.
const std::vector<Expr>& dead_letter_summary_columns();
const std::vector<Expr>& dead_letter_retry_columns();
const std::vector<Expr>& job_error_columns();

// --- Writes -------------------------------------------------------------------------------------

// INSERT INTO "job_errors" ("id", "job_id", "attempt", "error", "failed_at") VALUES ($1, ..., $5).
Result<Statement> insert_into_job_errors(Dialect d, const JobError& row);

// One dead-letter row: the entry and the routing pair read from the job's notes (both columns or
// neither).
struct DeadLetterInsertRow {
  const DeadJobEntry* entry;
  std::optional<JobRouting> routing;
};

// INSERT INTO "dead_letter" (22 columns) VALUES (...): absent optional values (error, metadata,
// notes, result_ttl_ms, namespace, topic, subscription_name, origin_job_id, job_metadata,
// enqueued_by) are DEFAULT on PostgreSQL and left out on SQLite. An empty error text is a value.
Result<Statement> insert_into_dead_letter(Dialect d, const DeadLetterInsertRow& row);

// INSERT INTO "job_dependencies" ("id", "job_id", "depends_on_job_id") VALUES ($1, $2, $3).
Result<Statement> insert_into_job_dependencies(Dialect d, std::string id, std::string job_id,
                                               std::string depends_on_job_id);
// The same rows for a batch, bound as insert_into_jobs_batch binds its rows: chunked multi-row
// statements on PostgreSQL, one statement per row on SQLite; run them in order in one transaction.
struct JobDependencyRow {
  std::string id;
  std::string job_id;
  std::string depends_on_job_id;
};
Result<std::vector<Statement>> insert_into_job_dependencies_batch(Dialect d, std::vector<JobDependencyRow> rows);

// DELETE FROM "job_errors" WHERE ("job_errors"."id" = ANY($1)): one retention purge batch.
Result<Statement> delete_from_job_errors_by_id(Dialect d, std::vector<std::string> ids);
// DELETE FROM "job_errors" WHERE ("job_errors"."job_id" = ANY($1)): the errors of purged jobs.
Result<Statement> delete_from_job_errors_by_job_id(Dialect d, std::vector<std::string> job_ids);
// DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = ANY($1)): one purge or trim batch.
Result<Statement> delete_from_dead_letter_by_ids(Dialect d, std::vector<std::string> ids);
// DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = $1): the dead letter just re-enqueued.
Result<Statement> delete_from_dead_letter_by_id(Dialect d, std::string id);

// What `delete_from_dead_letter_by_filter` matches on: one dead letter by id, or every dead letter
// of a task.
enum class DeadLetterKey : uint8_t { Id, TaskName };

// DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = $1) (or "task_name"), and with a namespace
// (("dead_letter"."id" = $1) AND ("dead_letter"."namespace" = $2)). Without a namespace no
// namespace test is written: the key matches in every namespace. The key is always given, so the
// statement never covers the whole table.
Result<Statement> delete_from_dead_letter_by_filter(Dialect d, DeadLetterKey key, std::string value,
                                                    std::optional<std::string> ns);

// DELETE FROM "job_dependencies" WHERE (("job_dependencies"."job_id" = ANY($1)) OR
// ("job_dependencies"."depends_on_job_id" = ANY($2))), the list bound to both: every edge that
// touches a purged job. SQLite writes the list's markers twice, so callers pass at most
// `kIdChunk` ids.
Result<Statement> delete_from_job_dependencies_by_job_id_depends_on_job_id(Dialect d,
                                                                          std::vector<std::string> job_ids);

// --- Dead-letter reads ----------------------------------------------------------------------------
// Listings return summary rows. An optional namespace filters when given and leaves every
// namespace visible when absent; a namespace scope tests IS NULL when absent.

// `RiDevuz.dead_letters`: failed_at DESC, LIMIT and OFFSET bound as given.
Result<Statement> select_dead_letter_page(Dialect d, std::optional<std::string> ns, int64_t limit, int64_t offset);
// `RiDevuz.dead_letters_by_task`: the task's dead letters, failed_at DESC; a negative offset is
// bound as 0. (A limit below 1 is the operation's to answer without a statement.)
Result<Statement> select_dead_letter_page_by_task(Dialect d, std::string task_name, std::optional<std::string> ns,
                                                  int64_t limit, int64_t offset);

// The optional filters of the keyset listing, added after the cursor in this order.
struct DeadLetterPageFilter {
  std::optional<std::string> ns;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
};
// `RiDevuz.dead_letters_after`: rows after the cursor (failed_at, id) in the order failed_at DESC,
// id DESC (ids bytewise on both dialects), then the filters; at most `limit`.
Result<Statement> select_dead_letter_page_after(Dialect d, std::optional<records::KeysetCursor> cursor,
                                                DeadLetterPageFilter filter, int64_t limit);

// Dead letters due for an automatic retry, oldest first: failed at or before `cutoff`,
// dlq_retry_count below `max_retries`, queue among `queues` (none: no row), not shed, in the
// namespace scope; at most `limit`.
Result<Statement> select_dead_letter_due_for_retry(Dialect d, int64_t cutoff, int32_t max_retries,
                                                   std::vector<std::string> queues, std::optional<std::string> ns,
                                                   int64_t limit);

// The namespace trim (scoped): the row count, and the ids of the oldest rows (failed_at ASC, id ASC).
Result<Statement> select_dead_letter_count_in_namespace(Dialect d, std::optional<std::string> ns);
Result<Statement> select_dead_letter_ids_oldest_in_namespace(Dialect d, std::optional<std::string> ns,
                                                             int64_t limit);
// `RiDevuz.purge_dead`: ids of dead letters that failed before `cutoff`, in the namespace when given.
Result<Statement> select_dead_letter_ids_failed_before(Dialect d, int64_t cutoff, std::optional<std::string> ns,
                                                       int64_t limit);
// The retry read: the retry row of one dead letter, ... LIMIT $2 bound to 1.
Result<Statement> select_dead_letter_rows_by_id(Dialect d, std::string id);
// The shed flag of one dead letter, which the retry list does not read: SELECT
// "dead_letter"."shed" FROM "dead_letter" WHERE ("dead_letter"."id" = $1) LIMIT $2, bound to 1.
Result<Statement> select_dead_letter_shed_by_id(Dialect d, std::string id);

// Retention: rows without a TTL of their own that failed before `cutoff`; rows whose failed_at +
// result_ttl_ms lies before `now`. Id batches and COUNT(*) for the dry run.
Result<Statement> select_dead_letter_ids_by_result_ttl_ms_null_failed_at(Dialect d, int64_t cutoff, int64_t limit);
Result<Statement> select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(Dialect d, int64_t now,
                                                                                         int64_t limit);
Result<Statement> select_dead_letter_count_by_result_ttl_ms_null_failed_at(Dialect d, int64_t cutoff);
Result<Statement> select_dead_letter_count_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(Dialect d, int64_t now);

// Topic backlog: (topic, subscription_name, count) per subscription that has dead letters, over
// every namespace.
Result<Statement> select_dead_letter_topic_subscription_name_count_id_by_subscription_name_notnull_grouped(Dialect d);

// --- Dependency reads ------------------------------------------------------------------------------

// The jobs a job depends on: SELECT "job_dependencies"."depends_on_job_id" FROM "job_dependencies"
// WHERE ("job_dependencies"."job_id" = $1).
Result<Statement> select_job_dependencies_depends_on_job_id_by_job_id(Dialect d, std::string job_id);
// The jobs that depend on a job: SELECT "job_dependencies"."job_id" FROM "job_dependencies"
// WHERE ("job_dependencies"."depends_on_job_id" = $1).
Result<Statement> select_job_dependencies_job_id_by_depends_on_job_id(Dialect d, std::string depends_on_job_id);
// Whether any job depends on one of the given jobs: SELECT "job_dependencies"."id" FROM
// "job_dependencies" WHERE ("job_dependencies"."depends_on_job_id" = ANY($1)) LIMIT $2 (bound 1).
// Callers pass at most `kIdChunk` ids.
Result<Statement> select_job_dependencies_id_by_depends_on_job_id_any(Dialect d, std::vector<std::string> ids);

// --- Job-error reads -------------------------------------------------------------------------------

// A job's whole error history, first attempt first.
Result<Statement> select_job_errors_rows_by_job_id_order_attempt_asc(Dialect d, std::string job_id);
// Retention: ids of errors recorded before `cutoff`, at most `limit`; and their count.
Result<Statement> select_job_errors_ids_by_failed_at(Dialect d, int64_t cutoff, int64_t limit);
Result<Statement> select_job_errors_count_by_failed_at(Dialect d, int64_t cutoff);

// --- Row readers ---------------------------------------------------------------------------------
// Rows are read by position in select-list order. NULL in a required column, or a value that does
// not decode, fails with a storage error.

// The retry row of a dead letter is read into a whole `DeadJobEntry` (the 19 columns of the retry
// list); the list does not read the shed flag, which stays false
// (`select_dead_letter_shed_by_id` reads it).

// A summary row; payload stays empty.
Result<DeadJobSummary> read_dead_job_summary(const SqliteRow& row);
Result<DeadJobSummary> read_dead_job_summary(const Row& row);
Result<DeadJobSummary> read_dead_job_summary(const PgRow& row);
Result<DeadJobEntry> read_dead_letter_retry_row(const SqliteRow& row);
Result<DeadJobEntry> read_dead_letter_retry_row(const Row& row);
Result<DeadJobEntry> read_dead_letter_retry_row(const PgRow& row);
Result<JobError> read_job_error(const SqliteRow& row);
Result<JobError> read_job_error(const Row& row);
Result<JobError> read_job_error(const PgRow& row);

// Every statement above with representative values, for the test that prepares them on real
// databases.
std::vector<StatementSample> dead_letters_history_samples();

}  // namespace korvel::sql
