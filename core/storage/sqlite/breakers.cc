/*
 * Persists one circuit breaker state per task and applies the transitions that the records
 * functions decide. Admission and both outcome calls follow the same path: read the clock, load
 * the stored state, let the records function change that copy in memory, and write it back only if
 * it reports a change. A task without a stored row has no breaker, so it is admitted and its
 * outcomes are ignored.
 */
#include "core/storage/sqlite/breakers.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/breaker.h"
#include "core/sql/statements/workers_control.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kLite = sql::Dialect::Sqlite;

Result<CircuitBreakerState> read_breaker(const sql::SqliteStatement& row) { return sql::read_circuit_breaker(row); }

}  // namespace

Result<std::optional<CircuitBreakerState>> get_circuit_breaker(sql::SqlitePool& pool, const std::string& task_name) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return query_one<CircuitBreakerState>(*conn, sql::select_circuit_breakers_rows_by_task_name(kLite, task_name),
                                        read_breaker);
}

Result<std::vector<CircuitBreakerState>> list_circuit_breakers(sql::SqlitePool& pool) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return query_all<CircuitBreakerState>(*conn, sql::select_circuit_breakers_rows_all(kLite), read_breaker);
}

Status save_circuit_breaker(sql::SqlitePool& pool, const CircuitBreakerState& state) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  KORVEL_TRY(execute(*conn, sql::replace_into_circuit_breakers(state)));
  return {};
}

// A task that already has a row keeps its stored state untouched, and the config passed here is
// then not used. Registering again therefore does not reset an existing breaker.
Status breaker_register(sql::SqlitePool& pool, const std::string& task_name, const BreakerConfig& config) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, get_circuit_breaker(pool, task_name));
  if (stored) return {};
  return save_circuit_breaker(pool, records::breaker_new(task_name, config));
}

Result<bool> breaker_admit(sql::SqlitePool& pool, const std::string& task_name) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, get_circuit_breaker(pool, task_name));
  if (!stored) return true;
  const records::BreakerAdmission admission = records::breaker_admit(*stored, now);
  // Admission can itself change the state, so the change is stored before the answer is given. If
  // the save fails, the caller gets the error and no admission.
  if (admission.changed) KORVEL_TRY(save_circuit_breaker(pool, *stored));
  return admission.admit;
}

Status breaker_record_failure(sql::SqlitePool& pool, const std::string& task_name) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, get_circuit_breaker(pool, task_name));
  // The test for a stored row must come first, because the records call dereferences it. That call
  // updates the loaded copy and returns whether there is anything to save.
  if (!stored || !records::breaker_record_failure(*stored, now)) return {};
  return save_circuit_breaker(pool, *stored);
}

Status breaker_record_success(sql::SqlitePool& pool, const std::string& task_name) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, get_circuit_breaker(pool, task_name));
  if (!stored || !records::breaker_record_success(*stored, now)) return {};
  return save_circuit_breaker(pool, *stored);
}

}  // namespace korvel::sqlite
