// The storage side of a step session: where an attempt's steps are loaded from and committed to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/claims.h"
#include "core/records/job.h"
#include "core/records/pending_step.h"
#include "core/records/step.h"
#include "core/records/step_limits.h"

namespace korvel::step {

// The limits every session of a worker opens with (each further capped by StepLimits::clamped).
inline constexpr StepLimits kSessionLimits{262144, 4194304, 1000};

// Owned by one session and called only from inside its operations, on one thread at a time.
// Errors are CoreError values; the session returns them unchanged.
class StepStore {
 public:
  virtual ~StepStore() = default;

  // Whether this store can keep steps for the job at all.
  virtual bool supports_steps(const Job& job) = 0;
  // The job's recorded steps in position order.
  virtual Result<std::vector<RecordedStep>> load_steps(const std::string& job_id,
                                                       const std::optional<std::string>& ns) = 0;
  // Stores a run step; true when exactly that step was stored already.
  virtual Result<bool> commit_run(const PendingStep& step, StepLimits limits, const std::optional<std::string>& ns) = 0;
  // Stores a sleep step with the candidate deadline and parks the job until the deadline in force
  // (a sleep already stored at the position keeps its deadline and answers already).
  virtual Result<SleepCommit> commit_sleep(const PendingStep& step, int64_t wake_at, StepLimits limits,
                                           const std::optional<std::string>& ns) = 0;
};

}  // namespace korvel::step
