// The retention dispatchers and the publication of a namespace's effective retention.
#include "core/storage/retention.h"

#include "core/retention/windows.h"
#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/archive.h"
#include "core/storage/redis_backend/control.h"
#include "core/storage/redis_backend/history.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/retention.h"
#include "core/storage/sql_common/retention.h"
#include "core/storage/sql_common/settings.h"

namespace korvel::storage {

// `dispatch` runs the lambda that matches the open backend. `now` comes from the caller and goes
// on unchanged, so either backend counts as of that one instant.
Result<RetentionCounts> dry_run_retention(const Storage& storage, const RetentionCutoffs& cutoffs, int64_t now) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::dry_run_retention(p, cutoffs, now); }, [&](const RedisBackend& b) { return redis_backend::dry_run_retention(b, cutoffs, now); });
}

Result<int64_t> archive_old_jobs(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::archive_old_jobs(p, cutoff); }, [&](const RedisBackend& b) -> Result<int64_t> {
    // The Redis side counts in uint64_t while this call reports int64_t, so its lambda unwraps and
    // converts the number; an error leaves through the macro before the conversion. The lambda's
    // return type is spelled out because the error and the number are returned as different types.
    KORVEL_ASSIGN_OR_RETURN(const uint64_t n, redis_backend::archive_old_jobs(b, cutoff));
    return static_cast<int64_t>(n);
  });
}

// The limit here is a number of rows, not an age, so no cutoff is passed; `ns` reaches the backend
// as it is, absent included.
Result<int64_t> trim_archived_over(const Storage& storage, const std::optional<std::string>& ns, int64_t max_rows) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::trim_archived_over(p, ns, max_rows); }, [&](const RedisBackend& b) { return redis_backend::trim_archived_over(b, ns, max_rows); });
}

Result<int64_t> purge_completed(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_completed(p, cutoff); }, [&](const RedisBackend& b) -> Result<int64_t> {
    // Same conversion as in archive_old_jobs: only a successful count is cast.
    KORVEL_ASSIGN_OR_RETURN(const uint64_t n, redis_backend::purge_completed(b, cutoff));
    return static_cast<int64_t>(n);
  });
}

// No namespace is passed, so the cutoff is the whole selection; purge_job_errors_in is the form
// limited to one namespace.
Result<int64_t> purge_job_errors(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_job_errors(p, cutoff); }, [&](const RedisBackend& b) { return redis_backend::purge_job_errors(b, cutoff); });
}

Result<int64_t> purge_task_logs(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_task_logs(p, cutoff); }, [&](const RedisBackend& b) { return redis_backend::purge_task_logs(b, cutoff); });
}

Result<int64_t> purge_metrics(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_metrics(p, cutoff); }, [&](const RedisBackend& b) { return redis_backend::purge_metrics(b, cutoff); });
}

Status effective_retention_report(const Storage& storage, const std::optional<std::string>& ns,
                                  const EffectiveRetention& report) {
  // The document and its key are built once, before a backend is chosen, so either kind of storage
  // gets the same text under the same key. The lambdas borrow both strings, which live until
  // `dispatch` returns.
  const std::string document = report.write_json();
  const std::string key = retention::effective_retention_key(ns);
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::set_setting(p, key, document); }, [&](const RedisBackend& b) { return redis_backend::set_setting(b, key, document); });
}

}  // namespace korvel::storage
