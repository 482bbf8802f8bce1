// The plain dispatchers of settings, locks, rate limits, paused queues, the worker registry and
// periodic tasks.
#include "core/storage/control.h"

#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/control.h"
#include "core/storage/redis_backend/locks.h"
#include "core/storage/redis_backend/periodic.h"
#include "core/storage/redis_backend/workers.h"
#include "core/storage/sql_common/breakers.h"
#include "core/storage/sql_common/locks.h"
#include "core/storage/sql_common/periodic.h"
#include "core/storage/sql_common/queue_state.h"
#include "core/storage/sql_common/rate_limits.h"
#include "core/storage/sql_common/settings.h"
#include "core/storage/sql_common/workers.h"

namespace korvel::storage {

// ---- Settings -----------------------------------------------------------------------------------

Result<std::optional<std::string>> get_setting(const Storage& storage, const std::string& key) {
  // Both lambdas capture the arguments by reference, here and in the dispatchers below, so the
  // chosen one must run before this function returns. Keep one out of any deferred or queued work
  // unless its captures become copies.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_setting(p, key); },
                  [&](const RedisBackend& b) { return redis_backend::get_setting(b, key); });
}

// No expected value is passed, so a change made since the caller last read the key goes unnoticed;
// set_setting_if is the call for that case. set_contract_floor ends here too, after its own checks
// on the level.
Status set_setting(const Storage& storage, const std::string& key, const std::string& value) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::set_setting(p, key, value); },
                  [&](const RedisBackend& b) { return redis_backend::set_setting(b, key, value); });
}

// The map has no order, so a caller that displays the settings or compares them as text has to
// sort the keys itself.
Result<std::unordered_map<std::string, std::string>> list_settings(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_settings(p); },
                  [&](const RedisBackend& b) { return redis_backend::list_settings(b); });
}

Result<bool> delete_setting(const Storage& storage, const std::string& key) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::delete_setting(p, key); },
                  [&](const RedisBackend& b) { return redis_backend::delete_setting(b, key); });
}

Result<bool> set_setting_if(const Storage& storage, const std::string& key, const std::optional<std::string>& expected,
                            const std::string& value) {
  // Two callers that both read "1" and both pass it as expected show the use: the first writes "2"
  // and gets true, the second no longer matches and gets false with nothing written. The loser
  // should read the key again before it retries.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::set_setting_if(p, key, expected, value); },
                  [&](const RedisBackend& b) { return redis_backend::set_setting_if(b, key, expected, value); });
}

// ---- Distributed locks --------------------------------------------------------------------------

Result<bool> acquire_lock(const Storage& storage, const std::string& name, const std::string& owner, int64_t ttl_ms) {
  // No time is passed, so the expiry is counted from the backend's own reading of now. A lock
  // taken at 1000 with a ttl_ms of 30000 is held up to 30999 and can be taken by another owner
  // from 31000. False is also what an owner gets for a lock it still holds.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::acquire_lock(p, name, owner, ttl_ms); },
                  [&](const RedisBackend& b) { return redis_backend::acquire_lock(b, name, owner, ttl_ms); });
}

Result<bool> extend_lock(const Storage& storage, const std::string& name, const std::string& owner, int64_t ttl_ms) {
  // The new expiry replaces the old one and is not added to it: with 10 seconds left and a ttl_ms
  // of 30000 the lock has 30 seconds to run, not 40.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::extend_lock(p, name, owner, ttl_ms); },
                  [&](const RedisBackend& b) { return redis_backend::extend_lock(b, name, owner, ttl_ms); });
}

Result<bool> release_lock(const Storage& storage, const std::string& name, const std::string& owner) {
  // The owner goes along because a holder may be late: if its lock expired and someone else took
  // it, the release must answer false and leave the new holder's lock alone.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::release_lock(p, name, owner); },
                  [&](const RedisBackend& b) { return redis_backend::release_lock(b, name, owner); });
}

Result<std::optional<LockInfo>> get_lock_info(const Storage& storage, const std::string& name) {
  // A lock found here may already have run out, so compare its expires_at with the clock before
  // treating it as held.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_lock_info(p, name); },
                  [&](const RedisBackend& b) { return redis_backend::get_lock_info(b, name); });
}

// ---- Rate limits --------------------------------------------------------------------------------

Result<bool> acquire_rate_limit(const Storage& storage, const std::string& key, uint32_t count, double max_tokens,
                                double refill_rate) {
  // The bucket's limits travel with the call. With max_tokens 10 and refill_rate 2, a first call
  // for 4 leaves 6; a call for 8 right after takes nothing and answers false; one second later 8
  // tokens are there and the same call succeeds.
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::acquire_rate_limit(p, key, count, max_tokens, refill_rate);
  }, [&](const RedisBackend& b) { return redis_backend::acquire_rate_limit(b, key, count, max_tokens, refill_rate); });
}

// ---- Circuit breaker records --------------------------------------------------------------------

Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const Storage& storage, const std::string& task_name) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_circuit_breaker(p, task_name); },
                  [&](const RedisBackend& b) { return redis_backend::get_circuit_breaker(b, task_name); });
}

Status save_circuit_breaker(const Storage& storage, const CircuitBreakerState& state) {
  // This makes no decision, unlike the breaker transitions, and writes through the same backend
  // save they use. A state loaded a while ago therefore replaces what a transition has stored
  // since.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::save_circuit_breaker(p, state); },
                  [&](const RedisBackend& b) { return redis_backend::save_circuit_breaker(b, state); });
}

