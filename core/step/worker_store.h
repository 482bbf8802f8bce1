// The step store of a process that holds the job's execution claim (a worker, or a prefork child
// whose parent won it): steps go to the queue's own storage, every write fenced by the claim's
// owner and the attempt the session was opened for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/step/session.h"
#include "core/step/store.h"
#include "core/storage/handle.h"

namespace korvel::step {

class WorkerStepStore final : public StepStore {
 public:
  WorkerStepStore(std::string owner, storage::Storage storage, int32_t attempt)
      : owner_(std::move(owner)), storage_(std::move(storage)), attempt_(attempt) {}

  bool supports_steps(const Job& job) override;
  Result<std::vector<RecordedStep>> load_steps(const std::string& job_id, const std::optional<std::string>& ns) override;
  // The backend refuses, besides limits: a claim that is no longer this attempt's
  // (CoreError::ClaimLost); another step or result at the position, an identity stored at another
  // position, a position that is not the next free one (CoreError::StepDivergence).
  Result<bool> commit_run(const PendingStep& step, StepLimits limits, const std::optional<std::string>& ns) override;
  Result<SleepCommit> commit_sleep(const PendingStep& step, int64_t wake_at, StepLimits limits,
                                   const std::optional<std::string>& ns) override;

 private:
  StepFence fence(const std::optional<std::string>& ns) const;

  std::string owner_;
  storage::Storage storage_;
  int32_t attempt_;
  StepTally tally_;  // this session's last run commit, checked against storage on each use
};

// Opens the session of attempt `attempt` of job `job_id` for the claim owner `owner`, on a clone of
// `storage`, with kSessionLimits. Reads the job first: CoreError::ClaimLost when it no longer
// exists or is on another attempt (before any step is read); storage errors unchanged.
Result<Session> open_worker_session(const storage::Storage& storage, const std::string& owner,
                                    const std::optional<std::string>& ns, const std::string& job_id, int32_t attempt);

}  // namespace korvel::step
