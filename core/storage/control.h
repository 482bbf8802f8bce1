// The storage facade's control state: settings, locks, rate limits, circuit breakers, paused
// queues, the worker registry and periodic tasks.
//
// Plain dispatchers call the open backend's operation of the same word with the same arguments
// and return its value or its CoreError unchanged; the circuit breaker transitions are the
// facade's own. Every dispatcher runs on the caller's thread; each backend operation checks out
// its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/circuit_breaker.h"
#include "core/records/lock.h"
#include "core/records/periodic.h"
#include "core/records/worker.h"
#include "core/sql/statements/workers_control.h"
#include "core/storage/handle.h"

namespace korvel::storage {

// ---- Settings -----------------------------------------------------------------------------------
// One text value per key; keys carry no namespace at this level. An absent key is an answer.

Result<std::optional<std::string>> get_setting(const Storage& storage, const std::string& key);
Status set_setting(const Storage& storage, const std::string& key, const std::string& value);
Result<std::unordered_map<std::string, std::string>> list_settings(const Storage& storage);
// True when a setting was deleted.
Result<bool> delete_setting(const Storage& storage, const std::string& key);
// Compare-and-set: with `expected`, writes only while the stored value equals it; without, only
// when the key is unset. True when written.
Result<bool> set_setting_if(const Storage& storage, const std::string& key, const std::optional<std::string>& expected,
                            const std::string& value);

// ---- Distributed locks --------------------------------------------------------------------------
// Held while now < expires_at; not re-entrant (extend_or_acquire_lock in mod.h keeps an owned lock).

using korvel::LockInfo;

// True when `owner` now holds the lock it found free or expired.
Result<bool> acquire_lock(const Storage& storage, const std::string& name, const std::string& owner, int64_t ttl_ms);
// True when the owner's lock was pushed to now + ttl_ms.
Result<bool> extend_lock(const Storage& storage, const std::string& name, const std::string& owner, int64_t ttl_ms);
// True when the owner's lock was deleted; another owner's lock stays.
Result<bool> release_lock(const Storage& storage, const std::string& name, const std::string& owner);
// The stored lock, expired or not.
Result<std::optional<LockInfo>> get_lock_info(const Storage& storage, const std::string& name);

// ---- Rate limits --------------------------------------------------------------------------------

// Takes `count` tokens, all or none, from the bucket `key` (created full at max_tokens, refilled
// at refill_rate tokens per second); true when taken.
Result<bool> acquire_rate_limit(const Storage& storage, const std::string& key, uint32_t count, double max_tokens,
                                double refill_rate);

// ---- Circuit breakers ---------------------------------------------------------------------------
// One breaker per task name, shared by every queue and namespace of the storage. Each transition
// loads the record through the open backend, decides in memory with the wall clock
// (core/records/breaker.h) and saves the whole record through the same backend only when the
// decision changed it. Load and save are two calls with no lock between them: a transition of the
// same task landing in between is overwritten by the later save. A failed load writes nothing; a
// task without a breaker is admitted and its outcomes change nothing.

Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const Storage& storage, const std::string& task_name);
Status save_circuit_breaker(const Storage& storage, const CircuitBreakerState& state);
// Every stored breaker, in no fixed order.
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(const Storage& storage);

// Creates a Closed breaker with `config` unless the task has one; an existing breaker stays as it
// is, configuration included.
Status breaker_register(const Storage& storage, const std::string& task_name, const BreakerConfig& config);
// Whether a job of the task may be dispatched now.
Result<bool> breaker_admit(const Storage& storage, const std::string& task_name);
Status breaker_record_failure(const Storage& storage, const std::string& task_name);
Status breaker_record_success(const Storage& storage, const std::string& task_name);
// `count` successes of the task, one after another, with one load and at most one save: the saved
// record is the one `count` calls of breaker_record_success would leave.
Status breaker_record_successes(const Storage& storage, const std::string& task_name, uint64_t count);

// ---- Paused queues ------------------------------------------------------------------------------
// Scoped by namespace: without one, only the queues stored without one (pause_queue is in mod.h).

// Resuming a queue that is not paused is not an error.
Status resume_queue(const Storage& storage, const std::string& queue, const std::optional<std::string>& ns);
Result<std::vector<std::string>> list_paused_queues(const Storage& storage, const std::optional<std::string>& ns);

// ---- Worker registry ----------------------------------------------------------------------------
// (unregister_worker and set_worker_status are in mod.h.)

using WorkerRow = sql::WorkerRow;

// Replaces any registration of the worker id; status "active", heartbeat and start time now.
Status register_worker(const Storage& storage, const WorkerRegistration& reg);
// Stamps the heartbeat and stores `resource_health`; absent when the worker has no registration
// (the caller registers again), else whether it has been asked to drain.
Result<std::optional<bool>> worker_heartbeat(const Storage& storage, const std::string& worker_id,
                                             const std::optional<std::string>& resource_health);
// Asks the worker of `ns` to drain; true when one was found.
Result<bool> request_worker_drain(const Storage& storage, const std::string& worker_id,
                                  const std::optional<std::string>& ns);
Result<std::vector<WorkerRow>> list_workers(const Storage& storage, const std::optional<std::string>& ns);
// Ids of the workers of every namespace whose last heartbeat is at or after `cutoff`.
Result<std::vector<std::string>> list_live_workers(const Storage& storage, int64_t cutoff);
// Deletes the workers of every namespace whose heartbeat went stale; the ids deleted.
Result<std::vector<std::string>> reap_dead_workers(const Storage& storage);

// ---- Periodic tasks -----------------------------------------------------------------------------
// A task is named within its namespace (absent: the default one).

// Creates the task or updates it in place, keeping an existing task's enabled flag and last run.
Status register_periodic(const Storage& storage, const PeriodicEntry& entry);
Result<std::vector<PeriodicEntry>> list_periodic(const Storage& storage, const std::optional<std::string>& ns);
// True when the task existed.
Result<bool> delete_periodic(const Storage& storage, const std::string& name, const std::optional<std::string>& ns);
// True when the task exists.
Result<bool> set_periodic_enabled(const Storage& storage, const std::string& name, bool enabled,
                                  const std::optional<std::string>& ns);
// The enabled tasks due at `now_ms`, of `ns` or of every namespace when absent.
Result<std::vector<PeriodicEntry>> due_periodic(const Storage& storage, int64_t now_ms,
                                                const std::optional<std::string>& ns);
Status update_periodic_schedule(const Storage& storage, const std::string& name, int64_t last_run, int64_t next_run,
                                const std::optional<std::string>& ns);

}  // namespace korvel::storage
