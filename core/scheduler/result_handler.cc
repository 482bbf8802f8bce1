/*
 * Settles the result of one job attempt in storage and says what became of the job.
 * handle_job_result first checks that the reporting attempt still counts, then passes the result
 * to the handler of its kind and attaches the in-flight record to the answer. An error from a call
 * that settles the job mostly goes back to the caller, while bookkeeping writes such as metrics
 * and breaker counts are only logged when they fail. handle_and_publish adds the events, and
 * handle_orphan_result does the same under settle_mu, without events for a job of another
 * namespace.
 */
#include "core/scheduler/result_handler.h"

#include <limits>
#include <utility>

#include "core/log/log.h"
#include "core/scheduler/completion.h"
#include "core/scheduler/result_events.h"
#include "core/scheduler/retry.h"
#include "core/scheduler/wake_listener.h"
#include "core/storage/storage.h"

namespace korvel::scheduler {
namespace {

constexpr std::string_view kTarget = kResultHandlerLogTarget;
// Goes with the dead letter of a job that had retries left but was refused by its task's retry
// budget; other dead letters from handle_failure carry no marker.
constexpr std::string_view kBudgetExhaustedMarker = "retry_budget_exhausted";

// Clamps to the int64_t maximum so that a huge value cannot turn negative in the cast. Zero stays
// zero here, unlike in the events, where it means absent.
int64_t metric_wall_time(uint64_t ns) {
  return static_cast<int64_t>(std::min<uint64_t>(ns, std::numeric_limits<int64_t>::max()));
}

// The defaults are static because a reference is returned. For a configured task the reference
// points into task_settings and is valid only while that entry exists.
const RetryPolicy& retry_policy(const SchedulerState& state, const std::string& task_name) {
  static const RetryPolicy kDefaults;
  const auto it = state.task_settings.find(task_name);
  return it == state.task_settings.end() ? kDefaults : it->second.retry;
}

// Two levels of absence: a null pointer means the task has no settings, a pointer to an empty
// optional means settings without a budget. budget_allows lets the retry go ahead in both cases.
const std::optional<Rate>* retry_budget(const SchedulerState& state, const std::string& task_name) {
  const auto it = state.task_settings.find(task_name);
  return it == state.task_settings.end() ? nullptr : &it->second.retry_budget;
}

// The best-effort writes of a result (metric, breaker, error row, budget token, claim clearing) go
// through the shutdown probe like the settling calls: once the drain found storage away they are not
// tried, and a failure of theirs tells the writer's later calls so, although the result stands.
void record_metric(SchedulerState& state, const std::string& task_name, const std::string& job_id,
                   uint64_t wall_time_ns, bool succeeded, std::string_view failure_text) {
  // A failure ends here as a log line, since the job is settled by other calls. failure_text must
  // read well directly before the job id.
  Status s = state.shutdown_probe.unless_away([&] {
    return storage::record_metric(state.storage, task_name, job_id, metric_wall_time(wall_time_ns), 0, succeeded,
                                  state.ns);
  });
  if (!s.ok()) KORVEL_LOG_ERROR(kTarget, "{} {}: {}", failure_text, job_id, s.error().to_string());
}

void breaker_success(SchedulerState& state, const std::string& task_name) {
  Status s = state.shutdown_probe.unless_away([&] { return storage::breaker_record_success(state.storage, task_name); });
  if (!s.ok()) KORVEL_LOG_ERROR(kTarget, "circuit breaker error for {}: {}", task_name, s.error().to_string());
}

// Whether the task's retry budget lets this retry go ahead. A store error lets it go ahead.
bool budget_allows(SchedulerState& state, const std::string& task_name, const std::string& job_id) {
  const std::optional<Rate>* budget = retry_budget(state, task_name);
  if (budget == nullptr || !budget->has_value()) return true;
  // The key is built from namespace and task, so jobs of one task in one namespace draw on the
  // same budget.
  Result<bool> taken = state.shutdown_probe.unless_away([&] {
    return result_handler::take_token(state.storage, result_handler::retry_budget_key(state.ns, task_name), **budget);
  });
  if (!taken.ok()) {
    KORVEL_LOG_ERROR(kLogTarget, "retry budget check failed for {}: {}", task_name, taken.error().to_string());
    return true;
  }
  if (!*taken) KORVEL_LOG_WARN(kTarget, "retry budget exhausted for {}; dead-lettering {}", task_name, job_id);
  return *taken;
}

// The error row (failed at `failed_at`), the failed metric and the breaker failure of a settled
// attempt, once.
void record_failure(SchedulerState& state, JobFailure& f, int64_t failed_at) {
  // The flag lives in the JobFailure itself, so handling the same object again does not write a
  // second error row or count the failure twice.
  if (f.recorded) return;
  Status recorded = state.shutdown_probe.unless_away([&] {
    return storage::record_job_error(state.storage, f.job_id, f.retry_count, f.error, state.ns, failed_at);
  });
  if (!recorded.ok()) {
    KORVEL_LOG_ERROR(kTarget, "failed to record error for job {}: {}", f.job_id, recorded.error().to_string());
  }
  record_metric(state, f.task_name, f.job_id, f.wall_time_ns, false, "failed to record metric for job");
  Status breaker =
      state.shutdown_probe.unless_away([&] { return storage::breaker_record_failure(state.storage, f.task_name); });
  if (!breaker.ok()) {
    KORVEL_LOG_ERROR(kTarget, "circuit breaker error for {}: {}", f.task_name, breaker.error().to_string());
  }
  // Set even when some of the writes above failed: they are tried once and not repeated.
  f.recorded = true;
}

// The line of an attempt that timed out (failed by the reap, a prefork watchdog or an attached
// executor's), once its failure settled the job: what became of the job.
void log_time_out(const JobFailure& f, const std::optional<Job>& job, bool retried) {
  // The timeout is read from the stored job, so without one there is nothing to print. A
  // timeout_ms of 2500 shows as 2.500s.
  if (!f.timed_out || !job) return;
  KORVEL_LOG_ERROR(kTarget, "[korvel] Task {}[{}] timed out after {:.3f}s; the job is {}", f.task_name, f.job_id,
                   static_cast<double>(job->timeout_ms) / 1e3, retried ? "retried" : "dead-lettered");
}

// The common answer when the attempt turns out to be settled already: no dependents, and an
// outcome for which publish_outcome sends nothing.
HandledResult superseded_failure(const JobFailure& f) {
  KORVEL_LOG_ERROR(kTarget, "dropping superseded failure of job {} from attempt {}: that attempt is settled already",
                   f.job_id, f.retry_count);
  return HandledResult{std::nullopt, {}, kDependencyFailed, outcome::Superseded{f.job_id}};
}

// The attempt is settled first (a retry only while the job still runs that attempt), then its
// failure is recorded: a second failure of one attempt, from another process, records nothing.
// The clock is read once: a retry is due no earlier than its error row says the attempt failed.
Result<HandledResult> handle_failure(SchedulerState& state, JobFailure& f) {
  const int64_t now = state.clock->wall_ms();
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, storage::get_job(state.storage, f.job_id, state.ns));
  // An early exit before a budget token is spent. It does not replace the checks below: the job
  // can change after this read, so schedule_retry and the dead-letter move are given the attempt
  // number again.
  if (job && (job->status != JobStatus::Running || job->retry_count != f.retry_count)) return superseded_failure(f);
  outcome::FailedAttempt attempt{f.timed_out, f.wall_time_ns, f.job_id, f.task_name, job ? job->queue : "", f.error};

