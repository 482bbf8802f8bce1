// The worker registry on Redis: one hash per worker at "worker:<id>" (every field as text; absent
// optional texts as the empty text, an absent pid as "0", the namespace as its segment) and the set
// "workers:all" of registered ids. A worker is live while its heartbeat is at or after now - 30 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/worker.h"
#include "core/sql/statements/workers_control.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

inline constexpr int64_t kWorkerDeadAfterMs = 30000;

// Writes every field (status "active", heartbeat and start time now) and adds the id to
// "workers:all", in one pipeline.
Status register_worker(const redis::Store& b, const WorkerRegistration& reg);
// Records the heartbeat and the health (cleared when none). True when the stored status is
// "draining", false for another status, absent when the worker has no registration (it was
// reaped or unregistered): its caller registers it again.
Result<std::optional<bool>> worker_heartbeat(const redis::Store& b, const std::string& worker_id,
                                             const std::optional<std::string>& resource_health);
Status set_worker_status(const redis::Store& b, const std::string& worker_id, bool draining);
Status unregister_worker(const redis::Store& b, const std::string& worker_id);
// Ids of registered workers whose heartbeat is at or after `cutoff`, in set order.
Result<std::vector<std::string>> list_live_workers(const redis::Store& b, int64_t cutoff);
// Removes the workers whose heartbeat is missing or older than 30 s; returns the ids this call
// removed (none that another reaper removed first).
Result<std::vector<std::string>> reap_dead_workers(const redis::Store& b);
// Marks the worker "draining" when it is registered in `ns`; false otherwise. Retries while a
// concurrent write to the worker's hash spoils the transaction.
Result<bool> request_worker_drain(const redis::Store& b, const std::string& worker_id,
                                  const std::optional<std::string>& ns);
// The registered workers of `ns`, in set order.
Result<std::vector<sql::WorkerRow>> list_workers(const redis::Store& b, const std::optional<std::string>& ns);

}  // namespace korvel::storage::redis_backend
