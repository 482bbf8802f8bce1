// The poller's load-shedding and pacing rules: the paused-queue cache, CoDel overload shedding per
// queue, the per-job dispatch decision (queue and task rate limits, the task's circuit breaker and
// its on_excess choice) and the shedding of one job to the dead letters.
//
// Token buckets and breakers live in storage and are shared by every worker of the queue; CoDel
// state is per worker. Every function runs on the scheduler loop's thread except where noted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/scheduler/state.h"

namespace korvel::scheduler::poller {

inline constexpr std::string_view kLogTarget = "korvel_core::scheduler::poller";

// The dead-letter markers of shed jobs.
inline constexpr std::string_view kCodelMarker = R"({"codel":true})";
inline constexpr std::string_view kRateLimitMarker = R"({"shed":"rate_limit"})";

// The state's queues without the paused ones, in list order. The paused set is refreshed from
// storage when more than one second has passed since the last refresh; a failed refresh empties it
// silently until the next one. Also called by the maintenance pass.
std::vector<std::string> paused_queue_cache(SchedulerState& state);


// CoDel over claimed jobs at `now_ms`: the jobs to keep, in their order. A dropped job is
// dead-lettered (shed flag 1, its dependents failed) and its events published. A failed dead-letter
// move ends the call with that error; `dropped` then lists the jobs settled before it, so the
// caller can put the others back. Takes no lock when no queue has CoDel settings.
Result<std::vector<Job>> codel_check(SchedulerState& state, std::vector<Job> jobs, int64_t now_ms,
                                     std::vector<std::string>* dropped = nullptr);

struct Admit {};
struct Delay {
  int64_t ms = 0;
};
struct Shed {
  std::string reason;
};
using DispatchDecision = std::variant<Admit, Delay, Shed>;

// Queue rate limit, then the task's breaker, then the task's rate limit; a refused token delays by
// 1000 ms (or sheds with on_excess "drop"), an open breaker by 5000 ms. Storage errors are
// returned. A job without queue or task rules costs no storage call.
Result<DispatchDecision> dispatch_decision(SchedulerState& state, const Job& job);

// Dead-letters a job over its rate limit (marker {"shed":"rate_limit"}, shed flag 1), clearing its
// execution claim first when asked (a failed clear is logged and the shed goes on), then publishes
// "job.dead" and the cancellations of its dependents.
Status rate_limit_shed(SchedulerState& state, const Job& job, const std::string& reason, bool clear_claim);

}  // namespace korvel::scheduler::poller