  // The counts come from the stored job; a job no longer stored cannot be retried.
  std::optional<std::string> marker;
  // With max_retries 3, attempts with retry_count 0, 1 and 2 may be retried and 3 goes to the dead
  // letters. The budget is asked last, so a failure that cannot be retried takes no token.
  if (f.should_retry && job && job->retry_count < job->max_retries) {
    if (budget_allows(state, f.task_name, f.job_id)) {
      const int64_t due = result_handler::next_retry_at(retry_policy(state, f.task_name), job->retry_count, now);
      KORVEL_ASSIGN_OR_RETURN(bool retried, storage::schedule_retry(state.storage, f.job_id, f.retry_count, due, state.ns));
      // False means the job no longer runs this attempt. Leaving before record_failure keeps the
      // error row, metric and breaker from counting it twice.
      if (!retried) return superseded_failure(f);
      record_failure(state, f, now);
      log_time_out(f, job, true);
      // Armed after the retry is stored, so a wake-up cannot come before there is a due job to
      // find.
      wake::arm_due_time(state, job->queue, due);
      return HandledResult{std::nullopt, {}, kDependencyFailed, outcome::Retrying{std::move(attempt)}};
    }
    marker = std::string(kBudgetExhaustedMarker);
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::vector<Job>> dependents,
                          dead_letter_result(state, f.job_id, f.error, job, marker, f.retry_count));
  // An absent list means the attempt was settled elsewhere; an empty list is a valid move without
  // dependents, or a job that is gone, and still ends as Dead.
  if (!dependents) return superseded_failure(f);
  record_failure(state, f, now);
  log_time_out(f, job, false);
  return HandledResult{std::nullopt, std::move(*dependents), kDependencyFailed, outcome::Dead{std::move(attempt)}};
}

// Only an unreachable store stops the handling. After another error from mark_cancelled the metric
// is still recorded and an outcome returned, but with no dependents and with publish false.
Result<HandledResult> handle_cancelled(SchedulerState& state, const JobCancelled& c) {
  Result<storage::CancelOutcome> marked = storage::mark_cancelled(state.storage, c.job_id, state.ns);
  if (!marked.ok()) {
    if (marked.error().is_unreachable()) return std::move(marked).error();  // nothing settled: try later
    KORVEL_LOG_ERROR(kTarget, "failed to mark job {} as cancelled: {}", c.job_id, marked.error().to_string());
  }
  record_metric(state, c.task_name, c.job_id, c.wall_time_ns, false, "failed to record metric for cancelled job");
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, storage::get_job(state.storage, c.job_id, state.ns));
  HandledResult handled{std::nullopt, {}, kDependencyCancelled,
                        outcome::Cancelled{c.wall_time_ns, c.job_id, c.task_name, job ? job->queue : ""}};
  if (marked.ok()) handled.dependents = std::move(marked->dependents);
  // "job.cancelled" announces a stored cancellation only.
  handled.publish = marked.ok() && marked->cancelled;
  return handled;
}

