// Per-task circuit breakers in `circuit_breakers`, one row per task name, stored and read whole,
// and the breaker transitions over them (load, decide with core/records/breaker.h, save).
//
// Breakers are keyed by task name alone: every queue and namespace of the database shares a task's
// breaker. A transition is a load followed by a save, each on its own connection, not one
// transaction: two processes deciding at once may each save their own decision, the later save
// standing.
//
// Failures: CoreError::pool (no connection) or CoreError::storage; a failed load writes nothing.
// A missing breaker is an answer (nothing, admitted, no change), never an error.
// Thread-safety: every operation checks out its own connection; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/circuit_breaker.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// The stored breaker of a task (its state integer kept as stored), or nothing.
Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const sql::SqlPool& pool, const std::string& task_name);

// Every stored breaker, in no fixed order.
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(const sql::SqlPool& pool);

// Inserts the record or replaces the stored one whole; absent times are stored as NULL.
Status save_circuit_breaker(const sql::SqlPool& pool, const CircuitBreakerState& state);

// Creates a Closed breaker with `config` unless one exists; an existing breaker, configuration
// included, stays as it is.
Status breaker_register(const sql::SqlPool& pool, const std::string& task_name, const BreakerConfig& config);

// Whether a job of the task may be dispatched now; a task without a breaker is admitted. Saves the
// record when the decision changed it (Open turning HalfOpen, a probe counted, a stale HalfOpen
// reopening).
Result<bool> breaker_admit(const sql::SqlPool& pool, const std::string& task_name);

// Records a failed execution of the task now; nothing for a task without a breaker.
Status breaker_record_failure(const sql::SqlPool& pool, const std::string& task_name);

// Records a completed execution of the task now; nothing for a task without a breaker, and no
// write when the decision changes nothing (a Closed breaker without failures).
Status breaker_record_success(const sql::SqlPool& pool, const std::string& task_name);

}  // namespace korvel::sql_common
