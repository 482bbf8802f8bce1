/*
 * Holds work back before it runs: paused queues are left out of polling, jobs that waited too long
 * under sustained load are dead-lettered, and rate limits and breakers admit, delay or shed a job.
 * dispatch_decision only returns its verdict; rate_limit_shed carries out a shed by moving the job
 * to the dead letters. Both shedding paths publish events only after that move succeeded. The
 * paused set and the per-queue controller states live in SchedulerState, each under its own mutex.
 */
#include "core/scheduler/shedding.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/clock/saturating.h"
#include "core/log/log.h"
#include "core/scheduler/result_events.h"
#include "core/storage/control.h"
#include "core/storage/storage.h"

namespace korvel::scheduler::poller {
namespace {

constexpr int64_t kRateLimitDelayMs = 1000;
constexpr int64_t kBreakerDelayMs = 5000;

std::string over_rate_reason(std::string_view label) {
  return fmt::format("{} {} is over its dispatch rate limit, and its on_excess is drop", "rate_limit:", label);
}

// The gap shrinks with the square root of the drop count, so drops speed up while the overload
// lasts: an interval of 100 ms gives 100, 70, 57 and 50 for counts 1 to 4. It is at least 1 ms, so
// drop_next moves forward.
int64_t next_gap(int64_t interval_ms, uint32_t count) {
  const double gap = static_cast<double>(interval_ms) / std::sqrt(static_cast<double>(count));
  if (!(gap >= 1)) return 1;
  // The 64-bit maximum rounds up to 2^63 as a double, so equality must be caught too or the cast
  // below would overflow.
  if (gap >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(gap);
}

// One step of a queue's controller for a job of sojourn `sojourn` at `now`: true to drop it.
bool codel_step(CodelState& s, const CodelSettings& settings, int64_t sojourn, int64_t now) {
  // One job under the target ends the episode. count and drop_next are kept, because the next
  // episode uses them to choose its starting rate.
  if (sojourn < settings.target_ms) {
    s.first_above_time = 0;
    s.dropping = false;
    return false;
  }
  // 0 means no wait is being timed. The first job over the target only starts the timer: with an
  // interval of 100 at time 1000, drops can begin at 1100.
  if (s.first_above_time == 0) {
    s.first_above_time = saturating_add(now, settings.interval_ms);
    return false;
  }
  if (now < s.first_above_time) return false;
  if (s.dropping && now < s.drop_next) return false;
  if (s.dropping) {
    if (s.count < std::numeric_limits<uint32_t>::max()) ++s.count;
  } else {
    s.dropping = true;
    // A new episode soon after the last one resumes near its old rate instead of starting over: a
    // count of 6 continues at 4 if less than 8 intervals have passed since drop_next. Counts under
    // 3 restart at 1, which also keeps the subtraction above 0.
    if (s.count < 3) {
      s.count = 1;
    } else if (saturating_sub(now, s.drop_next) < saturating_mul(8, settings.interval_ms)) {
      s.count -= 2;
    } else {
      s.count = 1;
    }
  }
  s.drop_next = saturating_add(now, next_gap(settings.interval_ms, s.count));
  return true;
}

}  // namespace

// Returns the scheduler's queues without the paused ones, in their configured order. The lock is
// held across the storage call, so concurrent callers wait for one refresh instead of each
// listing.
std::vector<std::string> paused_queue_cache(SchedulerState& state) {
  std::lock_guard lk(state.paused_mu);
  const auto now = state.clock->monotonic_now();
  if (now - state.paused_refreshed_at > std::chrono::seconds(1)) {
    auto listed = storage::list_paused_queues(state.storage, state.ns);
    // Cleared before the result is checked: after a failed listing no queue counts as paused until
    // the next refresh, over a second later.
    state.paused_queues.clear();
    if (listed.ok()) state.paused_queues.insert(listed->begin(), listed->end());
    state.paused_refreshed_at = now;
  }
  if (state.paused_queues.empty()) return state.queues;
  std::vector<std::string> active;
  for (const std::string& q : state.queues) {
    if (!state.paused_queues.contains(q)) active.push_back(q);
  }
  return active;
}

// Returns the jobs to keep, in their order; a shed job is already dead-lettered by then. Queues
// without settings pass through untouched.
Result<std::vector<Job>> codel_check(SchedulerState& state, std::vector<Job> jobs, int64_t now_ms,
                                     std::vector<std::string>* dropped) {
  if (state.codel_settings.empty()) return jobs;
  std::lock_guard lk(state.codel_mu);
  std::vector<Job> kept;
  kept.reserve(jobs.size());
  for (Job& job : jobs) {
    auto settings = state.codel_settings.find(job.queue);
    if (settings == state.codel_settings.end()) {
      kept.push_back(std::move(job));
      continue;
    }
    // A job without a positive scheduled time counts as not having waited, and one scheduled ahead
    // of now_ms is clamped to 0.
    const int64_t sojourn = job.scheduled_at > 0 ? std::max<int64_t>(saturating_sub(now_ms, job.scheduled_at), 0) : 0;
    if (!codel_step(state.codel_states[job.queue], settings->second, sojourn, now_ms)) {
      kept.push_back(std::move(job));
      continue;
    }
    const std::string reason = fmt::format("{} sojourn {}ms exceeded target {}ms under sustained overload", "codel:",
                                           sojourn, settings->second.target_ms);
    auto moved = storage::move_to_dlq(state.storage, job, reason, std::string(kCodelMarker), true);
    if (!moved.ok()) return std::move(moved).error();
    // Recorded only once the move has succeeded, so the list stays accurate even if a later job's
    // move ends the call with an error.
    if (dropped) dropped->push_back(job.id);
    result_handler::publish_shed(state, job, reason);
    result_handler::publish_cancelled(state, moved->dependents, "dependency failed");
    KORVEL_LOG_WARN(kLogTarget, "codel shed {} on queue '{}' (sojourn {}ms)", job.id, job.queue, sojourn);
  }
  return kept;
}

// Checks run in a fixed order, queue limit, breaker, task limit, and the first refusal decides.
// Storage errors are returned instead of a verdict.
Result<DispatchDecision> dispatch_decision(SchedulerState& state, const Job& job) {
  const auto task_it = state.task_settings.find(job.task_name);
  const TaskSettings* task = task_it == state.task_settings.end() ? nullptr : &task_it->second;
  const bool drop = task && task->on_excess_drop;

  // Applies even to a task without settings; such a task is delayed, since dropping is a task
  // setting.
  if (auto q = state.queue_settings.find(job.queue); q != state.queue_settings.end() && q->second.rate_limit) {
    const Rate& rate = *q->second.rate_limit;
    KORVEL_ASSIGN_OR_RETURN(bool taken, storage::acquire_rate_limit(state.storage, "queue:" + job.queue, 1,
                                                                     rate.count, rate.per_second));
    if (!taken) {
      if (drop) return DispatchDecision{Shed{over_rate_reason(fmt::format("queue '{}'", job.queue))}};
      return DispatchDecision{Delay{kRateLimitDelayMs}};
    }
  }
  if (!task) return DispatchDecision{Admit{}};
  if (task->breaker_enabled) {
    KORVEL_ASSIGN_OR_RETURN(bool admitted, storage::breaker_admit(state.storage, job.task_name));
    // A breaker refusal delays the job even when the task is set to drop, because that setting
    // covers rate limits only.
    if (!admitted) return DispatchDecision{Delay{kBreakerDelayMs}};
  }
  if (task->rate_limit) {
    const Rate& rate = *task->rate_limit;
    KORVEL_ASSIGN_OR_RETURN(bool taken,
                            storage::acquire_rate_limit(state.storage, job.task_name, 1, rate.count, rate.per_second));
    if (!taken) {
      if (drop) return DispatchDecision{Shed{over_rate_reason(fmt::format("task '{}'", job.task_name))}};
      return DispatchDecision{Delay{kRateLimitDelayMs}};
    }
  }
  return DispatchDecision{Admit{}};
}

// Clearing the claim is best effort, but the move must succeed: its error is returned before any
// event is published.
Status rate_limit_shed(SchedulerState& state, const Job& job, const std::string& reason, bool clear_claim) {
  if (clear_claim) {
    if (auto st = storage::clear_execution_claim(state.storage, job.id, state.ns); !st.ok()) {
      KORVEL_LOG_WARN(kLogTarget, "failed to clear execution claim while shedding job {}: {}", job.id,
                      st.error().to_string());
    }
  }
  KORVEL_ASSIGN_OR_RETURN(storage::DeadLetterMove moved,
                          storage::move_to_dlq(state.storage, job, reason, std::string(kRateLimitMarker), true));
  result_handler::publish_shed(state, job, reason);
  result_handler::publish_cancelled(state, moved.dependents, "dependency failed");
  KORVEL_LOG_WARN(kLogTarget, "rate-limit shed {} on queue '{}' (task '{}')", job.id, job.queue, job.task_name);
  return {};
}

}  // namespace korvel::scheduler::poller
