// Statements over the after-the-fact tables `task_logs`, `task_metrics`, `replay_history` and
// `audit_log`: their single-row inserts, the id-list deletes of the purges, the reads, and the
// readers that turn their rows into `LogEntry`, `MetricEntry`, `ReplayHistoryEntry` and
// `AuditRecord`.
//
// Rows of these tables are written once and deleted later; nothing updates them. Every insert
// writes the id its record carries. Id lists are bounded by the callers (at most `kPurgeBatch`
// ids per purge batch, `kIdChunk` per chunk of the follow-up deletes of purged jobs).
//
// Namespace filters here are optional: without a namespace a read sees the rows of every
// namespace. The audit prune always binds one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/audit.h"
#include "core/records/metric.h"
#include "core/records/replay_history.h"
#include "core/records/task_log.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

class Row;

class SqliteStatement;
class PgResult;

namespace schema::task_logs {
inline constexpr Table table{"task_logs"};
inline constexpr Column id{table, "id"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column level{table, "level"};
inline constexpr Column message{table, "message"};
inline constexpr Column extra{table, "extra"};
inline constexpr Column logged_at{table, "logged_at"};
inline constexpr Column ns{table, "namespace"};
}  // namespace schema::task_logs

namespace schema::task_metrics {
inline constexpr Table table{"task_metrics"};
inline constexpr Column id{table, "id"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column wall_time_ns{table, "wall_time_ns"};
inline constexpr Column memory_bytes{table, "memory_bytes"};
inline constexpr Column succeeded{table, "succeeded"};
inline constexpr Column recorded_at{table, "recorded_at"};
inline constexpr Column ns{table, "namespace"};
}  // namespace schema::task_metrics

namespace schema::replay_history {
inline constexpr Table table{"replay_history"};
inline constexpr Column id{table, "id"};
inline constexpr Column original_job_id{table, "original_job_id"};
inline constexpr Column replay_job_id{table, "replay_job_id"};
inline constexpr Column replayed_at{table, "replayed_at"};
inline constexpr Column original_result{table, "original_result"};
inline constexpr Column replay_result{table, "replay_result"};
inline constexpr Column original_error{table, "original_error"};
inline constexpr Column replay_error{table, "replay_error"};
}  // namespace schema::replay_history

namespace schema::audit_log {
inline constexpr Table table{"audit_log"};
inline constexpr Column id{table, "id"};
inline constexpr Column ns{table, "namespace"};
inline constexpr Column at_ms{table, "at_ms"};
inline constexpr Column token_id{table, "token_id"};
inline constexpr Column principal{table, "principal"};
inline constexpr Column operation{table, "operation"};
inline constexpr Column target_kind{table, "target_kind"};
inline constexpr Column target{table, "target"};
inline constexpr Column outcome{table, "outcome"};
inline constexpr Column principal_kind{table, "principal_kind"};
inline constexpr Column access{table, "access"};
}  // namespace schema::audit_log

// Whole-row select lists (qualified), in record field order. The audit list is the table's column
// order (principal_kind and access last), not the key order of `AuditRecord`.
const std::vector<Expr>& task_logs_columns();
const std::vector<Expr>& task_metrics_columns();
const std::vector<Expr>& replay_history_columns();
const std::vector<Expr>& audit_log_columns();

// ---- inserts --------------------------------------------------------------------------------
// Absent optional values are DEFAULT on PostgreSQL and left out on SQLite.

// INSERT INTO "task_logs" (id, job_id, task_name, level, message, extra, logged_at, namespace).
Result<Statement> insert_into_task_logs(Dialect d, const LogEntry& entry);
// INSERT INTO "task_metrics" (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded,
// recorded_at, namespace).
Result<Statement> insert_into_task_metrics(Dialect d, const MetricEntry& entry);
// The same rows for several entries: PostgreSQL one multi-row INSERT per chunk under the bind
// limit, SQLite one INSERT per entry.
Result<std::vector<Statement>> insert_into_task_metrics_batch(Dialect d, std::span<const MetricEntry> entries);
// INSERT INTO "replay_history" (id, original_job_id, replay_job_id, replayed_at, original_result,
// replay_result, original_error, replay_error).
Result<Statement> insert_into_replay_history(Dialect d, const ReplayHistoryEntry& entry);
// INSERT INTO "audit_log" (id, namespace, at_ms, token_id, principal, operation, target_kind,
// target, outcome, principal_kind, access) VALUES (...) ON CONFLICT DO NOTHING: appending a record
// whose id is stored already changes nothing.
Result<Statement> upsert_audit_log(Dialect d, const AuditRecord& record);

// ---- deletes --------------------------------------------------------------------------------
// DELETE FROM t WHERE ("t"."c" = ANY($1)); SQLite one "?" per id, (1=0) for an empty list.

Result<Statement> delete_from_task_logs_by_id(Dialect d, std::vector<std::string> ids);
Result<Statement> delete_from_task_logs_by_job_id(Dialect d, std::vector<std::string> job_ids);
Result<Statement> delete_from_task_metrics_by_id(Dialect d, std::vector<std::string> ids);
Result<Statement> delete_from_task_metrics_by_job_id(Dialect d, std::vector<std::string> job_ids);
Result<Statement> delete_from_replay_history_by_original_job_id(Dialect d, std::vector<std::string> job_ids);
Result<Statement> delete_from_audit_log_by_id(Dialect d, std::vector<std::string> ids);

// ---- reads ----------------------------------------------------------------------------------

// Metrics recorded at or after `since`, of one task and one namespace when given, newest first.
Result<Statement> select_task_metrics_since(Dialect d, int64_t since, std::optional<std::string> task_name,
                                            std::optional<std::string> ns);
// Retention: ids recorded before `cutoff`, at most `limit`; and their count.
Result<Statement> select_task_metrics_ids_by_recorded_at(Dialect d, int64_t cutoff, int64_t limit);
Result<Statement> select_task_metrics_count_by_recorded_at(Dialect d, int64_t cutoff);

// Every replay of one job, newest first.
Result<Statement> select_replay_history_rows_by_original_job_id_order_replayed_at_desc(Dialect d,
                                                                                       std::string original_job_id);

// Every log line of one job (and namespace when given), oldest first.
Result<Statement> select_task_logs_by_job(Dialect d, std::string job_id, std::optional<std::string> ns);
// Log lines at or after `since`, filtered by task, level and namespace when given, newest first,
// at most `limit`.
Result<Statement> select_task_logs_filtered(Dialect d, int64_t since, std::optional<std::string> task_name,
                                            std::optional<std::string> level, std::optional<std::string> ns,
                                            int64_t limit);
// Retention: ids logged before `cutoff`, at most `limit`; and their count.
Result<Statement> select_task_logs_ids_by_logged_at(Dialect d, int64_t cutoff, int64_t limit);
Result<Statement> select_task_logs_count_by_logged_at(Dialect d, int64_t cutoff);

// The audit prune batch: ids of the namespace's rows before `cutoff`, of one access kind when
// given, at most `limit`.
Result<Statement> select_audit_log_ids_before(Dialect d, std::string ns, int64_t cutoff,
                                              std::optional<std::string> access, int64_t limit);

// ---- row readers ----------------------------------------------------------------------------
// Each reads one row of the matching whole-row list above.

Result<LogEntry> read_log_entry(const SqliteStatement& row);
Result<LogEntry> read_log_entry(const Row& row);
Result<LogEntry> read_log_entry(const PgResult& rows, int row);
Result<MetricEntry> read_metric_entry(const SqliteStatement& row);
Result<MetricEntry> read_metric_entry(const Row& row);
Result<MetricEntry> read_metric_entry(const PgResult& rows, int row);
Result<ReplayHistoryEntry> read_replay_history_entry(const SqliteStatement& row);
Result<ReplayHistoryEntry> read_replay_history_entry(const Row& row);
Result<ReplayHistoryEntry> read_replay_history_entry(const PgResult& rows, int row);
Result<AuditRecord> read_audit_record(const SqliteStatement& row);
Result<AuditRecord> read_audit_record(const Row& row);
Result<AuditRecord> read_audit_record(const PgResult& rows, int row);

std::vector<StatementSample> logs_metrics_audit_samples();

}  // namespace korvel::sql
