// The in-process wake-ups a storage handle gives the scheduler loop of this process
// (core/wake/wake.h holds the wake objects). Only the SQLite handle carries them; on PostgreSQL
// these calls do nothing (schedulers there rely on their wake ticker and their polls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
// notification; on Redis: publishes the time on the notify channel of (`ns`, `queue`). Never
// fails; blocks only on the wake mutex, or on Redis for the PUBLISH.
void notify_enqueued(const Storage& storage, const std::optional<std::string>& ns, const std::string& queue,
                     int64_t due_ms);

// Does nothing unless `storage` is SQLite and a scheduler of this process listens on it. Then, on
// one pooled connection, looks chunk by chunk (450 ids, in list order) for a dependency edge whose
// `depends_on_job_id` is one of `finished_ids`; at the first hit it sets the wake-now flag and
// signals the notification once, and stops. Never fails: a failing checkout or look-up is logged
// at warning level (target "korvel_core::storage::sqlite") and the call returns without a wake.
void signal_dependents_wake(const Storage& storage, const std::vector<std::string>& finished_ids);

// Starts what wakes a scheduler in push mode from outside the process. PostgreSQL: the wake
// ticker, which every 250 ms calls `offer` with no time. Redis: the notify listener of
// (`ns`, `queues`), which calls `offer` with each published time (none after each subscribe).
// `offer` must not block; the source runs until `offer` returns false or the returned owner is
// dropped; dropping it stops the source and joins its thread. SQLite starts nothing and returns
// null. The owner is shared so that it can ride inside the scheduler's copyable listener state;
// its type is the backend's own.
std::shared_ptr<void> start_wake_source(const Storage& storage, const std::optional<std::string>& ns,
                                        const std::vector<std::string>& queues,
                                        std::function<bool(std::optional<int64_t>)> offer);

// Whether a scheduler on `storage` runs in push mode when push dispatch is neither asked for nor
// refused: true on Redis only.
bool pushes_by_default(const Storage& storage);

}  // namespace korvel::storage
