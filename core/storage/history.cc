// The plain dispatchers of task logs, the audit log, durable steps, metrics and replay history.
#include "core/storage/history.h"

#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/audit.h"
#include "core/storage/redis_backend/history.h"
#include "core/storage/redis_backend/steps.h"
#include "core/storage/sql_common/audit.h"
#include "core/storage/sql_common/metrics.h"
#include "core/storage/sql_common/replay.h"
#include "core/storage/sql_common/steps.h"
#include "core/storage/sql_common/task_logs.h"

namespace korvel::storage {

// ---- Task logs ----------------------------------------------------------------------------------

Status write_task_log(const Storage& storage, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& ns) {
  // The arguments are captured by reference, which holds because the dispatch runs on the caller's
  // thread and is done before this function returns. A new parameter has to be passed on in both
  // lambdas, or the two backends drift apart.
  return dispatch(storage, [&](const sql::SqlPool& p) {
    // job_id comes before task_name here, the reverse of record_metric. Both are strings, so a
    // swapped pair still compiles and files the line under the wrong job.
    return sql_common::write_task_log(p, job_id, task_name, level, message, extra, ns);
  }, [&](const RedisBackend& b) { return redis_backend::write_task_log(b, job_id, task_name, level, message, extra, ns); });
}

// The whole log comes back in one vector and there is no limit to pass, so memory grows with the
// number of lines; query_task_logs is the bounded read.
Result<std::vector<LogEntry>> get_task_logs(const Storage& storage, const std::string& job_id,
                                            const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_task_logs(p, job_id, ns); }, [&](const RedisBackend& b) { return redis_backend::get_task_logs(b, job_id, ns); });
}

// task_name, level and ns share one type and filter independently; std::nullopt leaves that filter
// out. With task_name "mail", no level, since 1000 and limit 50, lines of "mail" at any level
// logged at 1000 or later qualify, and the newest 50 come back.
Result<std::vector<LogEntry>> query_task_logs(const Storage& storage, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since, int64_t limit,
                                              const std::optional<std::string>& ns) {
  return dispatch(storage,
                  [&](const sql::SqlPool& p) { return sql_common::query_task_logs(p, task_name, level, since, limit, ns); }, [&](const RedisBackend& b) { return redis_backend::query_task_logs(b, task_name, level, since, limit, ns); });
}

// ---- Audit log ----------------------------------------------------------------------------------

Status append_audit(const Storage& storage, const std::vector<AuditRecord>& records) {
  // The batch goes to the backend whole, not record by record, which is what lets a SQL backend
  // make it all or nothing. After an error the same batch can be sent again, since ids already
  // stored keep their first copy.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::append_audit(p, records); },
                  [&](const RedisBackend& b) { return redis_backend::append_audit(b, records); });
}

// The cutoffs are neighbours of one type, so their order matters. With cutoff 1000 and read_cutoff
// 5000, a "read" record from 3000 is deleted while a record of another kind from 3000 stays.
Result<int64_t> prune_audit(const Storage& storage, const std::string& ns, int64_t cutoff, int64_t read_cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::prune_audit(p, ns, cutoff, read_cutoff); },
                  [&](const RedisBackend& b) { return redis_backend::prune_audit(b, ns, cutoff, read_cutoff); });
}

// ---- Durable steps ------------------------------------------------------------------------------

Result<std::vector<RecordedStep>> load_steps(const Storage& storage, const std::string& job_id,
                                             const std::optional<std::string>& ns) {
  // Unlike the commits below, this read takes no fence, so the list can be out of date as soon as
  // an attempt commits another step.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::load_steps(p, job_id, ns); }, [&](const RedisBackend& b) { return redis_backend::load_steps(b, job_id, ns); });
}

// Both true and false are successes: true means a repeated commit found its own step already
// stored. Only the error side of the Result means that the step was not accepted.
Result<bool> commit_run(const Storage& storage, const StepFence& fence, const PendingStep& step, StepLimits limits,
                        StepTally* tally) {
  // tally goes to the SQL side alone and may be null, its default. On Redis it stays as the caller
  // passed it, so no caller may count on it being updated.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::commit_run(p, fence, step, limits, tally); }, [&](const RedisBackend& b) { return redis_backend::commit_run(b, fence, step, limits); });
}

// wake_at is passed on as given, neither compared with the clock nor clamped here, so a time
// already past reaches the backend unchanged.
Result<SleepCommit> commit_sleep(const Storage& storage, const StepFence& fence, const PendingStep& step,
                                 int64_t wake_at, StepLimits limits) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::commit_sleep(p, fence, step, wake_at, limits); }, [&](const RedisBackend& b) { return redis_backend::commit_sleep(b, fence, step, wake_at, limits); });
}

// ---- Metrics and replay history -----------------------------------------------------------------

Status record_metric(const Storage& storage, const std::string& task_name, const std::string& job_id,
                     int64_t wall_time_ns, int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    // wall_time_ns and memory_bytes are adjacent and both int64_t, so the compiler cannot catch a
    // swap of the two.
    return sql_common::record_metric(p, task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns);
  }, [&](const RedisBackend& b) { return redis_backend::record_metric(b, task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns); });
}

// since is not optional: to read every metric, pass a value at or below the oldest recorded time.
// No limit can be given, so since is also what keeps the result small.
Result<std::vector<MetricEntry>> get_job_metrics(const Storage& storage, int64_t since,
                                                 const std::optional<std::string>& task_name,
                                                 const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_job_metrics(p, since, task_name, ns); }, [&](const RedisBackend& b) { return redis_backend::get_job_metrics(b, since, task_name, ns); });
}

// The outcomes are handed on without being compared; whether the replay matched the original is
// not decided here. An absent result is distinct from an empty Bytes, so pass std::nullopt when
// there was none.
Status record_replay(const Storage& storage, const std::string& original_job_id, const std::string& replay_job_id,
                     const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                     const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return sql_common::record_replay(p, original_job_id, replay_job_id, original_result, replay_result, original_error,
                                 replay_error);
  }, [&](const RedisBackend& b) { return redis_backend::record_replay(b, original_job_id, replay_job_id, original_result, replay_result, original_error, replay_error); });
}

// The look-up goes by the original job's id. Passing the id of a replay finds only replays that
// were made of that replay in turn.
Result<std::vector<ReplayHistoryEntry>> get_replay_history(const Storage& storage, const std::string& original_job_id) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::get_replay_history(p, original_job_id); }, [&](const RedisBackend& b) { return redis_backend::get_replay_history(b, original_job_id); });
}

}  // namespace korvel::storage
