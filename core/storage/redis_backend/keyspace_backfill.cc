/*
 * Walks the keyspace once, guarded by a marker that is checked first and written last, so an error
 * in between leaves it unset and the next call starts again from cursor 0.
 */
#include "core/storage/redis_backend/keyspace_backfill.h"

#include <cstdint>

#include "core/redis/command.h"
#include "core/redis/reply.h"

namespace korvel::storage::redis_backend {

Status backfill_once(redis::Connection& conn, const std::string& marker, const std::string& pattern,
                     const KeyPageVisitor& enter) {
  KORVEL_ASSIGN_OR_RETURN(redis::Reply done, conn.query(redis::Command("EXISTS").arg(marker)));
  KORVEL_ASSIGN_OR_RETURN(const int64_t finished, done.view().integer());
  if (finished == 1) return {};
  uint64_t cursor = 0;
  // Cursor 0 both starts and ends a SCAN, so the test comes after the read; an empty page with
  // another cursor does not end the walk.
  do {
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(redis::Command("SCAN").arg(cursor).arg("MATCH").arg(pattern)
                                                           .arg("COUNT").arg(100)));
    KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
    cursor = page.first;
    if (!page.second.empty()) KORVEL_TRY(enter(page.second));
  } while (cursor != 0);
  KORVEL_TRY(conn.query(redis::Command("SET").arg(marker).arg("1")));
  return {};
}

}  // namespace korvel::storage::redis_backend
