// The dead-worker sweep, run by one elected worker of the cluster at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/storage/handle.h"

namespace korvel::worker {

inline constexpr std::string_view kReaperLock = "korvel:reaper";
inline constexpr int64_t kReaperLockTtlMs = 15000;

// Extends (or else takes) the lock "korvel:reaper" for `worker_id` for 15 s; its holder deletes the
// workers silent for over 30 s and gets their ids. Never fails: a lock or sweep error is logged at
// warn level (target "korvel_core::storage") and answers an empty list, as does a lost election.
std::vector<std::string> reap_dead_workers_elected(const storage::Storage& storage, const std::string& worker_id);

}  // namespace korvel::worker
