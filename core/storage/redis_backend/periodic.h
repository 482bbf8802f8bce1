// Periodic tasks on Redis: each task is the JSON document "periodic:<segment>:<name>"; the sorted
// set "periodic:due" holds the key of every enabled task scored by its next run, and the set
// "periodic_tasks:<segment>" the key of every task of that namespace. Every change of a
// document runs as an optimistic transaction (WATCH, read, MULTI ... EXEC, again from the read
// when another writer got in between) that moves the due set along, so a task is in the due set
// exactly while its document says enabled, at its next run. A store written before the namespace
// sets existed has its tasks entered by their keys, once, by the first listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/periodic.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

std::string periodic_key(const redis::Store& b, const std::optional<std::string>& ns, const std::string& name);

// Stores a new task enabled; a stored one keeps its pause state and last run, and its next run
// unless the cron expression or the time zone changed. `CoreError::Config` for a declaration that
// carries kwargs, before anything is sent.
Status register_periodic(const redis::Store& b, const PeriodicEntry& declaration);
// The tasks of exactly that namespace (none: those without one), in the order of its set.
Result<std::vector<PeriodicEntry>> list_periodic(const redis::Store& b, const std::optional<std::string>& ns);
Result<bool> delete_periodic(const redis::Store& b, const std::string& name, const std::optional<std::string>& ns);
// True when the task exists.
Result<bool> set_periodic_enabled(const redis::Store& b, const std::string& name, bool enabled,
                                  const std::optional<std::string>& ns);
// The enabled tasks due by `now`, earliest first; without a namespace those of every namespace.
Result<std::vector<PeriodicEntry>> due_periodic(const redis::Store& b, int64_t now,
                                                const std::optional<std::string>& ns);
// Records a fire: last run and next run. A task deleted meanwhile stays deleted.
Status update_periodic_schedule(const redis::Store& b, const std::string& name, int64_t last_run, int64_t next_run,
                                const std::optional<std::string>& ns);

}  // namespace korvel::storage::redis_backend
