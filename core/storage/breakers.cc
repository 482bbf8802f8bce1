// The circuit breaker transitions of the storage facade: load through the open backend, decide in
// memory, save through the same backend when the decision changed the record.
#include "core/clock/clock.h"
#include "core/records/breaker.h"
#include "core/storage/control.h"
#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/control.h"
#include "core/storage/sql_common/breakers.h"

namespace korvel::storage {
namespace {

// Loads the task's breaker (absent when it has none), hands it to `decide`, and saves it whole
// when `decide` returns true. A failed load writes nothing.
template <class Decide>
Status transition(const Storage& storage, const std::string& task_name, Decide&& decide) {
  return dispatch(storage, [&](const sql::SqlPool& p) -> Status {
    KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, sql_common::get_circuit_breaker(p, task_name));
    if (!decide(stored)) return {};
    return sql_common::save_circuit_breaker(p, *stored);
  }, [&](const RedisBackend& b) -> Status {
    KORVEL_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> stored, redis_backend::get_circuit_breaker(b, task_name));
    if (!decide(stored)) return {};
    return redis_backend::save_circuit_breaker(b, *stored);
  });
}

}  // namespace

Status breaker_register(const Storage& storage, const std::string& task_name, const BreakerConfig& config) {
  return transition(storage, task_name, [&](std::optional<CircuitBreakerState>& stored) {
    if (stored) return false;
    stored = records::breaker_new(task_name, config);
    return true;
  });
}

Result<bool> breaker_admit(const Storage& storage, const std::string& task_name) {
  bool admit = true;
  KORVEL_TRY(transition(storage, task_name, [&](std::optional<CircuitBreakerState>& stored) {
    if (!stored) return false;
    const records::BreakerAdmission admission = records::breaker_admit(*stored, clock::now_ms());
    admit = admission.admit;
    return admission.changed;
  }));
  return admit;
}

Status breaker_record_failure(const Storage& storage, const std::string& task_name) {
  return transition(storage, task_name, [](std::optional<CircuitBreakerState>& stored) {
    return stored && records::breaker_record_failure(*stored, clock::now_ms());
  });
}

Status breaker_record_success(const Storage& storage, const std::string& task_name) {
  return breaker_record_successes(storage, task_name, 1);
}

Status breaker_record_successes(const Storage& storage, const std::string& task_name, uint64_t count) {
  return transition(storage, task_name, [count](std::optional<CircuitBreakerState>& stored) {
    if (!stored) return false;
    bool changed = false;
    for (uint64_t i = 0; i < count; ++i) changed = records::breaker_record_success(*stored, clock::now_ms()) || changed;
    return changed;
  });
}

}  // namespace korvel::storage
