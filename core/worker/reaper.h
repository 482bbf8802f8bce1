// The cluster-wide sweeps run by one elected worker at a time: the dead-worker sweep and the sweep
// of ephemeral topic subscriptions whose owner stopped heartbeating.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/storage/handle.h"

namespace korvel::worker {

inline constexpr std::string_view kReaperLock = "korvel:reaper";
inline constexpr int64_t kReaperLockTtlMs = 15000;

// The election: extends the lock "korvel:reaper" for `worker_id` for 15 s, or else tries to take
// it. True when `worker_id` holds it now. The lock is never released: it lapses 15 s after the
// leader's last call. Fails with the storage error of either lock operation.
Result<bool> elect_reaper(const storage::Storage& storage, const std::string& worker_id);

// Neither sweep runs (none deleted, nothing read) until storage has answered this process for 30 s
// since it last did not (storage::AnswerWatch): a worker kept from beating by storage is not dead.

// The holder of the election deletes the workers silent for over 30 s and gets their ids. Never
// fails: a lock or sweep error is logged at warn level (target "korvel_core::storage") and answers
// an empty list, as does a lost election.
std::vector<std::string> reap_dead_workers_elected(const storage::Storage& storage, const std::string& worker_id);

// Deletes the ephemeral subscriptions whose owner has not heartbeated for 30 s (those registered
// in the last minute excepted) and returns how many. With a `worker_id`, only the holder of the
// election sweeps and any other caller gets 0 without reading anything; without one, the caller
// sweeps unelected. Fails with the election's or the sweep's storage error.
Result<int64_t> reap_ephemeral_subscriptions_elected(const storage::Storage& storage,
                                                     const std::optional<std::string>& worker_id);

}  // namespace korvel::worker