Result<std::vector<CircuitBreakerState>> list_circuit_breakers(const Storage& storage) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_circuit_breakers(p); },
                  [&](const RedisBackend& b) { return redis_backend::list_circuit_breakers(b); });
}

// ---- Paused queues ------------------------------------------------------------------------------

Status resume_queue(const Storage& storage, const std::string& queue, const std::optional<std::string>& ns) {
  // The namespace has to be the one the queue was paused under: a queue paused in namespace "a"
  // stays paused when it is resumed without a namespace.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::resume_queue(p, queue, ns); },
                  [&](const RedisBackend& b) { return redis_backend::resume_queue(b, queue, ns); });
}

Result<std::vector<std::string>> list_paused_queues(const Storage& storage, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_paused_queues(p, ns); },
                  [&](const RedisBackend& b) { return redis_backend::list_paused_queues(b, ns); });
}

// ---- Worker registry ----------------------------------------------------------------------------

Status register_worker(const Storage& storage, const WorkerRegistration& reg) {
  // A worker comes back here when worker_heartbeat finds no registration for it. Its start time is
  // then that of the new registration, not of the process.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::register_worker(p, reg); },
                  [&](const RedisBackend& b) { return redis_backend::register_worker(b, reg); });
}

Result<std::optional<bool>> worker_heartbeat(const Storage& storage, const std::string& worker_id,
                                             const std::optional<std::string>& resource_health) {
  // There are four outcomes to tell apart: an error, an absent value (register again), false
  // (carry on) and true (drain). Testing the optional for presence answers whether the worker is
  // registered, not whether it should drain.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::worker_heartbeat(p, worker_id, resource_health); },
                  [&](const RedisBackend& b) { return redis_backend::worker_heartbeat(b, worker_id, resource_health); });
}

Result<bool> request_worker_drain(const Storage& storage, const std::string& worker_id,
                                  const std::optional<std::string>& ns) {
  // This leaves a request behind and does not wait for the worker, which learns of it from the
  // answer to its next worker_heartbeat.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::request_worker_drain(p, worker_id, ns); },
                  [&](const RedisBackend& b) { return redis_backend::request_worker_drain(b, worker_id, ns); });
}

Result<std::vector<WorkerRow>> list_workers(const Storage& storage, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_workers(p, ns); },
                  [&](const RedisBackend& b) { return redis_backend::list_workers(b, ns); });
}

Result<std::vector<std::string>> list_live_workers(const Storage& storage, int64_t cutoff) {
  // The cutoff is a point in time and inclusive: at 100000 with a 30000 ms threshold the caller
  // passes 70000, and a beat at 70000 counts as live while one at 69999 does not.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_live_workers(p, cutoff); },
                  [&](const RedisBackend& b) { return redis_backend::list_live_workers(b, cutoff); });
}

Result<std::vector<std::string>> reap_dead_workers(const Storage& storage) {
  // No cutoff is passed, so the caller cannot choose the staleness limit as it can for
  // list_live_workers. This dispatcher does not consult AnswerWatch either; a sweep has to do so
  // before it calls.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::reap_dead_workers(p); },
                  [&](const RedisBackend& b) { return redis_backend::reap_dead_workers(b); });
}

// ---- Periodic tasks -----------------------------------------------------------------------------

Status register_periodic(const Storage& storage, const PeriodicEntry& entry) {
  // Registering the same task again at each start does not undo an operator's choice: a task
  // switched off through set_periodic_enabled stays off.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::register_periodic(p, entry); }, [&](const RedisBackend& b) { return redis_backend::register_periodic(b, entry); });
}

Result<std::vector<PeriodicEntry>> list_periodic(const Storage& storage, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_periodic(p, ns); }, [&](const RedisBackend& b) { return redis_backend::list_periodic(b, ns); });
}

Result<bool> delete_periodic(const Storage& storage, const std::string& name, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::delete_periodic(p, name, ns); }, [&](const RedisBackend& b) { return redis_backend::delete_periodic(b, name, ns); });
}

Result<bool> set_periodic_enabled(const Storage& storage, const std::string& name, bool enabled,
                                  const std::optional<std::string>& ns) {
  // True says the task was found, not that its flag changed: enabling a task that is already
  // enabled answers true as well.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::set_periodic_enabled(p, name, enabled, ns); }, [&](const RedisBackend& b) { return redis_backend::set_periodic_enabled(b, name, enabled, ns); });
}

Result<std::vector<PeriodicEntry>> due_periodic(const Storage& storage, int64_t now_ms,
                                                const std::optional<std::string>& ns) {
  // An absent ns means all namespaces here, whereas in the calls that name a task it means the
  // default one. Take the namespace for the later update_periodic_schedule from the task returned,
  // not from this argument.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::due_periodic(p, now_ms, ns); }, [&](const RedisBackend& b) { return redis_backend::due_periodic(b, now_ms, ns); });
}

Status update_periodic_schedule(const Storage& storage, const std::string& name, int64_t last_run, int64_t next_run,
                                const std::optional<std::string>& ns) {
  // This is the second half of a cycle that due_periodic starts. Unless next_run lies beyond the
  // time of the next query, the task is found due again.
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::update_periodic_schedule(p, name, last_run, next_run, ns);
  }, [&](const RedisBackend& b) { return redis_backend::update_periodic_schedule(b, name, last_run, next_run, ns); });
}

}  // namespace korvel::storage
