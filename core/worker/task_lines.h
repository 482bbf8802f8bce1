// The lines a worker logs for each task it runs, the same on every pool (threads, the asyncio
// executor, prefork children): "[korvel] Task <name>[<id>] received" when the task starts, then
// "succeeded in <seconds>s" (info), "failed: <error>" (error) or "sleeping until <epoch ms>"
// (info); a cancelled task adds no line. A task that returns after its time-out is not said to
// have succeeded: "returned after <seconds>s, past its time-out of <seconds>s" (warning); the job
// was timed out meanwhile (its result then dropped) unless the time-out was not acted on yet. A
// pool that knows the reap timed the attempt out says so instead, and drops the result itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "core/scheduler/job_result.h"

namespace korvel::worker {

struct TaskLine {
  log::Level level;
  std::string text;
};

void log_task_received(std::string_view target, std::string_view task_name, std::string_view job_id);

// The outcome's line; none for a cancellation. For a caller that hands the result on before it logs.
// `timeout_ms` is the job's time-out (0: none).
std::optional<TaskLine> task_outcome_line(const scheduler::JobResult& result, int64_t timeout_ms = 0);

// The line of a task that ended after the reap had failed its attempt as timed out (the job
// `retried` or dead-lettered), whose outcome the pool then drops (warning): "returned after
// <seconds>s" (or "failed after", "ended after"), its time-out, what became of the job.
TaskLine timed_out_outcome_line(const scheduler::JobResult& result, int64_t timeout_ms, bool retried);

void log_task_line(std::string_view target, const std::optional<TaskLine>& line);

inline void log_task_outcome(std::string_view target, const scheduler::JobResult& result, int64_t timeout_ms = 0) {
  log_task_line(target, task_outcome_line(result, timeout_ms));
}

}  // namespace korvel::worker
