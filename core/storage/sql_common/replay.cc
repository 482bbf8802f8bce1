/*
 * Writes and reads replay history with one statement per operation. Recording fills a whole entry
 * in memory, then inserts it; reading selects by the original job's id and turns each row back
 * into an entry. Neither opens a transaction, as a single statement leaves nothing half done.
 */
#include "core/storage/sql_common/replay.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


}  // namespace

Status record_replay(const sql::SqlPool& pool, const std::string& original_job_id, const std::string& replay_job_id,
                     const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                     const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error) {
  ReplayHistoryEntry entry;
  entry.id = records::new_uuid_v7();
  entry.original_job_id = original_job_id;
  entry.replay_job_id = replay_job_id;
  // Taken before the checkout, so a wait for a connection does not shift the recorded time.
  entry.replayed_at = clock::now_ms();
  entry.original_result = original_result;
  entry.replay_result = replay_result;
  entry.original_error = original_error;
  entry.replay_error = replay_error;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Only failure matters here; the row count from execute is dropped.
  KORVEL_TRY(execute(*conn, sql::insert_into_replay_history(conn.dialect(), entry)));
  return {};
}

Result<std::vector<ReplayHistoryEntry>> get_replay_history(const sql::SqlPool& pool, const std::string& original_job_id) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The order comes from the statement itself; the lambda only decodes one row at a time.
  return query_all<ReplayHistoryEntry>(
      *conn, sql::select_replay_history_rows_by_original_job_id_order_replayed_at_desc(conn.dialect(), original_job_id),
      [](const sql::Row& row) { return sql::read_replay_history_entry(row); });
}

}  // namespace korvel::sql_common
