#include "core/scheduler/lost_claims.h"

#include <mutex>
#include <string_view>

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/scheduler/wake_listener.h"
#include "core/storage/storage.h"

namespace korvel::scheduler::lost_claims {
namespace {

constexpr std::string_view kTarget = "korvel_core::scheduler::lost_claims";

bool same_claim(std::optional<int64_t> held, std::optional<int64_t> stored) {
  return !held || !stored || *held == *stored;
}

// Whether this worker holds the job under that claim: in flight, or released with that claim and
// not settled yet (its result being written, or kept for another attempt).
bool held(SchedulerState& state, const storage::OwnedJob& owned) {
  std::lock_guard lock(state.dispatcher_mu);
  const DispatcherState& d = state.dispatcher;
  if (d.in_flight.contains(owned.job.id)) return true;
  const auto released = d.recently_released.find(owned.job.id);
  return released != d.recently_released.end() && same_claim(released->second.epoch, owned.epoch);
}

}  // namespace

void note_failed_poll(SchedulerState& state, const CoreError& error) {
  state.claims_maybe_lost.store(true);
  if (storage::AnswerWatch::unanswered(error)) state.storage.answers->note_unanswered(clock::now_ms());
}

void give_back(SchedulerState& state) {
  if (!state.claims_maybe_lost.load() || state.shutdown_probe.armed() || state.kept_results.load() > 0) return;
  std::lock_guard settling(state.settle_mu);
  // A drain may have begun while this waited for the results being settled (during an outage, a
  // storage time-out): the look is then left to orphan recovery, as the drain's other calls are.
  if (state.shutdown_probe.armed()) return;
  Result<std::vector<storage::OwnedJob>> owned = storage::watched(
      *state.storage.answers, [&] { return storage::list_owned_jobs(state.storage, state.claim_owner, state.ns); });
  if (!owned.ok()) {
    state.shutdown_probe.note(owned.error());
    KORVEL_LOG_WARN(kTarget, "could not look for jobs claimed without an answer: {}", owned.error().to_string());
    return;
  }
  bool settled = true;
  for (const storage::OwnedJob& o : *owned) {
    if (held(state, o)) continue;
    const Job& job = o.job;
    Result<bool> back = storage::give_back_job(
        state.storage, FenceQuery{job.id, state.claim_owner, job.retry_count, o.epoch}, job.scheduled_at, state.ns);
    if (!back.ok()) {
      settled = false;
      KORVEL_LOG_WARN(kTarget, "could not give back job {}, claimed without an answer: {}", job.id,
                      back.error().to_string());
      continue;
    }
    if (!*back) continue;
    KORVEL_LOG_INFO(kTarget, "gave back job {} (attempt {}): this worker claimed it but the claim's answer was lost",
                    job.id, job.retry_count);
    wake::lower_next_reschedule(state, job.scheduled_at);
  }
  if (settled) state.claims_maybe_lost.store(false);
}

}  // namespace korvel::scheduler::lost_claims
