/*
 * Keeps a log of replays: each record ties an original job to its replay and holds both results
 * and both errors side by side. Recording inserts a new row under a fresh id, so one original can
 * have many replays, and reading returns them by original id, latest first.
 */
#include "core/storage/sqlite/replay.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kD = sql::Dialect::Sqlite;

}  // namespace

Status record_replay(sql::SqlitePool& pool, const std::string& original_job_id, const std::string& replay_job_id,
                     const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                     const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error) {
  ReplayHistoryEntry entry;
  entry.id = records::new_uuid_v7();
  entry.original_job_id = original_job_id;
  entry.replay_job_id = replay_job_id;
  // Marks when the replay was recorded, not when the replayed job ran, and is read before the
  // checkout so that waiting for a connection does not shift it.
  entry.replayed_at = clock::now_ms();
  entry.original_result = original_result;
  entry.replay_result = replay_result;
  entry.original_error = original_error;
  entry.replay_error = replay_error;
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  KORVEL_TRY(execute(*conn, sql::insert_into_replay_history(kD, entry)));
  return {};
}

Result<std::vector<ReplayHistoryEntry>> get_replay_history(sql::SqlitePool& pool, const std::string& original_job_id) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return query_all<ReplayHistoryEntry>(
      *conn, sql::select_replay_history_rows_by_original_job_id_order_replayed_at_desc(kD, original_job_id),
      [](const sql::SqliteStatement& row) { return sql::read_replay_history_entry(row); });
}

}  // namespace korvel::sqlite
