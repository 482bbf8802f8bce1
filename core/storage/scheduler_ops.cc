/*
 * Forwards the scheduler's maintenance calls to the open backend. Each function hands `dispatch`
 * one lambda for the SQL pool and one for Redis. The sweeps pass `ns` on even when it is absent,
 * because that selects the rows stored without a namespace rather than lifting the restriction.
 * Nothing is kept between calls; cutoffs and the current time come from the caller.
 */
#include "core/storage/scheduler_ops.h"

#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/history.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/retention.h"
#include "core/storage/redis_backend/sweeps.h"
#include "core/storage/sql_common/namespace_purge.h"
#include "core/storage/sql_common/revoke_purge_expiry.h"

namespace korvel::storage {

// `on_batch` is borrowed, not copied here, and runs while this call is still in progress, so a
// slow callback holds up the expiry of the next batch.
Result<uint64_t> expire_pending_jobs_listed(const Storage& storage, int64_t now_ms, const ExpiredBatchFn& on_batch) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::expire_pending_jobs_listed(p, now_ms, on_batch); }, [&](const RedisBackend& b) { return redis_backend::expire_pending_jobs(b, now_ms, on_batch); });
}

Result<int64_t> purge_completed_with_ttl_in(const Storage& storage, const std::optional<std::string>& ns,
                                            std::optional<int64_t> cutoff, int64_t now) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::purge_completed_with_ttl_in(p, ns, cutoff, now); }, [&](const RedisBackend& b) { return redis_backend::purge_completed_with_ttl(b, cutoff, now, redis_backend::NamespaceScope(std::in_place, ns)); });
}

Result<int64_t> purge_dead_with_ttl_in(const Storage& storage, const std::optional<std::string>& ns,
                                       std::optional<int64_t> cutoff, int64_t now) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_dead_with_ttl_in(p, ns, cutoff, now); }, [&](const RedisBackend& b) -> Result<int64_t> {
    // The outer optional is always set: with `ns` absent it holds an empty inner one, which means
    // the dead letters without a namespace. The uint64_t count is then cast to this function's
    // int64_t.
    KORVEL_ASSIGN_OR_RETURN(const uint64_t n, redis_backend::purge_dead_with_ttl(b, cutoff, now, std::optional<std::optional<std::string>>(std::in_place, ns)));
    return static_cast<int64_t>(n);
  });
}

Result<int64_t> purge_job_errors_in(const Storage& storage, const std::optional<std::string>& ns, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_job_errors_in(p, ns, cutoff); }, [&](const RedisBackend& b) { return redis_backend::purge_job_errors_in(b, ns, cutoff); });
}

Result<int64_t> purge_metrics_in(const Storage& storage, const std::optional<std::string>& ns, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_metrics_in(p, ns, cutoff); }, [&](const RedisBackend& b) { return redis_backend::purge_metrics_in(b, ns, cutoff); });
}

Result<int64_t> purge_task_logs_in(const Storage& storage, const std::optional<std::string>& ns, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_task_logs_in(p, ns, cutoff); }, [&](const RedisBackend& b) { return redis_backend::purge_task_logs_in(b, ns, cutoff); });
}

}  // namespace korvel::storage
