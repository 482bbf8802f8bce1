/*
 * Stores a queue's paused state as a row: pausing updates or inserts it, resuming deletes it, and
 * listing reads the names of paused rows. A queue without a row is therefore not listed, and
 * resuming one succeeds with nothing deleted.
 */
#include "core/storage/sqlite/queue_state.h"

#include "core/clock/clock.h"
#include "core/sql/statements/workers_control.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kLite = sql::Dialect::Sqlite;

}  // namespace

Status pause_queue(sql::SqlitePool& pool, const std::string& queue, const std::optional<std::string>& ns) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return in_transaction(*conn, sql::SqliteTxnKind::Immediate, [&]() -> Status {
    KORVEL_ASSIGN_OR_RETURN(int64_t updated,
                            execute(*conn, sql::update_queue_state_set_paused_paused_at(kLite, true, now, ns, queue)));
    // A queue paused again keeps its row and gets a new paused_at. The write lock, held since the
    // transaction began, stops two callers from both finding no row and both inserting.
    if (updated > 0) return {};
    KORVEL_TRY(execute(*conn, sql::insert_into_queue_state(kLite, queue, true, now, ns)));
    return {};
  });
}

Status resume_queue(sql::SqlitePool& pool, const std::string& queue, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  KORVEL_TRY(execute(*conn, sql::delete_from_queue_state_by_queue_name(kLite, ns, queue)));
  return {};
}

Result<std::vector<std::string>> list_paused_queues(sql::SqlitePool& pool, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return query_texts(*conn, sql::select_queue_state_queue_name_by_paused(kLite, ns));
}

}  // namespace korvel::sqlite
