// Paused queues in `queue_state`: a queue is paused while its row exists with paused set; resuming
// deletes the row, so the pause time is forgotten.
//
// Namespace scope: with a namespace the operations see only that namespace's rows, without one only
// the rows stored without a namespace, so pausing "q" in one namespace never pauses "q" in another.
//
// Failures: CoreError::pool (no connection) or CoreError::storage (the pause transaction rolls
// back). Thread-safety: every operation checks out its own connection; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Marks the queue paused with paused_at = now (again for a queue already paused), in one
// "BEGIN IMMEDIATE" transaction.
Status pause_queue(const sql::SqlPool& pool, const std::string& queue, const std::optional<std::string>& ns);

// Deletes the queue's row; resuming a queue that is not paused is not an error.
Status resume_queue(const sql::SqlPool& pool, const std::string& queue, const std::optional<std::string>& ns);

// The names of the namespace's paused queues, in no fixed order.
Result<std::vector<std::string>> list_paused_queues(const sql::SqlPool& pool, const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
