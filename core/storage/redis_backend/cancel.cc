/*
 * Cancels jobs, records cancel requests and progress, and reads dependency sets. Job writes go
 * through update_job_watched, whose callback checks the current document and either returns false
 * to leave it alone or queues commands and returns true; an empty result tells the caller that
 * nothing was written. cancel_job and mark_cancelled first archive the job itself, then cascade to
 * its dependents in separate transactions, so an error from the cascade can leave the job
 * cancelled and some dependents still pending. The cancel-requested set links request_cancel,
 * is_cancel_requested and mark_cancelled.
 */
#include "core/storage/redis_backend/cancel.h"

#include <deque>
#include <unordered_set>

#include "core/clock/clock.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/set_scan.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;

namespace {

// One set of job ids for the whole store, not split by namespace; callers check visibility on the
// job's document instead.
std::string cancel_requested_key(const redis::Store& b) { return key(b, {"jobs", "cancel_requested"}); }

// The set itself carries no namespace, so the job is looked up first when `ns` is given. Without
// `ns` the set is read directly, whether or not the job exists.
Result<std::vector<std::string>> dependency_set(const redis::Store& b, const std::string& job_id,
                                                const std::optional<std::string>& ns, std::string_view family) {
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<std::string>> {
    if (ns) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, lookup_job(conn, b, job_id, ns));
      if (!job) return std::vector<std::string>();
    }
    return set_members(conn, key(b, {"job", job_id, family}));
  });
}

}  // namespace

Result<CancelOutcome> cancel_job(const redis::Store& b, const std::string& job_id, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(const bool cancelled, with_connection(b, [&](Connection& conn) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, job_id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              // Tested on the document the transaction watches, so a job claimed
                              // just before the write is seen as Running and left alone.
                              if (!current || !visible_in(current->ns, ns) || current->status != JobStatus::Pending) return false;
                              Job job = *current;
                              job.status = JobStatus::Cancelled;
                              job.completed_at = clock::now_ms();
                              // The old status is passed separately because `job` already says
                              // Cancelled.
                              pipe_archive_job(b, tx, job, JobStatus::Pending, job.write_json());
                              return true;
                            }));
    return done.has_value();
  }));
  // Dependents are touched only after the job's own cancellation went through; a refused cancel
  // must not end them.
  if (!cancelled) return CancelOutcome{};
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> dependents, cascade_dependents(b, job_id, kDependencyCancelledReason, ns));
  return CancelOutcome{true, std::move(dependents)};
}

Result<std::vector<Job>> cascade_dependents(const redis::Store& b, const std::string& root_id, std::string_view reason,
                                            const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) { return cascade_dependents_on(conn, b, root_id, reason, ns); });
}

// Works in two phases: it collects every reachable id, then ends the jobs one transaction at a
// time. A failed read in the first phase therefore changes nothing, while a failure in the second
// returns the error and leaves the jobs ended before it archived.
Result<std::vector<Job>> cascade_dependents_on(Connection& conn, const redis::Store& b, const std::string& root_id,
                                               std::string_view reason, const std::optional<std::string>& ns) {
  const int64_t now = clock::now_ms();
  // Names the root, not the direct parent: if C depends on B and B on A, cancelling A gives C the
  // error "dependency cancelled: A".
  const std::string error = std::string(reason) + ": " + root_id;
  std::vector<std::string> order;
  std::deque<std::string> queue{root_id};
  // Holding the root from the start keeps a cycle from listing it among its own dependents. If A
  // has dependents B and C, both lead to D, and D leads back to A, the order is B, C, D.
  std::unordered_set<std::string> seen{root_id};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> next, set_members(conn, key(b, {"job", id, "dependents"})));
    for (std::string& d : next) {
      if (!seen.insert(d).second) continue;
      // This copy must come before the move on the next line, which empties `d`.
      order.push_back(d);
      queue.push_back(std::move(d));
    }
  }
  std::vector<Job> ended;
  for (const std::string& id : order) {
    std::optional<Job> stored;
    KORVEL_TRY(update_job_watched(conn, b, id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
      // The callback can run again when the document changes under it, so a job kept by an earlier
      // run is dropped before deciding anew.
      stored.reset();
      // Skipping a job here does not spare those behind it: their ids were gathered without
      // looking at status or namespace.
      if (!current || !visible_in(current->ns, ns) || current->status != JobStatus::Pending) return false;
      Job job = *current;
      job.status = JobStatus::Cancelled;
      job.completed_at = now;
      job.error = error;
      pipe_archive_job(b, tx, job, JobStatus::Pending, job.write_json());
      stored = std::move(job);
      return true;
    }));
    if (stored) ended.push_back(std::move(*stored));
  }
  return ended;
}

