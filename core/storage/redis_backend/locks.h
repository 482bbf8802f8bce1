// Distributed locks on Redis: one hash per lock at "lock:<name>" (lock_name, owner_id,
// acquired_at, expires_at in epoch ms) whose key expires at `expires_at`, so the server removes a
// lock when its lease ends. The sorted set "locks:by_expiry" holds every lock key scored by its
// `expires_at`, so the reap reads only the locks that are due. Acquire refuses a lock whose lease has not ended, even to its holder;
// extend and release act only for the stored owner. Times come from the calling process's clock.
// Answers are bools (absent for a missing lock); only infrastructure failures are errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/lock.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

Result<bool> acquire_lock(const redis::Store& b, const std::string& name, const std::string& owner, int64_t ttl_ms);
Result<bool> extend_lock(const redis::Store& b, const std::string& name, const std::string& owner, int64_t ttl_ms);
Result<bool> release_lock(const redis::Store& b, const std::string& name, const std::string& owner);
Result<std::optional<LockInfo>> get_lock_info(const redis::Store& b, const std::string& name);
// Deletes the lock hashes whose `expires_at` is at or before `now_ms` (only those whose key expiry
// did not apply); returns how many. Reads the index entries due by `now_ms`, a page at a time, and
// drops those of locks the server already expired. The first reap of a store written before the
// index existed enters its locks by one walk over the keyspace.
Result<int64_t> reap_expired_locks(const redis::Store& b, int64_t now_ms);

}  // namespace korvel::storage::redis_backend
