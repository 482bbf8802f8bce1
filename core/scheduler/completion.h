// Completion batches and the claim fence.
//
// The worker's result loop hands every result that is ready to complete_batch: the successes of the
// batch are fenced with one storage read and completed with one storage call (their breaker
// successes recorded once per task), every other result is handled one by one, and the events of
// the whole batch are published after the last write. Before any write each result passes the
// claim fence: its in-flight record is released (take_in_flight), then storage is asked
// whether the execution claim the job ran under is still its current claim; a superseded result is
// dropped without touching storage.
//
// Runs on the worker's result thread (complete_batch) and, for one result, on the scheduler
// thread (the maintenance pass), each under the state's settle_mu: one result's fence and writes
// end before another's fence is checked. take_in_flight shares the dispatcher mutex with the poller's
// dispatcher::track_dispatch and never holds it while taking the claim-token table's mutex.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/scheduler/result_handler.h"
#include "core/scheduler/state.h"

namespace korvel::scheduler {

// One outcome or error per input result, in input order; never fails as a whole. A failed batch
// completion falls back to complete_one per success (logged once). Once storage is found
// unreachable (the fence read, a failure's first write, or the batch completion), the results not
// yet settled are not tried: each gets that error, so an outage costs one pool time-out per batch
// and the caller keeps them for a later attempt. Failures remember their writes (handle_job_result).
std::vector<Result<JobOutcome>> complete_batch(SchedulerState& state, std::vector<JobResult>& results);
inline std::vector<Result<JobOutcome>> complete_batch(SchedulerState& state, std::vector<JobResult>&& results) {
  return complete_batch(state, results);
}

// A job handed to the pool under `claim` (its attempt and claim epoch) that will not be run here
// (the worker is stopping before it started, or the pool could not take it): that attempt's
// in-flight record is released and, only while storage still has the job Running at that attempt
// under this worker's claim of that epoch, its execution claim is cleared and it is pending again,
// due now, so another worker runs it once. A job that finished, was retried or runs under another
// claim meanwhile is left alone (logged at info). A storage error is logged (orphan recovery then
// takes the job). Once storage was found unreachable (state.shutdown_probe), the job is not given
// back but left, still claimed, to orphan recovery: the shutdown waits out one storage time-out,
// not one per job.
void give_back(SchedulerState& state, const std::string& job_id, const ResultClaim& claim);
// The same for a job the pool holds: its attempt is its retry_count, its epoch the one the claim
// token table names.
void give_back(SchedulerState& state, const Job& job);
// The same for a job known by its id alone: the attempt and epoch of its in-flight record (without
// one, this worker holds no claim of it and nothing is given back).
void give_back(SchedulerState& state, const std::string& job_id);

// What the fence says of one result: superseded (drop it), or handle it with its in-flight record
// (none: the job was not dispatched by this scheduler, or its record is long released). A result is
// superseded when this scheduler holds the job in flight under another attempt or claim (that record
// stays), or when storage finds the job no longer Running at the result's attempt under a claim of
// the result's epoch (of the record's owner; of any owner without a record). A storage error lets
// the result through.
struct FenceCheck {
  bool superseded = false;
  std::optional<InFlightRecord> record;
};
FenceCheck check_claim_fence(SchedulerState& state, const std::string& job_id, const ResultClaim& claim);

// Whether an in-flight record is the one a result of `claim` came from: the same attempt, and the
// same claim epoch when both name one.
bool record_matches(const InFlightRecord& record, const ResultClaim& claim);

// take_in_flight for a result of `claim`: the record is released only when it is that claim's; a
// record of another attempt or claim stays in flight and is returned as `current`. Without a record
// in flight, a matching copy from recently_released is `record`.
struct TakenRecord {
  std::optional<InFlightRecord> record;
  std::optional<InFlightRecord> current;
};
TakenRecord take_in_flight(SchedulerState& state, const std::string& job_id, const ResultClaim& claim);

// Releases the job's in-flight record: out of in_flight (its task count decremented, an entry
// reaching 0 removed), into recently_released (at most 1024 ids, oldest dropped first), its claim
// token removed when it still holds this claim's, and dispatch_notify signalled when in_flight was
// at the cap or a poll found the job channel full since the last release (either way the loop's
// next poll finds room it lacked, instead of waiting out its poll interval). Without an in-flight record, a copy of the record in recently_released (a late or
// repeated result), or none.
std::optional<InFlightRecord> take_in_flight(SchedulerState& state, const std::string& job_id);

}  // namespace korvel::scheduler
