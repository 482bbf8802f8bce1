// Schedules of periodic (cron) tasks in `periodic_tasks` on an SQLite database.
//
// A task is identified by its name within its namespace (absent: the default namespace); every
// operation that names one task is scoped to exactly that namespace. Callers compute fire times
// (core/periodic/next_run.h); these operations store and compare them only.
//
// Failures: CoreError::pool (no connection), CoreError::storage (any statement),
// CoreError::config from `register_periodic` for a task that carries kwargs.
// Thread-safety: every operation checks out its own connection; call from any thread or process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/periodic.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Creates the task or updates it in place, in one immediate transaction. An existing task gets
// the entry's task name, cron expression, args, queue and time zone; its next run becomes
// `entry.next_run` only when the cron expression or the time zone changed, so re-declaring a task
// at every worker start does not move its next fire time. `enabled` and `last_run` of an existing
// task are kept (a paused task stays paused). A new task is stored with `entry.enabled`,
// `entry.next_run` and no last run. When two registrations of a new task race across processes,
// the loser's unique violation reruns the transaction once, as an update.
// A task carrying kwargs is refused (CoreError::config "periodic task '<name>': kwargs is
// reserved; fold keyword arguments into args") before anything is written.
Status register_periodic(const sql::SqlPool& pool, const PeriodicEntry& entry);

// Every task of the namespace, in no particular order.
Result<std::vector<PeriodicEntry>> list_periodic(const sql::SqlPool& pool, const std::optional<std::string>& ns);

// Deletes the task; true when it existed.
Result<bool> delete_periodic(const sql::SqlPool& pool, const std::string& name, const std::optional<std::string>& ns);

// Pauses (false) or resumes (true) the task; true when it exists. The next run is left as it is,
// so a task resumed after its next run passed is due at once.
Result<bool> set_periodic_enabled(const sql::SqlPool& pool, const std::string& name, bool enabled,
                                  const std::optional<std::string>& ns);

// The enabled tasks whose next run is at or before `now_ms`: those of `ns`, or of every namespace
// when it is absent. In no particular order.
Result<std::vector<PeriodicEntry>> due_periodic(const sql::SqlPool& pool, int64_t now_ms,
                                                const std::optional<std::string>& ns);

// Records a fire: last run and next run of the task. A task deleted meanwhile is skipped silently.
Status update_periodic_schedule(const sql::SqlPool& pool, const std::string& name, int64_t last_run, int64_t next_run,
                                const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