// Writes nothing, as the sleep is stored before the result arrives. The job is read for its queue,
// which the wake-up at wake_at and the event need.
Result<HandledResult> handle_slept(SchedulerState& state, const JobSlept& s) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, storage::get_job(state.storage, s.job_id, state.ns));
  const std::string queue = job ? job->queue : "";
  wake::arm_due_time(state, queue, s.wake_at);
  return HandledResult{std::nullopt, {}, kDependencyFailed,
                       outcome::Slept{s.wake_at, s.wall_time_ns, s.job_id, s.task_name, queue}};
}

}  // namespace

// wake_dependents is the step that decides: if it fails, the error is returned before the claim is
// cleared or anything is counted. From then on the answer is Completed, whatever the later writes
// do.
Result<JobOutcome> complete_one(SchedulerState& state, const JobSuccess& success) {
  KORVEL_TRY(storage::wake_dependents(state.storage, success.job_id, success.result, state.ns, success.attempt));
  const JobOutcome completed = outcome::Completed{success.wall_time_ns, success.job_id, success.task_name};
  Status cleared = state.shutdown_probe.unless_away(
      [&] { return storage::clear_execution_claim(state.storage, success.job_id, state.ns); });
  if (!cleared.ok()) {
    KORVEL_LOG_ERROR(kTarget, "failed to clear execution claim for job {}: {}", success.job_id,
                     cleared.error().to_string());
    if (cleared.error().is_unreachable()) return completed;  // the best-effort writes would wait in vain
  }
  record_metric(state, success.task_name, success.job_id, success.wall_time_ns, true, "failed to record metric for job");
  breaker_success(state, success.task_name);
  return completed;
}

