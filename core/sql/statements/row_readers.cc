// The readers of the statement families over `Row`, the row of either SQL library.
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/job_row.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/sql/statements/periodic_settings.h"
#include "core/sql/statements/workers_control.h"
#include "core/sql/statements/row_read.h"

namespace korvel::sql {

// The generic lambda is compiled for both SqliteRow and PgRow, and overload resolution picks the
// reader for each. Neither type converts to Row, so the call cannot come back here; a backend
// without a reader fails to compile.
Result<Job> read_archived_job(const Row& row) {
  return row.visit([](const auto& r) { return read_archived_job(r); });
}

Result<Job> read_archived_job_summary(const Row& row) {
  return row.visit([](const auto& r) { return read_archived_job_summary(r); });
}

Result<DeadJobSummary> read_dead_job_summary(const Row& row) {
  return row.visit([](const auto& r) { return read_dead_job_summary(r); });
}

Result<DeadJobEntry> read_dead_letter_retry_row(const Row& row) {
  return row.visit([](const auto& r) { return read_dead_letter_retry_row(r); });
}

Result<JobError> read_job_error(const Row& row) {
  return row.visit([](const auto& r) { return read_job_error(r); });
}

// Capturing `list` by reference is fine because visit runs the lambda before this function
// returns.
Result<Job> job_from_row(const Row& row, JobRowList list) {
  return row.visit([&](const auto& r) { return job_from_row(r, list); });
}

// This family reads native handles, so the pack holds one argument for SQLite (the stepped
// statement) and two for PostgreSQL (the result and the row index).
Result<LogEntry> read_log_entry(const Row& row) {
  return row.visit_native([](const auto&... native) { return read_log_entry(native...); });
}

Result<MetricEntry> read_metric_entry(const Row& row) {
  return row.visit_native([](const auto&... native) { return read_metric_entry(native...); });
}

Result<ReplayHistoryEntry> read_replay_history_entry(const Row& row) {
  return row.visit_native([](const auto&... native) { return read_replay_history_entry(native...); });
}

Result<AuditRecord> read_audit_record(const Row& row) {
  return row.visit_native([](const auto&... native) { return read_audit_record(native...); });
}

// Both expansions must return the same type, since visit_native deduces one return type from its
// two branches. Row's constructor from a statement is explicit, which keeps the one-argument call
// from choosing this overload again.
Result<PeriodicEntry> read_periodic_entry(const Row& row) {
  return row.visit_native([](const auto&... native) { return read_periodic_entry(native...); });
}

Result<WorkerRow> read_worker_row(const Row& row) {
  return row.visit_native([](const auto&... native) { return read_worker_row(native...); });
}

Result<CircuitBreakerState> read_circuit_breaker(const Row& row) {
  return row.visit_native([](const auto&... native) { return read_circuit_breaker(native...); });
}

}  // namespace korvel::sql
