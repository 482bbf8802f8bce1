/*
 * Deletes expired rows of one namespace by pairing a select statement with a delete statement and
 * running the pair in repeated small transactions. The public functions pick the pair, `sweep`
 * loops it through `purge_in_batches`, and `batch` does one round of finding and deleting.
 * Archived jobs and dead letters can take two sweeps, one against a cutoff and one against the
 * current time, while job errors, metrics and logs take one.
 */
#include "core/storage/sql_common/namespace_purge.h"

#include <vector>

#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/sql/statements/namespace_retention.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/purge_batch.h"

namespace korvel::sql_common {
namespace {


using SelectIds = Result<sql::Statement> (*)(sql::Dialect, int64_t, std::optional<std::string>, int64_t);
using DeleteIds = Result<sql::Statement> (*)(sql::Dialect, std::vector<std::string>);

// One batch: the ids `select` finds, then, in the same transaction, their deletion. Archived jobs
// go with their edges and replay history; other rows by id alone.
Result<int64_t> batch(const sql::SqlPool& pool, SelectIds select, DeleteIds del, int64_t bound,
                      const std::optional<std::string>& ns, int64_t limit) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, query_texts(*conn, select(conn.dialect(), bound, ns, limit)));
    // Zero is below the full batch size, so returning it also ends the loop in `purge_in_batches`.
    if (ids.empty()) return int64_t{0};
    // A null `del` marks archived jobs, which need more than one delete statement. Passing false
    // leaves their job errors, logs and metrics in place.
    if (del == nullptr) return delete_archived_rows(*conn, ids, false);
    return execute(*conn, del(conn.dialect(), std::move(ids)));
  });
}

Result<int64_t> sweep(const sql::SqlPool& pool, SelectIds select, DeleteIds del, int64_t bound,
                      const std::optional<std::string>& ns) {
  // Without a budget each round asks for up to 500 rows, so one sweep removes at most 200 * 500 =
  // 100,000 rows. The default reporter logs a warning when that cap is reached.
  return sql_common::purge_in_batches(std::nullopt,
                                 [&](int64_t limit) { return batch(pool, select, del, bound, ns, limit); });
}

// Phase 1 by window (only with a cutoff), then phase 2 by each row's own result TTL.
Result<int64_t> two_phase(const sql::SqlPool& pool, SelectIds by_window, SelectIds by_ttl, DeleteIds del,
                          const std::optional<std::string>& ns, std::optional<int64_t> cutoff, int64_t now) {
  int64_t total = 0;
  if (cutoff) {
    // An error here returns at once, so the second phase does not start.
    KORVEL_ASSIGN_OR_RETURN(total, sweep(pool, by_window, del, *cutoff, ns));
  }
  // The bound is `now` here, not the cutoff. If this sweep fails, the caller gets only the error,
  // without the count of rows the first phase has already deleted.
  KORVEL_ASSIGN_OR_RETURN(const int64_t by_own_ttl, sweep(pool, by_ttl, del, now, ns));
  return total + by_own_ttl;
}

}  // namespace

Result<int64_t> purge_completed_with_ttl_in(const sql::SqlPool& pool, const std::optional<std::string>& ns,
                                            std::optional<int64_t> cutoff, int64_t now) {
  // The nullptr sends each batch to `delete_archived_rows`.
  return two_phase(pool, sql::select_archived_jobs_ids_window_expired_in_namespace,
                   sql::select_archived_jobs_ids_result_ttl_expired_in_namespace, nullptr, ns, cutoff, now);
}

Result<int64_t> purge_dead_with_ttl_in(const sql::SqlPool& pool, const std::optional<std::string>& ns,
                                       std::optional<int64_t> cutoff, int64_t now) {
  return two_phase(pool, sql::select_dead_letter_ids_window_expired_in_namespace,
                   sql::select_dead_letter_ids_result_ttl_expired_in_namespace, sql::delete_from_dead_letter_by_ids, ns, cutoff, now);
}

Result<int64_t> purge_job_errors_in(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t cutoff) {
  return sweep(pool, sql::select_job_errors_ids_before_in_namespace, sql::delete_from_job_errors_by_id, cutoff, ns);
}

Result<int64_t> purge_metrics_in(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t cutoff) {
  return sweep(pool, sql::select_task_metrics_ids_before_in_namespace, sql::delete_from_task_metrics_by_id, cutoff, ns);
}

Result<int64_t> purge_task_logs_in(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t cutoff) {
  return sweep(pool, sql::select_task_logs_ids_before_in_namespace, sql::delete_from_task_logs_by_id, cutoff, ns);
}

}  // namespace korvel::sql_common