// Has three answers: an error when the move failed, an absent list when the attempt was settled
// already, and otherwise the dependents the move returned.
Result<std::optional<std::vector<Job>>> dead_letter_result(SchedulerState& state, const std::string& job_id,
                                                           const std::string& error, const std::optional<Job>& job,
                                                           const std::optional<std::string>& marker, int32_t attempt) {
  if (job) {
    KORVEL_ASSIGN_OR_RETURN(storage::DeadLetterMove move,
                            storage::move_to_dlq(state.storage, *job, error, marker, false, attempt));
    if (!move.moved) return std::optional<std::vector<Job>>();
    return std::optional<std::vector<Job>>(std::move(move.dependents));
  }
  // Without a stored job there is nothing to move, so only a leftover claim is cleared. The empty
  // list tells handle_failure to go on as with a completed move.
  KORVEL_LOG_WARN(kTarget, "job {} disappeared before DLQ move", job_id);
  Status cleared =
      state.shutdown_probe.unless_away([&] { return storage::clear_execution_claim(state.storage, job_id, state.ns); });
  if (!cleared.ok()) {
    KORVEL_LOG_ERROR(kTarget, "failed to clear the claim of vanished job {}: {}", job_id, cleared.error().to_string());
  }
  return std::optional<std::vector<Job>>(std::vector<Job>{});
}

Result<HandledResult> handle_job_result(SchedulerState& state, const JobResult& result) {
  // handle_failure marks a failure as recorded, which a const result does not allow. The mark
  // stays on this copy, so a caller that may handle a result again and wants it kept must use the
  // other overload.
  JobResult copy = result;
  return handle_job_result(state, copy);
}

Result<HandledResult> handle_job_result(SchedulerState& state, JobResult& result) {
  const std::string& job_id = job_id_of(result);
  std::optional<InFlightRecord> record;
  if (std::holds_alternative<JobSlept>(result)) {
    // The sleep is stored already (the claim went with it): only a later attempt's record is kept.
    TakenRecord taken = take_in_flight(state, job_id, claim_of(result));
    if (taken.current) {
      KORVEL_LOG_WARN(kTarget, "dropping the sleep of job {} from attempt {}: the job is running attempt {} here",
                      job_id, claim_of(result).attempt, taken.current->attempt);
      return HandledResult{std::nullopt, {}, kDependencyFailed, outcome::Superseded{job_id}};
    }
    record = std::move(taken.record);
  } else {
    FenceCheck fence = check_claim_fence(state, job_id, claim_of(result));
    // Returns before any handler runs, so a superseded result settles nothing and adds no metric
    // or breaker count.
    if (fence.superseded) return HandledResult{std::nullopt, {}, kDependencyFailed, outcome::Superseded{job_id}};
    record = std::move(fence.record);
  }

  Result<HandledResult> handled = std::visit(
      [&](auto& r) -> Result<HandledResult> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, JobSuccess>) {
          KORVEL_ASSIGN_OR_RETURN(JobOutcome done, complete_one(state, r));
          return HandledResult{std::nullopt, {}, kDependencyFailed, std::move(done)};
        } else if constexpr (std::is_same_v<R, JobFailure>) {
          return handle_failure(state, r);
        } else if constexpr (std::is_same_v<R, JobCancelled>) {
          return handle_cancelled(state, r);
        } else {
          // The last branch takes whatever is not matched above, today JobSlept; a new result kind
          // needs a branch before it.
          return handle_slept(state, r);
        }
      },
      result);
  // The handlers leave the record empty and it is filled in here, so that publish_outcome can take
  // queue, attempt and claim epoch from it.
  if (handled.ok()) handled->record = std::move(record);
  return handled;
}

Result<JobOutcome> handle_and_publish(SchedulerState& state, const JobResult& result) {
  // An error returns here, so events go out only for a result that was handled.
  KORVEL_ASSIGN_OR_RETURN(HandledResult handled, handle_job_result(state, result));
  const JobFailure* failure = std::get_if<JobFailure>(&result);
  result_handler::publish_handled(state, handled, failure != nullptr, failure ? failure->retry_count : 0);
  return std::move(handled.outcome);
}

Result<JobOutcome> handle_orphan_result(SchedulerState& state, const Job& job, const JobResult& result) {
  // Held until the result is settled and, for the scheduler's own namespace, published, so other
  // holders of settle_mu cannot run in between.
  std::lock_guard settling(state.settle_mu);
  // Events carry the scheduler's namespace, so a job of another one is settled without announcing
  // it or its dependents.
  if (job.ns == state.ns) return handle_and_publish(state, result);
  KORVEL_ASSIGN_OR_RETURN(HandledResult handled, handle_job_result(state, result));
  return std::move(handled.outcome);
}

}  // namespace korvel::scheduler
