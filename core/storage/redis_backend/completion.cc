#include "core/storage/redis_backend/completion.h"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/records/uuid.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/claim.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/documents.h"
#include "core/storage/redis_backend/execution_claims.h"
#include "core/storage/redis_backend/history.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/push.h"
#include "core/storage/redis_backend/set_scan.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;

namespace {

constexpr const char* kTarget = "korvel_core::storage::redis_backend";
constexpr const char* kWakeTarget = "korvel_core::storage::redis_backend::jobs::dependents_wake";

// A completed job's dependents are read in SSCAN pages: the first inside the completion's
// transaction, the rest after it, so a job with many of them holds the server for no longer than a
// page. The set outlives the job's archiving, and a job enqueued as its dependent once the
// completion was applied waits for nothing.
std::string dependents_key(const redis::Store& b, const std::string& job_id) {
  return key(b, {"job", job_id, "dependents"});
}

Command first_dependents_page(const redis::Store& b, const std::string& job_id) {
  return set_scan_page(dependents_key(b, job_id), 0);
}

// Every dependent of `job_id`, from the reply to its first page on.
Result<std::vector<std::string>> dependents_of(Connection& conn, const redis::Store& b, const std::string& job_id,
                                               redis::ReplyView first_page) {
  return set_members_from(conn, dependents_key(b, job_id), first_page);
}

// Publishes one wake per (namespace, queue) of the Pending dependents, carrying the earliest due
// time among them. The dependents are read a page of documents at a time, so a job with many of
// them holds the server for no longer than one page. Only logs: the wake is a hint, the claim
// decides whether a dependent runs.
void wake_pending_dependents(Connection& conn, const redis::Store& b, const std::vector<std::string>& dependents) {
  if (dependents.empty()) return;
  std::map<std::pair<std::optional<std::string>, std::string>, int64_t> earliest;
  Status read = read_documents(conn, b, "job", "job", dependents,
                               [&](const std::string& id, Result<std::optional<std::string>> doc) -> Status {
                                 if (!doc.ok()) {
                                   sql_common::note_unreadable_job(id, doc.error());
                                   return {};
                                 }
                                 if (!*doc) return {};
                                 Result<Job> dep = decode_job_document(id, **doc);
                                 if (!dep.ok()) {
                                   sql_common::note_unreadable_job(id, dep.error());
                                   return {};
                                 }
                                 if (dep->status != JobStatus::Pending) return {};
                                 auto [at, fresh] = earliest.try_emplace({dep->ns, dep->queue}, dep->scheduled_at);
                                 if (!fresh && dep->scheduled_at < at->second) at->second = dep->scheduled_at;
                                 return {};
                               });
  if (!read.ok()) {
    KORVEL_LOG_WARN(kWakeTarget, "push-dispatch: reading dependents to wake failed: {}", read.error().to_string());
    return;
  }
  if (earliest.empty()) return;
  // The claims of every process that remember these jobs waiting walk them again (see claim.h).
  Pipeline p;
  for (const auto& [group, due] : earliest) {
    p.add(Command("HINCRBY").arg(pending_walks_key(b, group.second)).arg("releases").arg(1), true);
    publish_enqueue_wake(b, p, group.first, group.second, due);
  }
  Status sent = push_dispatch_wake(b, p, conn);
  if (!sent.ok()) {
    KORVEL_LOG_WARN(kWakeTarget, "waking the claims of dependents (walk marks, PUBLISH) failed: {}", sent.error().to_string());
  }
}

// Releases a completed job's unique key when it still holds it; a failure is only logged, since the
// completion stands.
void release_unique_key(Connection& conn, const redis::Store& b, const Job& job) {
  Status released = compare_and_delete(conn, b, job.ns, *job.unique_key, job.id);
  if (!released.ok()) {
    KORVEL_LOG_WARN(kTarget, "releasing the unique key of completed job {} failed: {}", job.id,
                    released.error().to_string());
  }
}

// The job as stored Pending again, its run state cleared.
Job back_to_pending(Job job, int64_t scheduled_at) {
  job.status = JobStatus::Pending;
  job.scheduled_at = scheduled_at;
  job.started_at.reset();
  job.completed_at.reset();
  job.error.reset();
  return job;
}

Status put_back(const redis::Store& b, const std::string& job_id, int64_t scheduled_at,
                const std::optional<std::string>& ns, std::optional<int32_t> retry, bool& settled) {
  return with_connection(b, [&](Connection& conn) -> Status {
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, job_id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              settled = false;
                              if (!current || !visible_in(current->ns, ns)) return false;
                              // A retry puts back only the attempt it settles.
                              settled = retry && (current->status != JobStatus::Running || current->retry_count != *retry);
                              if (settled) return false;
                              Job job = back_to_pending(*current, scheduled_at);
                              if (retry && job.retry_count < std::numeric_limits<int32_t>::max()) ++job.retry_count;
                              pipe_store_pending(b, tx, job, *current, retry.has_value());
                              return true;
                            }));
    if (!done && !settled) return CoreError::job_not_found(job_id);
    return {};
  });
}

