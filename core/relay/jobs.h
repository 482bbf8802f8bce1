// Between the engine's records and the relay's per-job messages: the "job" frame of one dispatch,
// the job an executing side rebuilds from it, and the JobResult an outcome frame stands for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/relay/messages.h"
#include "core/scheduler/job_result.h"

namespace korvel::relay {

// The "job" message of one dispatch; the job's payload goes as its trailing bytes.
JobFrame build_job_message(const Job& job, std::vector<std::string> disabled_middleware,
                           std::optional<std::string> lease);

// The running job a "job" frame describes, with `payload` as its payload (the frame's
// disabled-middleware list and lease are not part of it).
Job job_from_frame(const JobFrame& frame, Bytes payload);

// The outcome an executor frame reports, or none for the kinds that are not outcomes. A success's
// trailing bytes are its result when it declared "result_len".
std::optional<scheduler::JobResult> job_result_from_message(const ExecutorMessage& message, Bytes trailing);

// The frame that reports `result` (lease left absent) and its trailing bytes.
ExecutorMessage outcome_message(const scheduler::JobResult& result, Bytes& trailing);

}  // namespace korvel::relay
