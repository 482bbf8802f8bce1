// The retention sweeps of one namespace: the batched purges a namespace's elected cleaner runs,
// deleting only rows of its namespace (none: the rows stored without one; job errors follow their
// job, and errors of a job stored nowhere go with the sweep without a namespace).
//
// Each sweep runs sql_common::purge_in_batches (at most 500 rows a batch, each batch one write
// transaction on its own connection, at most 200 batches a sweep). A failed batch rolls
// back alone and its error (CoreError::Pool or CoreError::Storage) is returned; earlier batches
// stay deleted. A row is due only when strictly older than its bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Archived jobs (with their dependency edges and replay history): with a cutoff, those without a
// result TTL of their own completed before it; then, always, those whose completed_at +
// result_ttl_ms lies before `now`. The rows deleted by both phases.
Result<int64_t> purge_completed_with_ttl_in(const sql::SqlPool& pool, const std::optional<std::string>& ns,
                                            std::optional<int64_t> cutoff, int64_t now);
// Dead letters, the same two phases over failed_at.
Result<int64_t> purge_dead_with_ttl_in(const sql::SqlPool& pool, const std::optional<std::string>& ns,
                                       std::optional<int64_t> cutoff, int64_t now);
// Job errors, task metrics and task log lines older than `cutoff`.
Result<int64_t> purge_job_errors_in(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t cutoff);
Result<int64_t> purge_metrics_in(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t cutoff);
Result<int64_t> purge_task_logs_in(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t cutoff);

}  // namespace korvel::sql_common