// The run metric of a completed job: succeeded, with the task's wall time.
MetricEntry completion_metric(const CompletedJob& c, const std::optional<std::string>& job_ns, int64_t now) {
  return MetricEntry{records::new_uuid_v7(), c.task_name, c.job_id, c.wall_time_ns, 0, true, now, job_ns};
}

// The whole batch in one optimistic transaction: every job WATCHed and read at once, all archive
// moves (which drop the execution claims too), the run metrics and the first page of each job's
// dependents in one MULTI. False (nothing written) when a job is missing, invisible, not Running
// or listed twice, or when another client changed one of them meanwhile: the caller then settles
// the entries one by one.
Result<bool> complete_together(Connection& conn, const redis::Store& b, const std::vector<CompletedJob>& completions,
                               const std::optional<std::string>& ns) {
  std::vector<std::string> ids;
  for (const CompletedJob& c : completions) ids.push_back(c.job_id);
  if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) return false;
  const std::vector<std::string> keys = job_keys(b, ids);
  Pipeline look;
  look.add(Command("WATCH").args(keys), true);
  look.add(Command("MGET").args(keys));
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies seen, look.run(conn));
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> docs, seen.replies[0].optional_text_list());
  const int64_t now = clock::now_ms();
  std::vector<Job> done;
  Pipeline tx(true);
  for (size_t i = 0; i < completions.size(); ++i) {
    std::optional<Job> current;
    if (docs[i]) {
      KORVEL_ASSIGN_OR_RETURN(Job job, Job::read_json(*docs[i]));
      current = std::move(job);
    }
    if (!current || !visible_in(current->ns, ns) || current->status != JobStatus::Running ||
        (completions[i].attempt && current->retry_count != *completions[i].attempt)) {
      KORVEL_TRY(conn.query(Command("UNWATCH")));
      return false;
    }
    Job job = std::move(*current);
    job.status = JobStatus::Complete;
    job.completed_at = now;
    job.result = completions[i].result;
    pipe_archive_job(b, tx, job, JobStatus::Running, job.write_json());
    pipe_metric(b, tx, completion_metric(completions[i], job.ns, now));
    tx.add(first_dependents_page(b, job.id));
    done.push_back(std::move(job));
  }
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies applied, tx.run(conn));
  if (!applied.applied) return false;
  std::vector<std::string> dependents;
  for (size_t i = 0; i < done.size(); ++i) {
    if (done[i].unique_key) release_unique_key(conn, b, done[i]);
    Result<std::vector<std::string>> mine = dependents_of(conn, b, done[i].id, applied.replies[i]);
    if (!mine.ok()) {
      KORVEL_LOG_WARN(kWakeTarget, "push-dispatch: reading dependents to wake failed: {}", mine.error().to_string());
      continue;
    }
    for (std::string& d : *mine) dependents.push_back(std::move(d));
  }
  wake_pending_dependents(conn, b, dependents);
  return true;
}

}  // namespace

