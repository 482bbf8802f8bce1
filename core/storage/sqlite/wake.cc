/*
 * Turns a list of finished job ids into at most one scheduler wake, passing from the cheap
 * `listening` flag to the database look-up and only then to the wake state.
 */
#include "core/storage/sqlite/wake.h"

#include "core/log/log.h"
#include "core/sql/builder/chunk.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr std::string_view kLogTarget = "korvel_core::storage::sqlite";

// Whether some job depends on one of `ids`.
Result<bool> any_dependent(sql::SqlitePool& pool, const std::vector<std::string>& ids) {
  // One connection serves all chunks: 1000 ids make look-ups of 450, 450 and 100 at most. An empty
  // list runs no look-up and gives false.
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(
        std::optional<bool> hit,
        query_one<bool>(*conn,
                        sql::select_job_dependencies_id_by_depends_on_job_id_any(
                            sql::Dialect::Sqlite, std::vector<std::string>(chunk.begin(), chunk.end())),
                        [](const sql::SqliteRow&) -> Result<bool> { return true; }));
    // Only the presence of a value counts: the row callback returns true for whatever row it gets
    // and reads no column.
    if (hit) return true;
  }
  return false;
}

}  // namespace

void signal_dependents_wake(const storage::Storage& storage, const std::vector<std::string>& finished_ids) {
  std::visit(storage::Overloaded{
                 [&](const storage::SqliteBackend& b) {
                   // Tested before the pool is used, so a process without a listening scheduler
                   // spends no connection or query here.
                   if (!b.listening->load()) return;
                   Result<bool> hit = any_dependent(*b.pool, finished_ids);
                   if (!hit.ok()) {
                     KORVEL_LOG_WARN(kLogTarget, "push-dispatch: dependents lookup after completion failed: {}",
                                     hit.error().to_string());
                     return;
                   }
                   if (!*hit) return;
                   // The flag is set before the notification, so a scheduler woken by it finds the
                   // flag already there; in the reverse order it could wake, see nothing to do and
                   // wait again.
                   b.wake_state->set_wake_now();
                   b.wake_notify->notify_one();
                 },
             },
             storage.backend);
}

}  // namespace korvel::sqlite
