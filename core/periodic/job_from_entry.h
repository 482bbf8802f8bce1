// The job that one fire of a periodic task enqueues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job.h"
#include "core/records/periodic.h"

namespace korvel::periodic {

// The enqueue request for the fire of `entry` due at `fire_ms`: the entry's task, queue and
// namespace, its `args` as the payload (empty when absent; `kwargs` is not used), scheduled at
// `fire_ms` under `unique_key`, with priority 0, 3 retries and a 300000 ms timeout. Takes no clock.
NewJob job_from_entry(const PeriodicEntry& entry, int64_t fire_ms, std::optional<std::string> unique_key);

}  // namespace korvel::periodic
