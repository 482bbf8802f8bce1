/*
 * Supplies the single rounds that a purge loop repeats: find a limited set of due ids, delete
 * them, and report the count. Functions in `purge_batch` differ only in the statements they pass
 * to two templates, `archived_batch` for archived jobs and `id_batch` for tables whose rows can be
 * deleted by id alone. Both run the select and the deletes in one write transaction.
 * `delete_archived_rows` holds the longer clean-up for jobs and is also usable by other callers
 * that already have a transaction open.
 */
#include "core/storage/sql_common/purge_batch.h"

#include <utility>

#include "core/sql/builder/chunk.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/dependency_waits.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// One batch over archived jobs: the ids `select` finds, deleted with delete_archived_rows.
template <class Select>
Result<int64_t> archived_batch(const sql::SqlPool& pool, bool with_history, Select select) {
  // The connection is declared outside the transaction body and so outlives it; it is released
  // when the batch returns.
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<int64_t> {
    // `select` is a callable, so the statement is built and run only once the transaction is open.
    // The lambdas passed in capture by reference, which works because they finish before the
    // calling function returns.
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, query_texts(*conn, select()));
    // An empty list needs no check here, since `delete_archived_rows` returns 0 for it.
    return delete_archived_rows(*conn, ids, with_history);
  });
}

// One batch over a table whose rows go by id alone: the ids `select` finds, deleted by `del`.
template <class Select, class Delete>
Result<int64_t> id_batch(const sql::SqlPool& pool, Select select, Delete del) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, query_texts(*conn, select()));
    // Stops before a delete with an empty id list is built; the 0 tells the purge loop that
    // nothing is left.
    if (ids.empty()) return int64_t{0};
    // The ids are moved into the delete and must not be read afterwards.
    return execute(*conn, del(std::move(ids)));
  });
}

// Shared by the dead letter purges: they differ in how ids are chosen, but all delete by the same
// statement.
template <class Select>
Result<int64_t> dead_batch(const sql::SqlPool& pool, Select select) {
  return id_batch(pool, select,
                  [&](std::vector<std::string> ids) { return sql::delete_from_dead_letter_by_ids(pool.dialect(), std::move(ids)); });
}

}  // namespace

namespace purge_batch {

Result<int64_t> archived_by_window(const sql::SqlPool& pool, int64_t cutoff, int64_t limit) {
  // False keeps the job errors, logs and metrics of the deleted jobs.
  return archived_batch(pool, false, [&] {
    return sql::select_archived_jobs_ids_by_result_ttl_ms_null_completed_at(pool.dialect(), cutoff, limit);
  });
}

Result<int64_t> archived_by_result_ttl(const sql::SqlPool& pool, int64_t now, int64_t limit) {
  return archived_batch(pool, false, [&] {
    return sql::select_archived_jobs_ids_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
        pool.dialect(), now, limit);
  });
}

Result<int64_t> completed(const sql::SqlPool& pool, int64_t cutoff, int64_t limit) {
  // True makes this the one purge here that also removes job errors, task logs and task metrics
  // along with the jobs.
  return archived_batch(pool, true,
                        [&] { return sql::select_archived_jobs_ids_by_status_completed_at(pool.dialect(), cutoff, limit); });
}

Result<int64_t> archived_trim(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t limit) {
  return archived_batch(pool, false, [&] { return sql::select_archived_jobs_ids_oldest_in_namespace(pool.dialect(), ns, limit); });
}

Result<int64_t> dead_by_window(const sql::SqlPool& pool, int64_t cutoff, int64_t limit) {
  return dead_batch(pool,
                    [&] { return sql::select_dead_letter_ids_by_result_ttl_ms_null_failed_at(pool.dialect(), cutoff, limit); });
}

Result<int64_t> dead_by_result_ttl(const sql::SqlPool& pool, int64_t now, int64_t limit) {
  return dead_batch(pool, [&] {
    return sql::select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(pool.dialect(), now, limit);
  });
}

Result<int64_t> dead_failed_before(const sql::SqlPool& pool, int64_t cutoff, const std::optional<std::string>& ns,
                                   int64_t limit) {
  return dead_batch(pool, [&] { return sql::select_dead_letter_ids_failed_before(pool.dialect(), cutoff, ns, limit); });
}

