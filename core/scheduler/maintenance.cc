/*
 * Does the scheduler loop's housekeeping against storage: it ends overdue work, fires due cron
 * entries, starts the retention cleanup and retries dead letters. maintenance_tick advances the
 * counters in MaintenanceTicks and calls a group when its counter comes due. Jobs that overran
 * their time or lost their worker become a JobFailure that goes through handle_orphan_result,
 * whose outcome says whether they retry or die. Storage results are tested through the state's
 * shutdown_probe, and the drain is checked again between steps and between the entries of a loop.
 * A failed listing ends only its own step; the rest of the pass goes on.
 */
#include "core/scheduler/maintenance.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/events/job_event.h"
#include "core/log/log.h"
#include "core/periodic/job_from_entry.h"
#include "core/periodic/next_run.h"
#include "core/scheduler/result_events.h"
#include "core/scheduler/result_handler.h"
#include "core/scheduler/retention_cleanup.h"
#include "core/scheduler/shedding.h"
#include "core/storage/storage.h"
#include "core/quota_gate/quota_gate.h"
#include "core/storage/scheduler_ops.h"

namespace korvel::scheduler {
namespace {

constexpr std::string_view kTarget = kMaintenanceLogTarget;
constexpr std::string_view kSettleReason = "push.accepted_not_settled";
// Dead letters made by shedding: the system refused them, so retrying them automatically would
// only shed them again.
constexpr std::string_view kShedPrefixes[] = {"codel:", "rate_limit:", "quota:"};

// Once the worker's drain began the pass starts nothing new: each storage call it would make could
// wait out a storage time-out (an outage, a locked database) and hold up the worker's exit.
bool draining(const SchedulerState& state) { return state.shutdown_probe.armed(); }

// An interval of 0 switches the group off for good, also when its counter wraps.
bool due(uint32_t& counter, uint32_t interval) {
  // Counted before the test, so a group first runs on its interval-th pass, not on the first: an
  // interval of 3 fires on passes 3, 6 and 9. Testing the interval before the modulo also keeps 0
  // from dividing.
  ++counter;
  return interval != 0 && counter % interval == 0;
}

// The failure of the attempt the job is running (its claim's epoch unknown here: the fence matches
// any claim of that attempt), so it is never charged to a later attempt.
JobResult timed_out_failure(const Job& job, std::string error) {
  return JobFailure{job.id, std::move(error), job.task_name, 0, job.retry_count, job.max_retries, true, true};
}

void publish_enqueued(SchedulerState& state, const std::string& job_id, const std::optional<std::string>& ns,
                      const std::string& queue, const std::string& task, const Bytes* payload) {
  // Two unset namespaces compare equal and an unset one differs from any named one, so the hub
  // hears only of jobs in exactly this scheduler's namespace.
  if (!state.events_hub || ns != state.ns) return;
  events::JobEvent event = events::new_job_event(events::EventKind::Enqueued, job_id, ns, queue, task);
  event.attempt = 0;
  // The payload is copied only for a hub that wants it. Callers that hold no payload, such as the
  // dead-letter retry, pass null and the event goes out without one.
  if (payload != nullptr && state.events_hub->wants_payload()) event.payload = *payload;
  state.events_hub->publish(std::move(event));
}

// The pool told of a task whose attempt the reap failed as timed out, once that failure landed (one
// that found the attempt settled already says nothing); the result handler logged its line.
void report_time_out(SchedulerState& state, const Job& job, const JobOutcome& outcome) {
  const bool retried = std::holds_alternative<outcome::Retrying>(outcome);
  if (!retried && !std::holds_alternative<outcome::Dead>(outcome)) return;
  if (state.attempt_timed_out) state.attempt_timed_out(TimedOutAttempt{job.id, job.retry_count, retried});
}

// Handles two kinds of overdue job from one listing: those whose run exceeded its timeout, and
// those whose marker has deadline_passed set, meaning a target accepted the job but did not settle
// it. Both end as a failure of the current attempt, with different error texts, and only the first
// kind is reported to the pool.
void reap_overdue(SchedulerState& state, int64_t now) {
  Result<std::vector<storage::SettleMarker>> overdue = storage::list_settle_markers(state.storage, now, state.ns);
  if (state.shutdown_probe.failed(overdue)) {
    KORVEL_LOG_ERROR(kLogTarget, "reap error: {}", overdue.error().to_string());
    return;
  }
  for (const storage::SettleMarker& marker : *overdue) {
    if (draining(state)) return;
    const Job& job = marker.job;
    std::string error = fmt::format("job timed out after {}ms", job.timeout_ms);
    const bool task_timed_out = !marker.deadline_passed;  // not a target's unsettled acceptance
    if (marker.deadline_passed) {
      // The marker may be out of date by now, so the claim's settle state is cleared under a guard
      // for the passed deadline first. A true answer means the job is kept and must not be failed
      // here; an error also leaves it alone for this pass.
      Result<bool> kept =
          storage::clear_claim_settle(state.storage, job.id, storage::SettleGuard::deadline_passed(now), state.ns);
      if (state.shutdown_probe.failed(kept)) {
        KORVEL_LOG_WARN(kTarget, "claim_settle for {} error: {}", job.id, kept.error().to_string());
        continue;
      }
      if (*kept) continue;
      error = fmt::format("{}: the target accepted this job and never settled it within {}ms", kSettleReason,
                          job.timeout_ms);
    }
    Result<JobOutcome> handled = handle_orphan_result(state, job, timed_out_failure(job, std::move(error)));
    if (state.shutdown_probe.failed(handled)) {
      KORVEL_LOG_ERROR(kLogTarget, "reap error: {}", handled.error().to_string());
    } else if (task_timed_out) {
      report_time_out(state, job, *handled);
    }
  }
}

// Whether storage has answered this worker for a whole silence threshold: only then is a worker
// whose heartbeat is that old dead rather than kept from beating by storage itself.
bool judges_silence(SchedulerState& state) {
  storage::AnswerWatch& answers = *state.storage.answers;
  const int64_t now = clock::now_ms();
  if (answers.answered_through(now, kWorkerSilenceMs)) return true;
  KORVEL_LOG_INFO(kTarget, "not recovering jobs of silent workers yet: storage did not answer {}ms ago, and every "
                  "worker gets {}ms of answering storage to beat again", now - answers.unanswered_at(now),
                  kWorkerSilenceMs);
  return false;
}

// Takes over running jobs whose claim owner is not among the live workers, then fails the
// interrupted attempt on the dead worker's behalf. With now at 100000 the heartbeat cutoff is
// 70000.
void recover_orphans(SchedulerState& state, int64_t now) {
  if (!judges_silence(state)) return;
  Result<std::vector<std::string>> live = storage::watched(*state.storage.answers, [&] {
    return storage::list_live_workers(state.storage, saturating_sub(now, kWorkerSilenceMs));
  });
  if (state.shutdown_probe.failed(live)) {
    KORVEL_LOG_WARN(kTarget, "recover_orphaned_jobs error: {}", live.error().to_string());
    return;
  }
  // Asked again because the watched listing may itself have met a stretch without answers; the
  // list of live workers is then no proof that the others are dead.
  if (!judges_silence(state)) return;
  // This worker counts as live whatever its own heartbeat says, otherwise it could take its own
  // running jobs for orphans.
  live->push_back(state.claim_owner);
  Result<std::vector<storage::OrphanedJob>> orphans = storage::list_orphaned_jobs(state.storage, *live, state.ns);
  if (state.shutdown_probe.failed(orphans)) {
    KORVEL_LOG_WARN(kTarget, "recover_orphaned_jobs error: {}", orphans.error().to_string());
    return;
  }
  for (const storage::OrphanedJob& orphan : *orphans) {
    if (draining(state)) return;
    const Job& job = orphan.job;
    Result<storage::Reclaimed> reclaimed =
        storage::reclaim_execution(state.storage, job.id, orphan.worker_id, state.claim_owner);
    if (state.shutdown_probe.failed(reclaimed)) {
      KORVEL_LOG_WARN(kTarget, "reclaim_execution failed for {}: {}", job.id, reclaimed.error().to_string());
      continue;
    }
    // The claim no longer belonged to the silent worker, for example because another scheduler won
    // it first, so the job is not ours to fail.
    if (!reclaimed->reclaimed) continue;
    // Tracks the attempt under the epoch just won, as the poller does before it hands a job over.
    dispatcher::track_dispatch(state, job.id, job.task_name, job.queue, job.retry_count, reclaimed->epoch);
    JobResult failure = JobFailure{job.id,          fmt::format("worker {} died; recovering in-flight job", orphan.worker_id),
                                   job.task_name,   0,
                                   job.retry_count, job.max_retries,
                                   true,            false};
    // Unlike a timed-out failure, this one names its epoch, which ties it to the claim taken above
    // rather than to any claim of the attempt.
    std::get<JobFailure>(failure).epoch = reclaimed->epoch;
    Result<JobOutcome> handled = handle_orphan_result(state, job, failure);
    if (state.shutdown_probe.failed(handled)) {
      KORVEL_LOG_WARN(kTarget, "recover_orphaned_jobs: handle_result failed for {}: {}", job.id,
                      handled.error().to_string());
    }
  }
}

// Every step uses the same `now`, and a failed step is logged without stopping the next. The drain
// is checked before each one because any of them may wait on storage.
void run_reap(SchedulerState& state) {
  const int64_t now = state.clock->wall_ms();
  if (draining(state)) return;
  // Only the listed variant hands over the expired jobs, which the hub's events need; without a
  // hub there is nobody to tell and the plain call does.
  Result<uint64_t> expired =
      state.events_hub
          ? storage::expire_pending_jobs_listed(state.storage, now,
                                                [&](const std::vector<Job>& jobs) {
                                                  result_handler::publish_expired(state, jobs);
                                                })
          : storage::expire_pending_jobs(state.storage, now);
  if (state.shutdown_probe.failed(expired)) {
    KORVEL_LOG_WARN(kTarget, "expire_pending_jobs error: {}", expired.error().to_string());
  }
  if (draining(state)) return;
  Result<int64_t> locks = storage::reap_expired_locks(state.storage, now);
  if (state.shutdown_probe.failed(locks)) {
    KORVEL_LOG_WARN(kTarget, "reap_expired_locks error: {}", locks.error().to_string());
  }
  if (draining(state)) return;
  // Claims count as stale after an hour: with now at 10000000 the cutoff is 6400000.
  Result<int64_t> claims = storage::purge_execution_claims(state.storage, saturating_sub(now, kStaleClaimAgeMs));
  if (state.shutdown_probe.failed(claims)) {
    KORVEL_LOG_WARN(kTarget, "purge_execution_claims error: {}", claims.error().to_string());
  }
  if (draining(state)) return;
  reap_overdue(state, now);
  if (draining(state)) return;
  recover_orphans(state, now);
}

Result<int64_t> next_run_of(const PeriodicEntry& entry, int64_t now) {
  if (entry.timezone) return periodic::next_run_in_timezone(entry.cron_expr, now, *entry.timezone);
  return periodic::next_run_utc(entry.cron_expr, now);
}

// Returns false only when the listing fails. Entries that fail one by one, or a drain that cuts
// the loop short, still give true.
bool run_periodic(SchedulerState& state) {
  const int64_t now = state.clock->wall_ms();
  Result<std::vector<PeriodicEntry>> entries = storage::due_periodic(state.storage, now, state.ns);
  if (state.shutdown_probe.failed(entries)) {
    KORVEL_LOG_ERROR(kLogTarget, "periodic check error: {}", entries.error().to_string());
    return false;
  }
  for (const PeriodicEntry& entry : *entries) {
    if (draining(state)) break;
    // The next run first: an entry whose cron text or zone cannot be read enqueues nothing.
    Result<int64_t> next = next_run_of(entry, now);
    if (!next.ok()) {
      KORVEL_LOG_ERROR(kTarget, "failed to compute next run for '{}': {}", entry.name, next.error().to_string());
      continue;
    }
    // The key is built from the stored due time, not from now: workers firing entry "report", due
    // at 5000, at 5010 and at 5300 both ask for "periodic:report:5000" and so share one job.
    NewJob request = periodic::job_from_entry(entry, now, fmt::format("periodic:{}:{}", entry.name, entry.next_run));
    Result<storage::UniqueOutcome> enqueued = quota_gate::enqueue_unique_gated(state.storage, std::move(request));
    if (state.shutdown_probe.failed(enqueued)) {
      KORVEL_LOG_ERROR(kTarget, "failed to enqueue periodic task '{}': {}", entry.name, enqueued.error().to_string());
      // The schedule is not moved, so this due run stays open for a later pass to try again.
      continue;
    }
    // Only the worker whose call created the job announces it; the others got the existing one
    // back.
    if (enqueued->created) {
      const Job& job = enqueued->job;
      publish_enqueued(state, job.id, job.ns, job.queue, job.task_name, &job.payload);
    }
    // Moved even when another worker created the job, so the entry does not stay due if that
    // worker stops before its own update. It comes after the enqueue because the reverse order
    // could lose the run. The next run is computed from now, so several missed runs collapse into
    // one.
    Status moved = storage::update_periodic_schedule(state.storage, entry.name, now, *next, entry.ns);
    if (state.shutdown_probe.failed(moved)) {
      KORVEL_LOG_ERROR(kTarget, "failed to update schedule for '{}': {}", entry.name, moved.error().to_string());
    }
  }
  return true;
}

bool shed_error(const std::optional<std::string>& error) {
  // A dead letter without an error text does not count as shed and may be retried.
  if (!error) return false;
  return std::any_of(std::begin(kShedPrefixes), std::end(kShedPrefixes),
                     [&](std::string_view p) { return error->starts_with(p); });
}

void run_dlq_auto_retry(SchedulerState& state, int64_t delay_ms) {
  const int64_t now = state.clock->wall_ms();
  const uint32_t max_retries = state.config.dlq_auto_retry_max;
  // Clamped before the cast: a setting of 4000000000 becomes 2147483647 instead of a negative
  // count.
  const auto max_count = static_cast<int32_t>(std::min<uint32_t>(max_retries, std::numeric_limits<int32_t>::max()));
  Result<std::vector<DeadJobSummary>> entries = storage::dead_letters_due_for_retry(
      state.storage, saturating_sub(now, delay_ms), max_count, state.ns, poller::paused_queue_cache(state), kDlqAutoRetryBatch);
  if (state.shutdown_probe.failed(entries)) {
    KORVEL_LOG_ERROR(kLogTarget, "dlq auto-retry error: {}", entries.error().to_string());
    return;
  }
  int64_t retried = 0;
  for (const DeadJobSummary& entry : *entries) {
    if (draining(state)) break;
    if (shed_error(entry.error)) continue;
    Result<std::string> new_id = storage::retry_dead(state.storage, entry.id, state.ns);
    if (state.shutdown_probe.failed(new_id)) {
      KORVEL_LOG_WARN(kTarget, "dlq auto-retry failed for {}: {}", entry.id, new_id.error().to_string());
      continue;
    }
    // The stored count is from before this retry, so a first retry logs attempt 1. Widening it
    // first keeps the addition from overflowing.
    KORVEL_LOG_INFO(kTarget, "dlq auto-retry: {} -> {} (attempt {}/{})", entry.id, *new_id,
                    int64_t{entry.dlq_retry_count} + 1, max_retries);
    publish_enqueued(state, *new_id, entry.ns, entry.queue, entry.task_name, nullptr);
    ++retried;
  }
  if (retried > 0) KORVEL_LOG_INFO(kTarget, "dlq auto-retry: retried {} entries", retried);
}

}  // namespace

bool maintenance_tick(SchedulerState& state) { return maintenance_tick(state, state.maintenance_ticks); }

bool maintenance_tick(SchedulerState& state, MaintenanceTicks& ticks) {
  const SchedulerConfig& config = state.config;
  // A pass during the drain returns before any counter moves.
  if (draining(state)) return false;
  if (due(ticks.reap_ticks, config.reap_interval)) run_reap(state);
  // due() stands first in each condition because it advances the counter: behind the drain or
  // delay test, a short-circuit would skip the count. The drain is tested again since it may have
  // begun during the group before.
  const bool periodic_ran = due(ticks.periodic_ticks, config.periodic_interval) && !draining(state) && run_periodic(state);
  if (due(ticks.cleanup_ticks, config.cleanup_interval) && !draining(state)) run_retention_cleanup(state);
  if (due(ticks.dlq_ticks, config.dlq_auto_retry_interval) && config.dlq_auto_retry_delay_ms && !draining(state)) {
    run_dlq_auto_retry(state, *config.dlq_auto_retry_delay_ms);
  }
  return periodic_ran;
}

}  // namespace korvel::scheduler
