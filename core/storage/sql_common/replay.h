// Replay history on an SQLite database: one `replay_history` row per replay of a job, appended
// when a job is re-enqueued with its original payload. Rows are never updated; they leave with
// the archived job they belong to.
//
// Failures: CoreError::pool (no connection), CoreError::storage (the statement).
// Thread-safety: every operation checks out its own connection; call from any thread or process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/replay_history.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Appends one replay row under a fresh time-ordered id, replayed now; absent values are stored
// as NULL.
Status record_replay(const sql::SqlPool& pool, const std::string& original_job_id, const std::string& replay_job_id,
                     const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                     const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error);

// Every replay of the job, newest first (replays of the same millisecond in no particular
// order); empty for a job never replayed. Not scoped by namespace.
Result<std::vector<ReplayHistoryEntry>> get_replay_history(const sql::SqlPool& pool, const std::string& original_job_id);

}  // namespace korvel::sql_common
