/*
 * Turns a PendingStep into a `job_steps` row with a new id and the current time and inserts it on
 * the caller's connection, leaving commit or rollback to the caller.
 */
#include "core/storage/sql_common/step_rows.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {

Result<std::string> insert_step(sql::Connection& conn, const PendingStep& step, const std::optional<std::string>& ns,
                            std::optional<int64_t> wake_at) {
  sql::JobStepInsertRow row;
  row.id = records::new_uuid_v7();
  row.job_id = step.job_id;
  row.ns = ns;
  row.step_key = step.step_key;
  row.seq = step.seq;
  row.kind = step.kind;
  row.result = step.result;
  row.wake_at = wake_at;
  row.created_at = clock::now_ms();
  KORVEL_TRY(execute(conn, sql::insert_into_job_steps(conn.dialect(), row)));
  // Reached only after a successful insert, so a returned id belongs to a written row.
  return std::move(row.id);
}

}  // namespace korvel::sql_common
