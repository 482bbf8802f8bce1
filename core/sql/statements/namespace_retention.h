// The retention sweeps of one namespace: the ids of the rows a namespace's cleaner may delete,
// chosen in batches. A namespace binds "= $n"; none selects the rows stored without a namespace.
//
// Job errors carry no namespace of their own: they follow their job (live or archived), and the
// errors of a job stored in neither table belong to the sweep without a namespace.
//
// Every function renders for the given dialect; cutoffs, `now` and the LIMIT are bound as 64-bit
// integers. A row is due only when strictly older than its bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/builder/builder.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

// Archived jobs without a result TTL of their own that completed before `cutoff`.
Result<Statement> select_archived_jobs_ids_window_expired_in_namespace(Dialect d, int64_t cutoff,
                                                                       std::optional<std::string> ns, int64_t limit);
// Archived jobs whose completed_at + result_ttl_ms lies before `now`.
Result<Statement> select_archived_jobs_ids_result_ttl_expired_in_namespace(Dialect d, int64_t now,
                                                                           std::optional<std::string> ns,
                                                                           int64_t limit);
// Dead letters without a result TTL that failed before `cutoff`.
Result<Statement> select_dead_letter_ids_window_expired_in_namespace(Dialect d, int64_t cutoff,
                                                                     std::optional<std::string> ns, int64_t limit);
// Dead letters whose failed_at + result_ttl_ms lies before `now`.
Result<Statement> select_dead_letter_ids_result_ttl_expired_in_namespace(Dialect d, int64_t now,
                                                                         std::optional<std::string> ns, int64_t limit);
// Task log lines logged before `cutoff`.
Result<Statement> select_task_logs_ids_before_in_namespace(Dialect d, int64_t cutoff, std::optional<std::string> ns,
                                                           int64_t limit);
// Task metrics recorded before `cutoff`.
Result<Statement> select_task_metrics_ids_before_in_namespace(Dialect d, int64_t cutoff,
                                                              std::optional<std::string> ns, int64_t limit);
// Job errors that failed before `cutoff`, by their job's namespace.
Result<Statement> select_job_errors_ids_before_in_namespace(Dialect d, int64_t cutoff, std::optional<std::string> ns,
                                                            int64_t limit);

std::vector<StatementSample> namespace_retention_samples();

}  // namespace korvel::sql
