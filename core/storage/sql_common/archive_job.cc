/*
 * Moves a job from the live tables to the archive on the caller's connection. The archive row is
 * written first, and a failed statement returns before the deletes. No transaction is opened here,
 * so the caller must supply one for the move to be all or nothing.
 */
#include "core/storage/sql_common/archive_job.h"

#include "core/sql/statements/archive.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {

namespace {

// Deletes the live rows of an archived job.
Status delete_live_rows(sql::Connection& conn, const Job& job) {
  const sql::Dialect d = conn.dialect();
  KORVEL_TRY(execute(conn, sql::delete_from_jobs_by_id(d, job.id)));
  KORVEL_TRY(execute(conn, sql::delete_from_job_steps_by_job_id(d, job.id)));
  KORVEL_TRY(execute(conn, sql::delete_from_execution_claims_by_job_id(d, job.id)));
  return {};
}

}  // namespace

Status archive_job(sql::Connection& conn, const Job& job) {
  KORVEL_TRY(execute(conn, sql::upsert_archived_jobs(conn.dialect(), job)));
  return delete_live_rows(conn, job);
}

Status archive_job_keeping_bytes(sql::Connection& conn, const Job& job) {
  KORVEL_TRY(execute(conn, sql::upsert_archived_jobs(conn.dialect(), job)));
  // Must run before the live row is deleted, since it copies from that row.
  KORVEL_TRY(execute(conn, sql::update_archived_jobs_bytes_from_jobs(conn.dialect(), job.id)));
  return delete_live_rows(conn, job);
}

}  // namespace korvel::sql_common
