/*
 * Binds a step session to the queue's storage on behalf of a claim holder. open_worker_session()
 * confirms that the job is still on the expected attempt, then gives the session a store carrying
 * that owner and attempt; each commit builds a fence from them, so the backend can refuse writes
 * after the claim has moved on.
 */
#include "core/step/worker_store.h"

#include <fmt/format.h>

#include "core/storage/history.h"
#include "core/storage/storage.h"

namespace korvel::step {

namespace {

// CoreError::ClaimLost prints "execution claim lost for job {}"; the reason follows the id.
CoreError claim_lost_because(const std::string& job_id, const std::string& reason) {
  return CoreError::claim_lost(fmt::format("{} ({})", job_id, reason));
}

}  // namespace

bool WorkerStepStore::supports_steps(const Job&) { return true; }

Result<std::vector<RecordedStep>> WorkerStepStore::load_steps(const std::string& job_id,
                                                              const std::optional<std::string>& ns) {
  return storage::load_steps(storage_, job_id, ns);
}

StepFence WorkerStepStore::fence(const std::optional<std::string>& ns) const {
  return StepFence{owner_, attempt_, std::nullopt, ns};
}

Result<bool> WorkerStepStore::commit_run(const PendingStep& step, StepLimits limits,
                                         const std::optional<std::string>& ns) {
  // The tally outlives the call, carrying state from one run commit to the next; sleep commits do
  // not use it.
  return storage::commit_run(storage_, fence(ns), step, limits, &tally_);
}

Result<SleepCommit> WorkerStepStore::commit_sleep(const PendingStep& step, int64_t wake_at, StepLimits limits,
                                                  const std::optional<std::string>& ns) {
  return storage::commit_sleep(storage_, fence(ns), step, wake_at, limits);
}

Result<Session> open_worker_session(const storage::Storage& storage, const std::string& owner,
                                    const std::optional<std::string>& ns, const std::string& job_id, int32_t attempt) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, storage::get_job(storage, job_id, ns));
  if (!job) return claim_lost_because(job_id, fmt::format("job {} no longer exists", job_id));
  // A session for attempt 2 must not open once the job is on attempt 3, or it would replay and
  // commit steps for an attempt that is over.
  if (job->retry_count != attempt) {
    return claim_lost_because(job_id,
                              fmt::format("job {} is on attempt {} and this one is {}", job_id, job->retry_count, attempt));
  }
  // The store owns its cloned handle, so the session does not depend on the lifetime of the
  // caller's storage reference.
  auto store = std::make_unique<WorkerStepStore>(owner, storage::clone_backend(storage), job->retry_count);
  return Session::open(std::move(store), *job, kSessionLimits);
}

}  // namespace korvel::step
