/*
 * Turns a job result into the log line for its task and writes it. Composing and writing are
 * separate steps: the outcome functions only return a TaskLine, so a caller can build the line
 * while it still holds the result, hand the result on, and pass the line to `log_task_line`
 * afterwards. No state is kept between calls.
 */
#include "core/worker/task_lines.h"

#include <fmt/format.h>

#include <tuple>
#include <type_traits>

namespace korvel::worker {

void log_task_received(std::string_view target, std::string_view task_name, std::string_view job_id) {
  KORVEL_LOG_INFO(target, "[korvel] Task {}[{}] received", task_name, job_id);
}

std::optional<TaskLine> task_outcome_line(const scheduler::JobResult& result, int64_t timeout_ms) {
  return std::visit(
      [timeout_ms](const auto& r) -> std::optional<TaskLine> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, scheduler::JobSuccess>) {
          const double seconds = static_cast<double>(r.wall_time_ns) / 1e9;
          // Whole milliseconds are compared, with the fraction cut off: for a time-out of 5000, a
          // run of 5,000,999,999 ns counts as 5000 and still succeeded, while 5,001,000,000 ns
          // gets the warning. The test for a positive time-out is needed because 0 means none;
          // without it a run of 1 ms or more would be called late.
          if (timeout_ms > 0 && r.wall_time_ns / 1000000 > static_cast<uint64_t>(timeout_ms)) {
            return TaskLine{log::Level::Warn,
                            fmt::format("[korvel] Task {}[{}] returned after {:.3f}s, past its time-out of {:.3f}s",
                                        r.task_name, r.job_id, seconds, static_cast<double>(timeout_ms) / 1e3)};
          }
          return TaskLine{log::Level::Info,
                          fmt::format("[korvel] Task {}[{}] succeeded in {:.3f}s", r.task_name, r.job_id, seconds)};
        } else if constexpr (std::is_same_v<T, scheduler::JobFailure>) {
          return TaskLine{log::Level::Error, fmt::format("[korvel] Task {}[{}] failed: {}", r.task_name, r.job_id, r.error)};
        } else if constexpr (std::is_same_v<T, scheduler::JobSlept>) {
          return TaskLine{log::Level::Info,
                          fmt::format("[korvel] Task {}[{}] sleeping until {}", r.task_name, r.job_id, r.wake_at)};
        } else {
          return std::nullopt;
        }
      },
      result);
}

TaskLine timed_out_outcome_line(const scheduler::JobResult& result, int64_t timeout_ms, bool retried) {
  // The views point into `result`, which outlives the formatting below. The lambda is compiled for
  // each alternative of JobResult, so each must have a task name, a job id and a wall time.
  const auto [task_name, job_id, wall_time_ns, ended] = std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        const std::string_view verb = std::is_same_v<T, scheduler::JobSuccess>   ? "returned"
                                      : std::is_same_v<T, scheduler::JobFailure> ? "failed"
                                                                                 : "ended";
        return std::tuple<std::string_view, std::string_view, uint64_t, std::string_view>(r.task_name, r.job_id,
                                                                                          r.wall_time_ns, verb);
      },
      result);
  return TaskLine{log::Level::Warn,
                  fmt::format("[korvel] Task {}[{}] {} after {:.3f}s, past its time-out of {:.3f}s: the job timed "
                              "out meanwhile and was {}, so this outcome is dropped",
                              task_name, job_id, ended, static_cast<double>(wall_time_ns) / 1e9,
                              static_cast<double>(timeout_ms) / 1e3, retried ? "retried" : "dead-lettered")};
}

void log_task_line(std::string_view target, const std::optional<TaskLine>& line) {
  // The text is already formatted by now, so the level test spares only the write. The source
  // position passed on is this line, not the caller's.
  if (line && log::enabled(line->level)) log::write(line->level, target, line->text, __FILE__, __LINE__);
}

}  // namespace korvel::worker
