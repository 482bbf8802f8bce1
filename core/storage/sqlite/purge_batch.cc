/*
 * Runs one delete batch for each retention rule. The four entry points differ only in the select
 * they hand to archived_batch or dead_batch, which run that select and the delete in one
 * transaction. Archived rows go through delete_archived_rows, which clears the rows that refer to
 * them first; dead letters need a single delete.
 */
#include "core/storage/sqlite/purge_batch.h"

#include "core/sql/builder/chunk.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kD = sql::Dialect::Sqlite;

Result<std::vector<std::string>> select_ids(sql::SqliteConnection& conn, const Result<sql::Statement>& stmt) {
  return query_all<std::string>(conn, stmt, [](const sql::SqliteRow& r) { return r.text(0); });
}

template <class Select>
Result<int64_t> archived_batch(sql::SqlitePool& pool, Select select) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  // Immediate takes the write lock before the select, so no other writer can change the chosen
  // rows between reading their ids and deleting them.
  return in_transaction(*conn, sql::SqliteTxnKind::Immediate, [&]() -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, select_ids(*conn, select()));
    // with_history is false, so job errors, task logs and task metrics stay behind; those have
    // cutoffs of their own in RetentionCutoffs.
    return delete_archived_rows(*conn, ids, false);
  });
}

template <class Select>
Result<int64_t> dead_batch(sql::SqlitePool& pool, Select select) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return in_transaction(*conn, sql::SqliteTxnKind::Immediate, [&]() -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, select_ids(*conn, select()));
    return execute(*conn, sql::delete_from_dead_letter_by_ids(kD, std::move(ids)));
  });
}

}  // namespace

namespace purge_batch {

Result<int64_t> archived_by_window(sql::SqlitePool& pool, int64_t cutoff, int64_t limit) {
  return archived_batch(pool, [&] { return sql::select_archived_jobs_ids_by_result_ttl_ms_null_completed_at(kD, cutoff, limit); });
}

Result<int64_t> archived_by_result_ttl(sql::SqlitePool& pool, int64_t now, int64_t limit) {
  return archived_batch(pool, [&] {
    return sql::select_archived_jobs_ids_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
        kD, now, limit);
  });
}

Result<int64_t> dead_by_window(sql::SqlitePool& pool, int64_t cutoff, int64_t limit) {
  return dead_batch(pool, [&] { return sql::select_dead_letter_ids_by_result_ttl_ms_null_failed_at(kD, cutoff, limit); });
}

Result<int64_t> dead_by_result_ttl(sql::SqlitePool& pool, int64_t now, int64_t limit) {
  return dead_batch(pool, [&] {
    return sql::select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(kD, now, limit);
  });
}

}  // namespace purge_batch

Result<int64_t> delete_archived_rows(sql::SqliteConnection& conn, const std::vector<std::string>& ids,
                                     bool with_history) {
  if (ids.empty()) return int64_t{0};
  // The deletes from the related tables run per piece of at most kIdChunk ids. All pieces share
  // the caller's transaction, so when a later one fails it is the caller's rollback that restores
  // the earlier ones.
  const auto pieces = sql::chunks(ids, sql::kIdChunk);
  auto list = [](std::span<const std::string> c) { return std::vector<std::string>(c.begin(), c.end()); };
  for (std::span<const std::string> c : pieces) {
    KORVEL_TRY(execute(conn, sql::delete_from_job_dependencies_by_job_id_depends_on_job_id(kD, list(c))));
    KORVEL_TRY(execute(conn, sql::delete_from_replay_history_by_original_job_id(kD, list(c))));
  }
  if (with_history) {
    for (std::span<const std::string> c : pieces) {
      KORVEL_TRY(execute(conn, sql::delete_from_job_errors_by_job_id(kD, list(c))));
      KORVEL_TRY(execute(conn, sql::delete_from_task_logs_by_job_id(kD, list(c))));
      KORVEL_TRY(execute(conn, sql::delete_from_task_metrics_by_job_id(kD, list(c))));
    }
  }
  // One statement over the whole list, so its changed-row count is the result without adding up
  // pieces. An id with no archived row, or one listed twice, adds nothing to it.
  return execute(conn, sql::delete_from_archived_jobs_by_id(kD, ids));
}

}  // namespace korvel::sqlite
