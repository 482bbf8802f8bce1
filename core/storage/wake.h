// The in-process wake-ups a storage handle gives the scheduler loop of this process
// (core/wake/wake.h holds the wake objects). Only the SQLite handle carries them; on other
// backends these calls do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/handle.h"

namespace korvel::storage {

// The wake of one due time on an SQLite handle: a time after the wall clock is recorded in the
// due-time list (dropped when full), any other sets the wake-now flag; then the notification is
// signalled once either way.
void wake_scheduler(const SqliteBackend& backend, int64_t due_ms);

// Tells the scheduler of this process that a job put back to pending in (`ns`, `queue`) is due at
// `due_ms`. Nothing when the time lies after the wall clock (the caller keeps its own timer).
// Otherwise, on SQLite: sets the wake-now flag (or, when the clock stepped back since the first
// reading so that the time lies after a second reading, records it as a due time) and signals the
// notification. Never fails; blocks only on the wake mutex.
void notify_enqueued(const Storage& storage, const std::optional<std::string>& ns, const std::string& queue,
                     int64_t due_ms);

// Does nothing unless `storage` is SQLite and a scheduler of this process listens on it. Then, on
// one pooled connection, looks chunk by chunk (450 ids, in list order) for a dependency edge whose
// `depends_on_job_id` is one of `finished_ids`; at the first hit it sets the wake-now flag and
// signals the notification once, and stops. Never fails: a failing checkout or look-up is logged
// at warning level (target "korvel_core::storage::sqlite") and the call returns without a wake.
void signal_dependents_wake(const Storage& storage, const std::vector<std::string>& finished_ids);

}  // namespace korvel::storage
