/*
 * Keeps named locks as rows with an owner and an expiry, so a lock lapses by time without being
 * deleted. Acquiring reads the row, writes only when it sees no unexpired one, and reads the
 * result back, all in one write transaction. Extending and releasing are single statements matched
 * on name and owner, and their count of changed rows is the answer.
 */
#include "core/clock/saturating.h"
#include "core/storage/sql_common/locks.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/pg_row_locks.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


Result<LockInfo> read_lock(const sql::Row& r) {
  // Both selects that use this reader must return lock_name, owner_id, acquired_at and expires_at
  // in this order.
  KORVEL_TRY(r.expect_columns(4));
  LockInfo info;
  KORVEL_ASSIGN_OR_RETURN(info.lock_name, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(info.owner_id, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(info.acquired_at, r.i64(2));
  KORVEL_ASSIGN_OR_RETURN(info.expires_at, r.i64(3));
  return info;
}

Result<std::optional<LockInfo>> lock_row(sql::Connection& conn, const std::string& name) {
  return query_one<LockInfo>(conn, sql::select_distributed_locks_rows_by_lock_name(conn.dialect(), name), read_lock);
}

}  // namespace

bool lock_held_by(const LockInfo& row, const std::string& owner, int64_t now) {
  // The comparison is strict: a lock with expires_at 1000 is held at 999 and free at 1000.
  return row.owner_id == owner && row.expires_at > now;
}

Result<bool> acquire_lock(const sql::SqlPool& pool, const std::string& name, const std::string& owner, int64_t ttl_ms) {
  // Read before the checkout, so any wait for a connection or for the write lock comes out of the
  // lock's time: a ttl of 5000 ms after a 200 ms wait leaves about 4800.
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<bool> {
    // Saturating, so a huge ttl ends at the largest time instead of wrapping into the past.
    sql::DistributedLockRow row{name, owner, now, saturating_add(now, ttl_ms)};
    if (conn->dialect() == sql::Dialect::Sqlite) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<LockInfo> current, lock_row(*conn, name));
      if (current && current->expires_at > now) return false;
      // No other writer can come between the read above and this replace, because the transaction
      // holds SQLite's write lock from its start.
      KORVEL_TRY(execute(*conn, sql::replace_into_distributed_locks(std::move(row))));
    } else {
      // A row another transaction holds is skipped: the insert then finds it and does nothing, and
      // the read-back below sees the other owner.
      KORVEL_ASSIGN_OR_RETURN(std::optional<LockInfo> current,
                              query_one<LockInfo>(*conn, sql::select_lock_row_skip_locked(name), read_lock));
      if (current && current->expires_at > now) return false;
      // A row the select returned is locked by this transaction, so a plain update can take it
      // over. Without one, the name is either free or skipped, and the insert copes with both.
      KORVEL_TRY(execute(*conn, current ? sql::update_distributed_locks_set_owner_id_acquired_at_expires_at(
                                              row.owner_id, row.acquired_at, row.expires_at, row.lock_name)
                                        : sql::upsert_distributed_locks(std::move(row))));
    }
    // Looks up by `name`, since `row` may have been moved from by now.
    KORVEL_ASSIGN_OR_RETURN(std::optional<LockInfo> written, lock_row(*conn, name));
    return written && lock_held_by(*written, owner, now);
  });
}

Result<bool> extend_lock(const sql::SqlPool& pool, const std::string& name, const std::string& owner, int64_t ttl_ms) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(
      int64_t changed,
      execute(*conn, sql::update_distributed_locks_set_expires_at(conn.dialect(), saturating_add(now, ttl_ms), name, owner)));
  // Zero rows means no such lock or another owner's; the caller cannot tell which.
  return changed > 0;
}

Result<bool> release_lock(const sql::SqlPool& pool, const std::string& name, const std::string& owner) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Matching the owner too keeps a late release from deleting the row of whoever took the lock
  // over after it expired.
  KORVEL_ASSIGN_OR_RETURN(int64_t deleted,
                          execute(*conn, sql::delete_from_distributed_locks_by_lock_name_owner_id(conn.dialect(), name, owner)));
  return deleted > 0;
}

Result<std::optional<LockInfo>> get_lock_info(const sql::SqlPool& pool, const std::string& name) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return lock_row(*conn, name);
}

}  // namespace korvel::sql_common
