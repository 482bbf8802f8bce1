/*
 * Stores circuit breaker rows and drives their transitions. Each transition loads the task's row,
 * lets a function of the records namespace alter the loaded copy in memory, and saves that copy
 * whole only if the function reports a change. The SQL therefore holds no breaker rules, and a
 * transition that changes nothing costs one read and no write.
 */
#include "core/storage/sql_common/breakers.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/breaker.h"
#include "core/sql/statements/workers_control.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// Row mapper shared by the single and the full read, so both decode a row the same way.
Result<CircuitBreakerState> read_breaker(const sql::Row& row) { return sql::read_circuit_breaker(row); }

}  // namespace

Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const sql::SqlPool& pool, const std::string& task_name) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_one<CircuitBreakerState>(*conn, sql::select_circuit_breakers_rows_by_task_name(conn.dialect(), task_name),
                                        read_breaker);
}

Result<std::vector<CircuitBreakerState>> list_circuit_breakers(const sql::SqlPool& pool) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_all<CircuitBreakerState>(*conn, sql::select_circuit_breakers_rows_all(conn.dialect()), read_breaker);
}

Status save_circuit_breaker(const sql::SqlPool& pool, const CircuitBreakerState& state) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Both forms write every column, absent times as NULL.
  KORVEL_TRY(execute(*conn, conn->dialect() == sql::Dialect::Sqlite ? sql::replace_into_circuit_breakers(state)
                                                                    : sql::upsert_circuit_breakers(state)));
  return {};
}

Status breaker_register(const sql::SqlPool& pool, const std::string& task_name, const BreakerConfig& config) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, get_circuit_breaker(pool, task_name));
  // A save replaces the stored row whole, so without this check registering a task again would
  // reset its state and counters.
  if (stored) return {};
  return save_circuit_breaker(pool, records::breaker_new(task_name, config));
}

Result<bool> breaker_admit(const sql::SqlPool& pool, const std::string& task_name) {
  // Taken before the load, so waiting for a connection does not shift the time the decision is
  // made for.
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, get_circuit_breaker(pool, task_name));
  if (!stored) return true;
  const records::BreakerAdmission admission = records::breaker_admit(*stored, now);
  // The changed record is stored before the answer is given: if the save fails, the caller gets
  // the error and no admission.
  if (admission.changed) KORVEL_TRY(save_circuit_breaker(pool, *stored));
  return admission.admit;
}

Status breaker_record_failure(const sql::SqlPool& pool, const std::string& task_name) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, get_circuit_breaker(pool, task_name));
  // The order of the test matters: an absent breaker ends it before the dereference. The call then
  // alters the loaded copy in place, and its result says whether that copy needs saving.
  if (!stored || !records::breaker_record_failure(*stored, now)) return {};
  return save_circuit_breaker(pool, *stored);
}

Status breaker_record_success(const sql::SqlPool& pool, const std::string& task_name) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, get_circuit_breaker(pool, task_name));
  // Same pattern as for a failure: the save below is reached only with a breaker that exists and
  // was changed.
  if (!stored || !records::breaker_record_success(*stored, now)) return {};
  return save_circuit_breaker(pool, *stored);
}

}  // namespace korvel::sql_common
