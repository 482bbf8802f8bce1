// The registry of running workers on an SQLite database: one `workers` row per live `run_worker`
// call, kept fresh by heartbeats and swept once its heartbeat is more than `kWorkerStaleMs` old.
//
// A worker is live while its last heartbeat is at most `kWorkerStaleMs` old: callers of
// `list_live_workers` pass the cutoff now - kWorkerStaleMs, and `reap_dead_workers` removes the
// rows strictly older than that. The texts of queues, tags, resources and resource_health are the
// worker runtime's encodings, stored and returned unchanged; status is "active" or "draining".
//
// Failures: CoreError::pool (no connection), CoreError::storage (any statement).
// Thread-safety: every operation checks out its own connection; call from any thread or process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/worker.h"
#include "core/sql/connection.h"
#include "core/sql/statements/workers_control.h"

namespace korvel::sql_common {

inline constexpr int64_t kWorkerStaleMs = 30000;

inline constexpr std::string_view kWorkerActive = "active";
inline constexpr std::string_view kWorkerDraining = "draining";

// Replaces any row of the worker id with the registration, status "active", last heartbeat and
// start time now. Absent optional values are stored as NULL.
Status register_worker(const sql::SqlPool& pool, const WorkerRegistration& reg);

// Deletes the worker's row; a missing row is no error.
Status unregister_worker(const sql::SqlPool& pool, const std::string& worker_id);

// Stamps the heartbeat now and stores `resource_health` (NULL when absent, clearing an earlier
// value), then reads the status back: absent when the worker has no row, true when it has been
// asked to drain. The heartbeat never creates a row: a caller that gets absent registers again.
Result<std::optional<bool>> worker_heartbeat(const sql::SqlPool& pool, const std::string& worker_id,
                                             const std::optional<std::string>& resource_health);

// Sets the worker's status to "draining" when it is registered in `ns` (the default namespace
// when absent; a scoped test). True when a row was changed.
Result<bool> request_worker_drain(const sql::SqlPool& pool, const std::string& worker_id,
                                  const std::optional<std::string>& ns);

// Sets the status to "draining" or "active" by id alone, whatever the namespace.
Status set_worker_status(const sql::SqlPool& pool, const std::string& worker_id, bool draining);

// The workers of `ns` (only those without a namespace when absent), in no particular order.
Result<std::vector<sql::WorkerRow>> list_workers(const sql::SqlPool& pool, const std::optional<std::string>& ns);

// Ids of the workers of every namespace whose last heartbeat is at or after `cutoff`.
Result<std::vector<std::string>> list_live_workers(const sql::SqlPool& pool, int64_t cutoff);

// Deletes, across every namespace, the workers whose last heartbeat is before
// now - kWorkerStaleMs and returns the ids of the rows it deleted. The selection and the delete
// run in one immediate transaction, so a worker that heartbeats meanwhile is neither deleted nor
// reported.
Result<std::vector<std::string>> reap_dead_workers(const sql::SqlPool& pool);
// The same sweep as of `now_ms` instead of the wall clock.
Result<std::vector<std::string>> reap_dead_workers_at(const sql::SqlPool& pool, int64_t now_ms);

}  // namespace korvel::sql_common