// Only records the wish: the job stays Running until mark_cancelled ends it. Asking again while it
// runs succeeds again, as the flag and the set entry are simply rewritten.
Result<bool> request_cancel(const redis::Store& b, const std::string& job_id, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, job_id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              if (!current || !visible_in(current->ns, ns) || current->status != JobStatus::Running) return false;
                              Job job = *current;
                              job.cancel_requested = true;
                              // The document's flag and the set entry are queued in one
                              // transaction, so neither is written without the other.
                              tx.add(Command("SET").arg(job_key(b, job_id)).arg(job.write_json()), true);
                              tx.add(Command("SADD").arg(cancel_requested_key(b)).arg(job_id), true);
                              return true;
                            }));
    return done.has_value();
  });
}

// Answers from the set, not from the document's flag; the document is loaded only to check the
// namespace.
Result<bool> is_cancel_requested(const redis::Store& b, const std::string& job_id, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<bool> {
    if (ns) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, lookup_job(conn, b, job_id, ns));
      if (!job) return false;
    }
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(Command("SISMEMBER").arg(cancel_requested_key(b)).arg(job_id)));
    KORVEL_ASSIGN_OR_RETURN(const int64_t in, r.view().integer());
    return in == 1;
  });
}

Result<CancelOutcome> mark_cancelled(const redis::Store& b, const std::string& job_id,
                                     const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(const bool cancelled, with_connection(b, [&](Connection& conn) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, job_id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              // Unlike cancel_job there is no status test, so a caller must be
                              // sure the job is to end.
                              if (!current || !visible_in(current->ns, ns)) return false;
                              Job job = *current;
                              job.status = JobStatus::Cancelled;
                              job.completed_at = clock::now_ms();
                              job.error = "cancelled by request";
                              // The status being left is read from `current`, since it may be any
                              // status and `job` has already been overwritten.
                              pipe_archive_job(b, tx, job, current->status, job.write_json());
                              // Clears the request together with the archiving, so
                              // is_cancel_requested stops reporting a job that has ended.
                              tx.add(Command("SREM").arg(cancel_requested_key(b)).arg(job_id), true);
                              return true;
                            }));
    return done.has_value();
  }));
  if (!cancelled) return CancelOutcome{};
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> dependents, cascade_dependents(b, job_id, kDependencyCancelledReason, ns));
  return CancelOutcome{true, std::move(dependents)};
}

Status update_progress(const redis::Store& b, const std::string& job_id, int64_t progress,
                       const std::optional<std::string>& ns) {
  // Checked on the 64-bit value, before the cast to int32_t below could change it. 0 and 100 pass,
  // -1 and 101 do not.
  if (progress < 0 || progress > 100) return CoreError::other("progress must be between 0 and 100");
  return with_connection(b, [&](Connection& conn) -> Status {
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, job_id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              // Neither the status nor the previous value is compared, so progress
                              // can also go down.
                              if (!current || !visible_in(current->ns, ns)) return false;
                              Job job = *current;
                              job.progress = static_cast<int32_t>(progress);
                              tx.add(Command("SET").arg(job_key(b, job_id)).arg(job.write_json()), true);
                              return true;
                            }));
    // Empty when the callback refused the job, which happens only for a missing or invisible one.
    if (!done) return CoreError::job_not_found(job_id);
    return {};
  });
}

Result<std::vector<std::string>> get_dependencies(const redis::Store& b, const std::string& job_id,
                                                  const std::optional<std::string>& ns) {
  // The same set the claim script pages through to decide whether a job may run.
  return dependency_set(b, job_id, ns, "depends_on");
}

Result<std::vector<std::string>> get_dependents(const redis::Store& b, const std::string& job_id,
                                                const std::optional<std::string>& ns) {
  return dependency_set(b, job_id, ns, "dependents");
}

}  // namespace korvel::storage::redis_backend
