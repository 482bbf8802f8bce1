/*
 * Keeps the paused state of queues as rows: pausing updates or inserts one, resuming deletes it,
 * and listing reads the names back.
 */
#include "core/storage/sql_common/queue_state.h"

#include "core/clock/clock.h"
#include "core/sql/statements/workers_control.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


}  // namespace

Status pause_queue(const sql::SqlPool& pool, const std::string& queue, const std::optional<std::string>& ns) {
  // Taken before the checkout, so time spent waiting for a connection or a lock does not move the
  // recorded pause time.
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Status {
    KORVEL_ASSIGN_OR_RETURN(int64_t updated,
                            execute(*conn, sql::update_queue_state_set_paused_paused_at(conn.dialect(), true, now, ns, queue)));
    // A matched row now carries the new time, so inserting is left for a queue with no row yet.
    if (updated > 0) return {};
    KORVEL_TRY(execute(*conn, sql::insert_into_queue_state(conn.dialect(), queue, true, now, ns)));
    return {};
  });
}

Status resume_queue(const sql::SqlPool& pool, const std::string& queue, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The count is ignored, so deleting no row is a success too.
  KORVEL_TRY(execute(*conn, sql::delete_from_queue_state_by_queue_name(conn.dialect(), ns, queue)));
  return {};
}

Result<std::vector<std::string>> list_paused_queues(const sql::SqlPool& pool, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_texts(*conn, sql::select_queue_state_queue_name_by_paused(conn.dialect(), ns));
}

}  // namespace korvel::sql_common