Result<int64_t> dead_trim(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t limit) {
  return dead_batch(pool, [&] { return sql::select_dead_letter_ids_oldest_in_namespace(pool.dialect(), ns, limit); });
}

Result<int64_t> job_errors(const sql::SqlPool& pool, int64_t cutoff, int64_t limit) {
  return id_batch(
      pool, [&] { return sql::select_job_errors_ids_by_failed_at(pool.dialect(), cutoff, limit); },
      [&](std::vector<std::string> ids) { return sql::delete_from_job_errors_by_id(pool.dialect(), std::move(ids)); });
}

Result<int64_t> task_logs(const sql::SqlPool& pool, int64_t cutoff, int64_t limit) {
  return id_batch(
      pool, [&] { return sql::select_task_logs_ids_by_logged_at(pool.dialect(), cutoff, limit); },
      [&](std::vector<std::string> ids) { return sql::delete_from_task_logs_by_id(pool.dialect(), std::move(ids)); });
}

Result<int64_t> task_metrics(const sql::SqlPool& pool, int64_t cutoff, int64_t limit) {
  return id_batch(
      pool, [&] { return sql::select_task_metrics_ids_by_recorded_at(pool.dialect(), cutoff, limit); },
      [&](std::vector<std::string> ids) { return sql::delete_from_task_metrics_by_id(pool.dialect(), std::move(ids)); });
}

Result<int64_t> audit_before(const sql::SqlPool& pool, const std::string& ns, int64_t cutoff,
                             const std::optional<std::string>& access, int64_t limit) {
  return id_batch(
      pool, [&] { return sql::select_audit_log_ids_before(pool.dialect(), ns, cutoff, access, limit); },
      [&](std::vector<std::string> ids) { return sql::delete_from_audit_log_by_id(pool.dialect(), std::move(ids)); });
}

}  // namespace purge_batch

// Works in a fixed order: collect the jobs waiting on these ids, delete what refers to the ids,
// delete the jobs, then release the waiting ones. It opens no transaction itself, so the caller
// must hold one; otherwise a failure halfway could leave jobs without their edges.
Result<int64_t> delete_archived_rows(sql::Connection& conn, const std::vector<std::string>& ids,
                                     bool with_history) {
  if (ids.empty()) return int64_t{0};
  // A job that waits on one of these may wait on nothing else: with its dependency gone from both
  // tables, it is read again once the rows are removed.
  KORVEL_ASSIGN_OR_RETURN(const std::vector<std::string> waiting, waiting_dependents(conn, ids));
  // The pieces are views into `ids`, so `ids` must stay unchanged until both loops end. `waiting`
  // has to be collected before this point, because the loop below deletes the dependency edges
  // that tie those jobs to `ids`.
  const auto pieces = sql::chunks(ids, sql::kIdChunk);
  // The statements take a vector, so each use copies its piece; a piece serves several statements
  // and cannot be moved from.
  auto list = [](std::span<const std::string> c) { return std::vector<std::string>(c.begin(), c.end()); };
  for (std::span<const std::string> c : pieces) {
    KORVEL_TRY(execute(conn, sql::delete_from_job_dependencies_by_job_id_depends_on_job_id(conn.dialect(), list(c))));
    KORVEL_TRY(execute(conn, sql::delete_from_replay_history_by_original_job_id(conn.dialect(), list(c))));
  }
  if (with_history) {
    for (std::span<const std::string> c : pieces) {
      KORVEL_TRY(execute(conn, sql::delete_from_job_errors_by_job_id(conn.dialect(), list(c))));
      KORVEL_TRY(execute(conn, sql::delete_from_task_logs_by_job_id(conn.dialect(), list(c))));
      KORVEL_TRY(execute(conn, sql::delete_from_task_metrics_by_job_id(conn.dialect(), list(c))));
    }
  }
  // Only this statement's count is returned. Deleting 3 jobs with 10 edges gives 3, which keeps
  // the result comparable with the row limit of the purge loop.
  KORVEL_ASSIGN_OR_RETURN(const int64_t deleted,
                          execute(conn, sql::delete_from_archived_jobs_by_id(conn.dialect(), ids)));
  // Runs after the jobs are gone and in the same transaction, so an error returned here lets the
  // caller undo the deletions too, and no waiting job is left behind by a committed purge.
  KORVEL_TRY(release_jobs(conn, waiting));
  return deleted;
}

}  // namespace korvel::sql_common
