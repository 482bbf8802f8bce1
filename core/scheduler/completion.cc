#include "core/scheduler/completion.h"

#include <limits>
#include <utility>

#include "core/log/log.h"
#include "core/scheduler/result_events.h"
#include "core/storage/storage.h"

namespace korvel::scheduler {
namespace {

constexpr std::string_view kTarget = kResultHandlerLogTarget;

std::string epoch_text(const std::optional<int64_t>& epoch) {
  return epoch ? fmt::format("Some({})", *epoch) : std::string("None");
}

// Releases the record under the dispatcher mutex; whether in_flight was at the cap before.
std::optional<InFlightRecord> release_locked(SchedulerState& state, const std::string& job_id, bool& was_at_cap) {
  DispatcherState& d = state.dispatcher;
  const std::optional<uint64_t> cap = state.config.max_in_flight;
  was_at_cap = cap && d.in_flight.size() >= *cap;
  const auto it = d.in_flight.find(job_id);
  if (it == d.in_flight.end()) return std::nullopt;
  InFlightRecord record = std::move(it->second);
  d.in_flight.erase(it);
  if (const auto task = d.task_in_flight.find(record.task_name); task != d.task_in_flight.end()) {
    if (--task->second == 0) d.task_in_flight.erase(task);
  }
  const bool known = d.recently_released.insert_or_assign(job_id, record).second == false;
  if (!known) d.released_fifo.push_back(job_id);
  while (d.released_fifo.size() > kRecentlyReleasedMax) {
    d.recently_released.erase(d.released_fifo.front());
    d.released_fifo.pop_front();
  }
  return record;
}

// Position of a success in the batch and its completion entry.
struct PendingCompletion {
  size_t slot = 0;
  JobSuccess success;
};

}  // namespace

std::optional<InFlightRecord> take_in_flight(SchedulerState& state, const std::string& job_id) {
  bool was_at_cap = false;
  std::optional<InFlightRecord> record;
  {
    std::lock_guard lock(state.dispatcher_mu);
    record = release_locked(state, job_id, was_at_cap);
  }
  if (record) {
    if (record->epoch) state.claim_tokens->remove_if(job_id, claim_token(*record->epoch));
    if (was_at_cap) state.dispatch_notify.notify_one();
    return record;
  }
  std::lock_guard lock(state.dispatcher_mu);
  const DispatcherState& d = state.dispatcher;
  if (const auto it = d.in_flight.find(job_id); it != d.in_flight.end()) return it->second;
  if (const auto it = d.recently_released.find(job_id); it != d.recently_released.end()) return it->second;
  return std::nullopt;
}

FenceCheck check_claim_fence(SchedulerState& state, const std::string& job_id) {
  std::optional<InFlightRecord> record = take_in_flight(state, job_id);
  if (!record) return FenceCheck{};
  Result<bool> superseded =
      storage::check_claim_fence(state.storage, job_id, record->owner, record->attempt, record->epoch, state.ns);
  if (!superseded.ok()) {
    KORVEL_LOG_ERROR(kTarget, "could not check the fence for job {}; handling anyway: {}", job_id,
                     superseded.error().to_string());
    return FenceCheck{false, std::move(record)};
  }
  if (*superseded) {
    KORVEL_LOG_ERROR(kTarget,
                     "dropping superseded result for job {} from attempt {} (owner {}, epoch {}): the job is "
                     "proceeding under another claim",
                     job_id, record->attempt, record->owner, epoch_text(record->epoch));
    return FenceCheck{true, std::nullopt};
  }
  return FenceCheck{false, std::move(record)};
}

std::vector<Result<JobOutcome>> complete_batch(SchedulerState& state, const std::vector<JobResult>& results) {
  const size_t n = results.size();
  std::vector<std::optional<Result<HandledResult>>> slots(n);
  std::vector<PendingCompletion> completions;

  for (size_t i = 0; i < n; ++i) {
    const auto* success = std::get_if<JobSuccess>(&results[i]);
    if (success == nullptr) {
      slots[i] = handle_job_result(state, results[i]);
      continue;
    }
    FenceCheck fence = check_claim_fence(state, success->job_id);
    if (fence.superseded) {
      slots[i] = HandledResult{std::nullopt, {}, kDependencyFailed, outcome::Superseded{success->job_id}};
      continue;
    }
    slots[i] = HandledResult{std::move(fence.record), {}, kDependencyFailed, outcome::Superseded{success->job_id}};
    completions.push_back(PendingCompletion{i, *success});
  }

  if (!completions.empty()) {
    std::vector<storage::CompletedJob> entries;
    entries.reserve(completions.size());
    for (const PendingCompletion& c : completions) {
      entries.push_back(storage::CompletedJob{
          c.success.job_id, c.success.task_name, c.success.result,
          static_cast<int64_t>(std::min<uint64_t>(c.success.wall_time_ns, std::numeric_limits<int64_t>::max()))});
    }
    Status batch = storage::complete_job(state.storage, entries, state.ns);
    if (!batch.ok()) {
      KORVEL_LOG_WARN(kTarget, "batch complete failed; finalizing successes per job: {}", batch.error().to_string());
    }
    bool unreachable = false;  // a breaker write found storage away: the batch's others are skipped
    for (const PendingCompletion& c : completions) {
      Result<HandledResult>& slot = *slots[c.slot];
      if (batch.ok()) {
        Status breaker = unreachable ? Status() : storage::breaker_record_success(state.storage, c.success.task_name);
        if (!breaker.ok()) {
          KORVEL_LOG_ERROR(kTarget, "circuit breaker error for {}: {}", c.success.task_name,
                           breaker.error().to_string());
          unreachable = breaker.error().is_unreachable();
        }
        slot->outcome = outcome::Completed{c.success.wall_time_ns, c.success.job_id, c.success.task_name};
        continue;
      }
      Result<JobOutcome> one = complete_one(state, c.success);
      if (one.ok()) {
        slot->outcome = std::move(one).value();
      } else {
        slot = std::move(one).error();
      }
    }
  }

  std::vector<Result<JobOutcome>> outcomes;
  outcomes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Result<HandledResult>& slot = *slots[i];
    if (!slot.ok()) {
      outcomes.emplace_back(slot.error());
      continue;
    }
    const auto* failure = std::get_if<JobFailure>(&results[i]);
    result_handler::publish_handled(state, *slot, failure != nullptr, failure ? failure->retry_count : 0);
    outcomes.emplace_back(std::move(slot->outcome));
  }
  return outcomes;
}

}  // namespace korvel::scheduler
