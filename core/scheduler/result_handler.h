// The result handler: turns one execution's `JobResult` into durable state (completion, a
// scheduled retry, a dead letter, a cancellation, a durable sleep) with its error history row, run
// metric and circuit-breaker transition, and says what it did as a `JobOutcome`.
//
// Every storage call passes the scheduler's namespace. Results arrive on the worker's result
// thread (through complete_batch, completion.h) and, for overdue and orphaned jobs, on the
// scheduler thread (handle_orphan_result); the handler keeps no state of its own between results.
//
// Retry decisions read retry_count and max_retries from the stored job, never from the result: a
// result may come from a peer process, and the stored counts are the ones storage enforces.
//
// Log target "korvel_core::scheduler::result_handler". Best-effort writes (claim clearing, metrics,
// error rows, breakers, a cancellation's write) are logged and handling goes on; the writes the
// outcome cannot do without (completion, the job read, the retry, the dead-letter move) end the
// handling with their error, and what was written before stays. While storage is unreachable
// (CoreError::is_unreachable) a failure's error row and a cancellation's write end the handling with
// that error before anything is settled, so the result can be handed over again later; after a
// completion, the remaining best-effort writes are skipped rather than each waiting for the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/scheduler/state.h"

namespace korvel::scheduler {

inline constexpr std::string_view kResultHandlerLogTarget = "korvel_core::scheduler::result_handler";

// What one result came to. The queue is the job's as read back from storage during handling (empty
// when the job is no longer stored).
namespace outcome {
struct Completed {
  uint64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  bool operator==(const Completed&) const = default;
};
struct FailedAttempt {
  bool timed_out = false;
  uint64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  std::string queue;
  std::string error;
  bool operator==(const FailedAttempt&) const = default;
};
struct Retrying : FailedAttempt {};
struct Dead : FailedAttempt {};
struct Cancelled {
  uint64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  std::string queue;
  bool operator==(const Cancelled&) const = default;
};
struct Superseded {
  std::string job_id;
  bool operator==(const Superseded&) const = default;
};
struct Slept {
  int64_t wake_at = 0;
  uint64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  std::string queue;
  bool operator==(const Slept&) const = default;
};
}  // namespace outcome

// Kinds in this order: Completed, Retrying, Dead, Cancelled, Superseded, Slept.
using JobOutcome = std::variant<outcome::Completed, outcome::Retrying, outcome::Dead, outcome::Cancelled,
                                outcome::Superseded, outcome::Slept>;

// Reasons of the "job.cancelled" events of jobs a settlement ended along with the job.
inline constexpr std::string_view kDependencyFailed = "dependency failed";
inline constexpr std::string_view kDependencyCancelled = "dependency cancelled";

// What handle_job_result did: the job's in-flight record when the fence found one, the dependents
// that storage ended with the job (a dead-letter move or a cancellation) and the reason their
// events carry, and the outcome. `publish` is false when the outcome's write did not land (a
// cancellation that storage did not store): its own events are then not published.
struct HandledResult {
  std::optional<InFlightRecord> record;
  std::vector<Job> dependents;
  std::string_view dependents_reason = kDependencyFailed;
  JobOutcome outcome;
  bool publish = true;
};

// The single-result handler: the claim fence (a superseded result writes nothing), then the
// settlement of the result's variant. A failure settles only while the job still runs its attempt
// (else it is dropped as superseded, writing nothing), and then writes its error row, metric and
// breaker failure once: `result` remembers them (JobFailure::recorded) for a later handling.
Result<HandledResult> handle_job_result(SchedulerState& state, JobResult& result);
Result<HandledResult> handle_job_result(SchedulerState& state, const JobResult& result);

// handle_job_result, then, when it succeeded, the events of the outcome and of the ended
// dependents.
Result<JobOutcome> handle_and_publish(SchedulerState& state, const JobResult& result);

// For a result the maintenance pass made up (an overdue job, or one whose worker died):
// handle_and_publish when the job is in the scheduler's namespace (both absent, or equal texts),
// handle_job_result alone (nothing published) otherwise. Holds the state's settle_mu throughout.
Result<JobOutcome> handle_orphan_result(SchedulerState& state, const Job& job, const JobResult& result);

// The completion of one success: the job stored Complete with its result (its dependents woken),
// then best-effort its claim cleared, its metric recorded and a breaker success. Also the per-job
// fallback of a failed batch completion.
Result<JobOutcome> complete_one(SchedulerState& state, const JobSuccess& success);

// Dead-letters a failed job (shed flag 0; with `marker`, the dead letter's metadata is the marker
// and the job's own metadata goes to job_metadata) as the settlement of its failed `attempt`: only
// while the job is Running at that attempt. A job no longer stored only has its claim cleared.
// Returns the dependents the move ended; none when the move did not land (the attempt was settled
// elsewhere already).
Result<std::optional<std::vector<Job>>> dead_letter_result(SchedulerState& state, const std::string& job_id,
                                                           const std::string& error, const std::optional<Job>& job,
                                                           const std::optional<std::string>& marker, int32_t attempt);

}  // namespace korvel::scheduler