Status complete_job(const redis::Store& b, const std::vector<CompletedJob>& completions,
                    const std::optional<std::string>& ns) {
  if (completions.empty()) return {};
  KORVEL_ASSIGN_OR_RETURN(const bool together, with_connection(b, [&](Connection& conn) {
                            return complete_together(conn, b, completions, ns);
                          }));
  if (together) return {};
  for (const CompletedJob& c : completions) {
    KORVEL_TRY(wake_dependents(b, c.job_id, c.result, ns, c.attempt));
    KORVEL_TRY(clear_execution_claim(b, c.job_id, std::nullopt));
    Status metric = with_connection(b, [&](Connection& conn) -> Status {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> archived, load_archived_job(conn, b, c.job_id));
      Pipeline p;
      pipe_metric(b, p, completion_metric(c, archived ? archived->ns : ns, clock::now_ms()));
      KORVEL_TRY(p.run(conn));
      return {};
    });
    // The completion stands whatever becomes of its metric.
    if (!metric.ok()) {
      KORVEL_LOG_WARN(kTarget, "recording the metric of completed job {} failed: {}", c.job_id,
                      metric.error().to_string());
    }
  }
  return {};
}

Status wake_dependents(const redis::Store& b, const std::string& job_id, std::optional<Bytes> result,
                       const std::optional<std::string>& ns, std::optional<int32_t> attempt) {
  return with_connection(b, [&](Connection& conn) -> Status {
    std::optional<Job> completed;
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, job_id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              completed.reset();
                              if (!current || !visible_in(current->ns, ns) || current->status != JobStatus::Running ||
                                  (attempt && current->retry_count != *attempt)) {
                                return false;
                              }
                              Job job = *current;
                              job.status = JobStatus::Complete;
                              job.completed_at = clock::now_ms();
                              job.result = result;
                              pipe_archive_job(b, tx, job, JobStatus::Running, job.write_json());
                              tx.add(first_dependents_page(b, job_id));
                              completed = std::move(job);
                              return true;
                            }));
    if (!done || !completed) return CoreError::job_not_found(job_id);
    if (completed->unique_key) release_unique_key(conn, b, *completed);
    Result<std::vector<std::string>> dependents =
        done->replies.empty() ? Result<std::vector<std::string>>(std::vector<std::string>())
                              : dependents_of(conn, b, job_id, done->replies.front());
    if (!dependents.ok()) {
      KORVEL_LOG_WARN(kWakeTarget, "push-dispatch: reading dependents to wake failed: {}", dependents.error().to_string());
      return {};
    }
    wake_pending_dependents(conn, b, *dependents);
    return {};
  });
}

Result<bool> schedule_retry(const redis::Store& b, const std::string& job_id, int32_t attempt,
                            int64_t next_attempt_at_ms, const std::optional<std::string>& ns) {
  bool settled = false;
  KORVEL_TRY(put_back(b, job_id, next_attempt_at_ms, ns, attempt, settled));
  return !settled;
}

Status reschedule_job(const redis::Store& b, const std::string& job_id, int64_t scheduled_at_ms,
                      const std::optional<std::string>& ns) {
  bool settled = false;
  return put_back(b, job_id, scheduled_at_ms, ns, std::nullopt, settled);
}

Result<bool> give_back_job(const redis::Store& b, const FenceQuery& claim, int64_t scheduled_at_ms,
                           const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, claim.job_id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              if (!current || current->status != JobStatus::Running ||
                                  current->retry_count != claim.expected_retry_count || !visible_in(current->ns, ns)) {
                                return false;
                              }
                              // The claim is watched too: a claim re-owned or taken after this check
                              // undoes the transaction, and the next round sees it.
                              KORVEL_TRY(conn.query(Command("WATCH").arg(key(b, {"exec_claim", claim.job_id}))));
                              KORVEL_ASSIGN_OR_RETURN(const bool lost, claim_fence_lost(b, conn, claim, ns));
                              if (lost) return false;
                              pipe_store_pending(b, tx, back_to_pending(*current, scheduled_at_ms), *current, true);
                              return true;
                            }));
    return done.has_value();
  });
}

Result<bool> requeue_job(const redis::Store& b, const std::string& job_id, int64_t scheduled_at_ms) {
  return with_connection(b, [&](Connection& conn) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, job_id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              if (!current || current->status != JobStatus::Running) return false;
                              Job job = back_to_pending(*current, scheduled_at_ms);
                              job.cancel_requested = false;
                              pipe_store_pending(b, tx, job, *current, true);
                              tx.add(Command("SREM").arg(key(b, {"jobs", "cancel_requested"})).arg(job_id), true);
                              return true;
                            }));
    return done.has_value();
  });
}

}  // namespace korvel::storage::redis_backend
