// Durable steps on Redis: one hash "job_steps:<job id>" per job. Field "<position>" holds the
// commit time in ms, "\n" and the step's JSON document; "k:<step key>" the position that committed
// that key; "__ns" the job's namespace, "__total" the bytes of all run results, "__wake" the
// latest sleep deadline. Every commit sets the hash to expire a week after the later of now and
// "__wake".
//
// Each commit is one server-side script that first checks the execution claim (a missing claim is
// written for the caller with its 24 h expiry), then the step rules, then writes; a sleep commit
// also parks the job: Pending, in its queue's pending set at its deadline, without a claim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/claims.h"
#include "core/records/pending_step.h"
#include "core/records/step.h"
#include "core/records/step_limits.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// One stored field value read back. `CoreError::Serialization` "malformed step row for job {} at
// {}" without a newline, "malformed step timestamp for job {} at {}" when the text before it is not
// a signed 64-bit decimal; `CoreError::Json` for a document that does not read.
Result<RecordedStep> decode_step_row(const std::string& job_id, int32_t position, std::string_view value);
// The error of a refusing script reply (never success).
CoreError step_guard_error(const PendingStep& step, uint64_t total_bytes_limit, uint64_t step_count_limit,
                           const std::vector<std::string>& reply);

Result<std::vector<RecordedStep>> load_steps(const redis::Store& b, const std::string& job_id,
                                             const std::optional<std::string>& ns);
// True (nothing written) when exactly this step is stored at its position.
Result<bool> commit_run(const redis::Store& b, const StepFence& fence, const PendingStep& step, StepLimits limits);
Result<SleepCommit> commit_sleep(const redis::Store& b, const StepFence& fence, const PendingStep& step,
                                 int64_t wake_at, StepLimits limits);

}  // namespace korvel::storage::redis_backend
