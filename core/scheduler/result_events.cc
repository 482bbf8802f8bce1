/*
 * Turns settled results, and jobs moved without an execution, into events on the scheduler's hub.
 * A handled result enters through publish_handled, which sends the attempt's own events first and
 * then the cancellations of its dependents. outcome_event builds what stems from an execution,
 * system_event what comes straight from a job. The check for a hub sits in publish_outcome,
 * publish_cancelled and publish_shed, and system_event dereferences the hub relying on it.
 */
#include "core/scheduler/result_events.h"

#include <limits>
#include <type_traits>
#include <utility>

namespace korvel::scheduler::result_handler {
namespace {

using events::EventKind;

// Zero counts as "no time known" and leaves the field absent. Values above the int64_t maximum are
// clamped, since a plain cast could turn them negative: 1500 stays 1500, 2^63 becomes 2^63 - 1.
std::optional<int64_t> wall_time(uint64_t ns) {
  if (ns == 0) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(ns, std::numeric_limits<int64_t>::max()));
}

bool same_namespace(const SchedulerState& state, const std::optional<std::string>& ns) { return state.ns == ns; }

// The event of an outcome, with queue, attempt and claim epoch from the record when there is one.
events::JobEvent outcome_event(const SchedulerState& state, EventKind kind, std::string_view job_id,
                               std::string_view task, std::string_view outcome_queue, uint64_t wall_time_ns,
                               const std::optional<InFlightRecord>& record, bool was_failure, int32_t retry_count) {
  // The record's queue wins over the outcome's. Completed passes an empty queue, so a completion
  // without a record is published with an empty one.
  events::JobEvent event =
      events::new_job_event_2(kind, job_id, state.ns, record ? std::string_view(record->queue) : outcome_queue, task);
  if (record) {
    event.attempt = record->attempt;
    event.claim_epoch = record->epoch;
  } else if (was_failure) {
    // Reached only without a record. For a result that was no failure the attempt stays as
    // new_job_event_2 left it.
    event.attempt = retry_count;
  }
  event.wall_time_ns = wall_time(wall_time_ns);
  return event;
}

// The event of a job the system moved without an execution.
events::JobEvent system_event(const SchedulerState& state, EventKind kind, const Job& job, std::string_view reason) {
  events::JobEvent event = events::new_job_event_2(kind, job.id, state.ns, job.queue, job.task_name);
  event.attempt = job.retry_count;
  event.reason = std::string(reason);
  if (state.events_hub->wants_payload()) event.payload = job.payload;
  return event;
}

}  // namespace

void publish_failure_events(EventHub& hub, events::JobEvent failed_event, std::string_view error, bool timed_out,
                            EventKind follow_up_kind) {
  failed_event.error = std::string(error);
  failed_event.timed_out = timed_out;
  // Copied after error and timed_out are set, so both events carry them, and before failed_event
  // is moved from.
  events::JobEvent follow_up = failed_event;
  follow_up.kind = follow_up_kind;
  hub.publish(std::move(failed_event));
  hub.publish(std::move(follow_up));
}

void publish_outcome(SchedulerState& state, const JobOutcome& outcome, const std::optional<InFlightRecord>& record,
                     bool was_failure, int32_t retry_count) {
  if (!state.events_hub) return;
  EventHub& hub = *state.events_hub;
  // An alternative without a branch here, such as Superseded, compiles and publishes nothing, so a
  // new outcome kind needs its own branch to be announced.
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, outcome::Completed>) {
          hub.publish(outcome_event(state, EventKind::Completed, o.job_id, o.task_name, "", o.wall_time_ns, record,
                                    was_failure, retry_count));
        } else if constexpr (std::is_same_v<O, outcome::Retrying> || std::is_same_v<O, outcome::Dead>) {
          const EventKind follow_up = std::is_same_v<O, outcome::Retrying> ? EventKind::Retrying : EventKind::Dead;
          publish_failure_events(hub,
                                 outcome_event(state, EventKind::Failed, o.job_id, o.task_name, o.queue,
                                               o.wall_time_ns, record, was_failure, retry_count),
                                 o.error, o.timed_out, follow_up);
        } else if constexpr (std::is_same_v<O, outcome::Cancelled>) {
          hub.publish(outcome_event(state, EventKind::Cancelled, o.job_id, o.task_name, o.queue, o.wall_time_ns,
                                    record, was_failure, retry_count));
        } else if constexpr (std::is_same_v<O, outcome::Slept>) {
          events::JobEvent event = outcome_event(state, EventKind::Sleeping, o.job_id, o.task_name, o.queue,
                                                 o.wall_time_ns, record, was_failure, retry_count);
          event.wake_at_ms = o.wake_at;
          hub.publish(std::move(event));
        }
      },
      outcome);
}

void publish_handled(SchedulerState& state, const HandledResult& handled, bool was_failure, int32_t retry_count) {
  // The flag holds back the attempt's own events only; dependents that were cancelled are still
  // announced.
  if (handled.publish) publish_outcome(state, handled.outcome, handled.record, was_failure, retry_count);
  publish_cancelled(state, handled.dependents, handled.dependents_reason);
}

void publish_cancelled(SchedulerState& state, const std::vector<Job>& jobs, std::string_view reason) {
  if (!state.events_hub) return;
  for (const Job& job : jobs) {
    // system_event stamps state.ns on the event, so a job of another namespace would be announced
    // under the wrong one.
    if (!same_namespace(state, job.ns)) continue;
    state.events_hub->publish(system_event(state, EventKind::Cancelled, job, reason));
  }
}

void publish_shed(SchedulerState& state, const Job& job, std::string_view reason) {
  if (!state.events_hub) return;
  state.events_hub->publish(system_event(state, EventKind::Dead, job, reason));
}

void publish_expired(SchedulerState& state, const std::vector<Job>& jobs) { publish_cancelled(state, jobs, "expired"); }

}  // namespace korvel::scheduler::result_handler
