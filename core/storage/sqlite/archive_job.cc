/*
 * Moves a finished job out of the live tables by writing its archive row and then deleting its
 * job, step and claim rows.
 */
#include "core/storage/sqlite/archive_job.h"

#include "core/sql/statements/archive.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {

// Opens no transaction of its own, so the four statements take effect together only when the
// caller already has one open on conn. A failing statement skips the rest.
Status archive_job(sql::SqliteConnection& conn, const Job& job) {
  constexpr sql::Dialect d = sql::Dialect::Sqlite;
  KORVEL_TRY(execute(conn, sql::upsert_archived_jobs(d, job)));
  KORVEL_TRY(execute(conn, sql::delete_from_jobs_by_id(d, job.id)));
  KORVEL_TRY(execute(conn, sql::delete_from_job_steps_by_job_id(d, job.id)));
  KORVEL_TRY(execute(conn, sql::delete_from_execution_claims_by_job_id(d, job.id)));
  return {};
}

}  // namespace korvel::sqlite
