// The job events that follow from the result handler's outcomes, from the poller's shedding and
// from expiry, published on the scheduler's events hub. Without a hub every call returns before
// building anything. Publishing never blocks and never fails toward the caller.
//
// Every event carries the scheduler's namespace (not the job's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/job_event.h"
#include "core/records/job.h"
#include "core/scheduler/result_handler.h"
#include "core/scheduler/state.h"

namespace korvel::scheduler::result_handler {

// The events of one outcome: "job.completed"; "job.failed" then "job.retrying" or "job.dead";
// "job.cancelled"; "job.sleeping" with wake_at_ms; nothing for a superseded result. With an
// in-flight record, queue, attempt and claim epoch come from it; without one the queue is the
// outcome's and the attempt is `retry_count` when the result was a failure. wall_time_ns only when
// not 0.
void publish_outcome(SchedulerState& state, const JobOutcome& outcome, const std::optional<InFlightRecord>& record,
                     bool was_failure, int32_t retry_count);

// The events of a handled result: publish_outcome (unless `handled.publish` is false), then
// publish_cancelled for the dependents with their reason.
void publish_handled(SchedulerState& state, const HandledResult& handled, bool was_failure, int32_t retry_count);

// Completes and publishes the pair of a failed attempt: `failed_event` (kind "job.failed") gets
// `error` (present even when empty, replacing any it held) and `timed_out` (always present); the
// follow-up is a field-by-field copy of kind `follow_up_kind`. "job.failed" goes first.
void publish_failure_events(EventHub& hub, events::JobEvent failed_event, std::string_view error, bool timed_out,
                            events::EventKind follow_up_kind);

// One "job.cancelled" per job in list order, skipping jobs of another namespace than the
// scheduler's: attempt = the job's retry_count, the given reason, and the payload when the hub
// wants payloads.
void publish_cancelled(SchedulerState& state, const std::vector<Job>& jobs, std::string_view reason);

// One "job.dead" for a job the poller shed: attempt = its retry_count, the shed reason, the
// payload when wanted.
void publish_shed(SchedulerState& state, const Job& job, std::string_view reason);

// publish_cancelled with the reason "expired".
void publish_expired(SchedulerState& state, const std::vector<Job>& jobs);

}  // namespace korvel::scheduler::result_handler
