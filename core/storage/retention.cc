// The retention dispatchers and the publication of a namespace's effective retention.
#include "core/storage/retention.h"

#include "core/retention/windows.h"
#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/sql_common/retention.h"
#include "core/storage/sql_common/settings.h"

namespace korvel::storage {

Result<RetentionCounts> dry_run_retention(const Storage& storage, const RetentionCutoffs& cutoffs, int64_t now) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::dry_run_retention(p, cutoffs, now); }, not_on_redis("dry_run_retention"));
}

Result<int64_t> archive_old_jobs(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::archive_old_jobs(p, cutoff); }, not_on_redis("archive_old_jobs"));
}

Result<int64_t> trim_archived_over(const Storage& storage, const std::optional<std::string>& ns, int64_t max_rows) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::trim_archived_over(p, ns, max_rows); }, not_on_redis("trim_archived_over"));
}

Result<int64_t> purge_completed(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_completed(p, cutoff); }, not_on_redis("purge_completed"));
}

Result<int64_t> purge_job_errors(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_job_errors(p, cutoff); }, [&](const RedisBackend& b) { return redis_backend::purge_job_errors(b, cutoff); });
}

Result<int64_t> purge_task_logs(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_task_logs(p, cutoff); }, not_on_redis("purge_task_logs"));
}

Result<int64_t> purge_metrics(const Storage& storage, int64_t cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::purge_metrics(p, cutoff); }, not_on_redis("purge_metrics"));
}

Status effective_retention_report(const Storage& storage, const std::optional<std::string>& ns,
                                  const EffectiveRetention& report) {
  const std::string document = report.write_json();
  const std::string key = retention::effective_retention_key(ns);
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::set_setting(p, key, document); }, not_on_redis("effective_retention_report"));
}

}  // namespace korvel::storage
