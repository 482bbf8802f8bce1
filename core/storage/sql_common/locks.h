// Named distributed locks in `distributed_locks`: a lock has one owner and an expiry, and is held
// while now < expires_at. Lock names carry no namespace; every process sharing the database file
// sees the same locks.
//
// Acquisition is not re-entrant: an owner that acquires its own unexpired lock gets false and keeps
// the lock with `extend_lock` instead. Only the owner extends or releases a lock. An expired row
// stays until it is taken over, released, or reaped (`reap_expired_locks`, execution_claims.h).
//
// Every operation checks out its own connection; call from any thread. Failures are
// CoreError::pool (no connection) or CoreError::storage (including "database is locked" after the
// 5000 ms busy wait); false and "nothing" are answers, never errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/lock.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Whether `row` gives `owner` the lock at `now`: the owner is the caller's and the lock has not
// expired.
bool lock_held_by(const LockInfo& row, const std::string& owner, int64_t now);

// Takes the lock for `owner` until now + ttl_ms (saturating) when no row exists or the row has
// expired (expires_at <= now), all in one "BEGIN EXCLUSIVE" transaction, so two callers of any
// process never both take it. True only when the row read back inside the transaction is the
// caller's and unexpired (a ttl_ms that is not positive writes an already expired row: false).
Result<bool> acquire_lock(const sql::SqlPool& pool, const std::string& name, const std::string& owner, int64_t ttl_ms);

// Sets expires_at = now + ttl_ms on the caller's row (no expiry test: an owner whose lock expired
// but was neither taken over nor reaped holds it again). True when the caller's row was updated.
Result<bool> extend_lock(const sql::SqlPool& pool, const std::string& name, const std::string& owner, int64_t ttl_ms);

// Deletes the caller's row, expired or not; another owner's row is left alone. True when deleted.
Result<bool> release_lock(const sql::SqlPool& pool, const std::string& name, const std::string& owner);

// The stored row, expired or not, or nothing.
Result<std::optional<LockInfo>> get_lock_info(const sql::SqlPool& pool, const std::string& name);

}  // namespace korvel::sql_common
