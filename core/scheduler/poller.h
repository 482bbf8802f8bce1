// The poller: one call claims due jobs of the worker's active queues together with their execution
// claims (one transaction per queue, so no job is Running without one), at most what the execution
// pool can start: one claim of any task for the room every kind has, or, while some kind has none,
// one claim per kind with room (the tasks of a kind with no room are not claimed at all; a kind
// whose own claim found nothing is not claimed for again until a wake-up or 500 ms later). A batch
// call that can take only part of its batch while the pool runs jobs whose ends could add to it,
// and which typically end within as long as its last claim took (2 ms at most), first waits that
// long at most for the room they free, so the threads freed meanwhile share one claim. It turns expired ones away, applies CoDel, takes each job's room in the pool,
// then decides whether it may run now (rate limits, breakers, concurrency limits) and hands the
// admitted jobs to the job channel, publishing "job.started" for each.
//
// Every job a call claims ends the call in exactly one way: handed over (tracked), put back to
// pending at a later time (its execution claim cleared), shed to the dead letters, left untouched
// because another owner holds its execution claim, or, when the pool has no room for it after all,
// put back exactly as it was (pending at its own scheduled_at, its claim cleared, nothing spent on
// it). A job the call could not settle because a step failed goes back to pending, due at once,
// with its claim cleared, before the call reports the error, so no claimed job is stranded Running.
//
// Runs on the scheduler loop's thread, one call at a time; takes the dispatcher mutex briefly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/scheduler/state.h"

namespace korvel::scheduler {

// One poller call: true when a job was handed over or shed by a rate limit (call again at once).
// Errors are logged ("scheduler error: {}", or "scheduler error for job {}: {}" when the error is
// about a job the call claimed) and answer false.
bool poll_and_dispatch(SchedulerState& state, JobSender& sender);

namespace poller {

// Running counts read once per call and lowered as claimed jobs are turned away.
struct PollCounts {
  std::unordered_map<std::string, int64_t> by_task;
  std::unordered_map<std::string, int64_t> by_queue;
  std::unordered_map<std::optional<std::string>, int64_t> by_namespace;
};

// Subtracts 1 from the job's task, queue and namespace entries that exist.
void release_in_flight(PollCounts& counts, const Job& job);

// A random whole number from 0 to `max_inclusive`.
uint64_t jitter(uint64_t max_inclusive);

}  // namespace poller
}  // namespace korvel::scheduler
