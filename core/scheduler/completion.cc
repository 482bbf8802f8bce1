/*
 * Settles finished or unstarted jobs against the dispatcher's in-flight records and against
 * storage. A result first releases its own record, matched by attempt and epoch, and then storage
 * is asked whether another claim has superseded it. Batches settle under `settle_mu`: failures are
 * handled one by one, successes are completed together with a per-job fallback, and the events are
 * published last. In-flight state is guarded by `dispatcher_mu`, which is let go before storage is
 * called. Once storage is found away, the remaining work of a batch takes that error instead of
 * being tried.
 */
#include "core/scheduler/completion.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/scheduler/result_events.h"
#include "core/scheduler/wake_listener.h"
#include "core/storage/storage.h"

namespace korvel::scheduler {
namespace {

constexpr std::string_view kTarget = kResultHandlerLogTarget;

std::string epoch_text(const std::optional<int64_t>& epoch) {
  return epoch ? fmt::format("Some({})", *epoch) : std::string("None");
}

// Releases the record under the dispatcher mutex; whether the release makes room a poll lacked:
// in_flight was at the cap, or a poll found the job channel full since the last release.
std::optional<InFlightRecord> release_locked(SchedulerState& state, const std::string& job_id, bool& makes_room) {
  DispatcherState& d = state.dispatcher;
  const std::optional<uint64_t> cap = state.config.max_in_flight;
  // Must be read before the erase below. With a cap of 4, releasing one of 4 records makes room,
  // releasing one of 3 does not. Without a cap this part is false. Callers use the flag only when
  // a record came back.
  makes_room = cap && d.in_flight.size() >= *cap;
  const auto it = d.in_flight.find(job_id);
  if (it == d.in_flight.end()) return std::nullopt;
  // The exchange stands first so that it runs even when the cap already made the answer true;
  // otherwise the flag would stay set for a later release.
  makes_room = std::exchange(d.channel_was_full, false) || makes_room;
  InFlightRecord record = std::move(it->second);
  d.in_flight.erase(it);
  // A task's counter is erased at zero, so the map holds just the tasks that have something in
  // flight.
  if (const auto task = d.task_in_flight.find(record.task_name); task != d.task_in_flight.end()) {
    if (--task->second == 0) d.task_in_flight.erase(task);
  }
  // A job released again gets its newer record but keeps its old place in the queue. Queueing its
  // id twice would let the eviction of the first copy drop a record that the second still stands
  // for.
  const bool known = d.recently_released.insert_or_assign(job_id, record).second == false;
  if (!known) d.released_fifo.push_back(job_id);
  // The map and the queue hold the same ids, so both lose the oldest one together.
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

// The breaker successes of a completed batch, one storage transition per task (in the order the
// tasks first appear); a failure is logged once per success it covered.
void record_breaker_successes(SchedulerState& state, const std::vector<PendingCompletion>& completions) {
  std::vector<std::pair<std::string, uint64_t>> per_task;
  for (const PendingCompletion& c : completions) {
    // A linear search keeps the order of first appearance: tasks a, b, a give (a, 2), (b, 1).
    auto it = std::find_if(per_task.begin(), per_task.end(),
                           [&](const auto& t) { return t.first == c.success.task_name; });
    if (it == per_task.end()) {
      per_task.emplace_back(c.success.task_name, 1);
    } else {
      ++it->second;
    }
  }
  for (const auto& [task_name, count] : per_task) {
    Status breaker = state.shutdown_probe.unless_away(
        [&] { return storage::breaker_record_successes(state.storage, task_name, count); });
    if (breaker.ok()) continue;
    for (uint64_t i = 0; i < count; ++i) {
      KORVEL_LOG_ERROR(kTarget, "circuit breaker error for {}: {}", task_name, breaker.error().to_string());
    }
    // Storage is away: the other tasks' writes would each wait out the pool for nothing.
    if (breaker.error().is_unreachable()) return;
  }
}

}  // namespace

// Looks the job up by id alone, whatever attempt or epoch its record carries. Callers that know
// their claim use the overload that compares it.
std::optional<InFlightRecord> take_in_flight(SchedulerState& state, const std::string& job_id) {
  bool makes_room = false;
  std::optional<InFlightRecord> record;
  {
    std::lock_guard lock(state.dispatcher_mu);
    record = release_locked(state, job_id, makes_room);
  }
  if (record) {
    // Runs after the dispatcher mutex is released, so the table's mutex is not nested in it. The
    // token is rebuilt from the record's epoch; a record without an epoch leaves the table as it
    // is.
    if (record->epoch) state.claim_tokens->remove_if(job_id, claim_token(*record->epoch));
    if (makes_room) state.dispatch_notify.notify_one();
    return record;
  }
  std::lock_guard lock(state.dispatcher_mu);
  const DispatcherState& d = state.dispatcher;
  // The mutex was free for a moment, so the job may have been put in flight since the first look.
  // That record is copied, not released.
  if (const auto it = d.in_flight.find(job_id); it != d.in_flight.end()) return it->second;
  if (const auto it = d.recently_released.find(job_id); it != d.recently_released.end()) return it->second;
  return std::nullopt;
}

// Attempts must be equal, while epochs are compared only when both sides know theirs. A claim of
// attempt 2 without an epoch matches a record of attempt 2, epoch 7; a claim of attempt 2, epoch 8
// does not.
bool record_matches(const InFlightRecord& record, const ResultClaim& claim) {
  if (record.attempt != claim.attempt) return false;
  return !claim.epoch || !record.epoch || *claim.epoch == *record.epoch;
}

// Three answers are possible: `record` when the claim's own record was released now or recently,
// `current` when the job is in flight under a different claim, and neither when nothing matching
// is known.
TakenRecord take_in_flight(SchedulerState& state, const std::string& job_id, const ResultClaim& claim) {
  bool makes_room = false;
  TakenRecord taken;
  {
    std::lock_guard lock(state.dispatcher_mu);
    const DispatcherState& d = state.dispatcher;
    if (const auto it = d.in_flight.find(job_id); it != d.in_flight.end()) {
      // The record belongs to another execution that still occupies its slot, so it is copied for
      // the caller's log and left in flight.
      if (!record_matches(it->second, claim)) {
        taken.current = it->second;
        return taken;
      }
      // Matched and released under the same lock, so the record cannot be replaced in between.
      taken.record = release_locked(state, job_id, makes_room);
    } else if (const auto released = d.recently_released.find(job_id);
               released != d.recently_released.end() && record_matches(released->second, claim)) {
      taken.record = released->second;
      return taken;
    } else {
      return taken;
    }
  }
  // The other branches have returned, so `taken.record` is set here.
  if (taken.record->epoch) state.claim_tokens->remove_if(job_id, claim_token(*taken.record->epoch));
  if (makes_room) state.dispatch_notify.notify_one();
  return taken;
}

namespace {

// What storage's answer (superseded or not, or an error) makes of one result.
FenceCheck judge_fence(const FenceQuery& query, std::optional<InFlightRecord> record, const Result<bool>& superseded) {
  // A failed check counts as not superseded, so the result goes on to be handled and is not lost
  // to a read error.
  if (!superseded.ok()) {
    KORVEL_LOG_ERROR(kTarget, "could not check the fence for job {}; handling anyway: {}", query.job_id,
                     superseded.error().to_string());
    return FenceCheck{false, std::move(record)};
  }
  if (*superseded) {
    KORVEL_LOG_ERROR(kTarget,
                     "dropping superseded result for job {} from attempt {} (owner {}, epoch {}): the job is "
                     "proceeding under another claim",
                     query.job_id, query.expected_retry_count, query.owner.empty() ? "any" : query.owner,
                     epoch_text(query.expected_epoch));
    return FenceCheck{true, std::nullopt};
  }
  return FenceCheck{false, std::move(record)};
}

// Releases the result's own in-flight record and says what storage is to be asked; none when the
// result is superseded already: the job runs another attempt or claim here (logged with both; that
// record stays in flight).
std::optional<FenceQuery> fence_query(SchedulerState& state, const std::string& job_id, const ResultClaim& claim,
                                      std::optional<InFlightRecord>& record) {
  // The local slot is freed before storage is asked, so it is free again even when the check
  // fails.
  TakenRecord taken = take_in_flight(state, job_id, claim);
  if (taken.current) {
    KORVEL_LOG_ERROR(kTarget,
                     "dropping superseded result for job {} from attempt {} (epoch {}): the job is running attempt "
                     "{} (epoch {}) here",
                     job_id, claim.attempt, epoch_text(claim.epoch), taken.current->attempt,
                     epoch_text(taken.current->epoch));
    return std::nullopt;
  }
  // May leave `record` empty. The query below then names no owner, and its epoch is the claim's or
  // none.
  record = std::move(taken.record);
  // Without a record of its own (not dispatched here, or released long ago) any owner's claim of
  // that attempt and epoch is current.
  return FenceQuery{job_id, record ? record->owner : std::string(), claim.attempt,
                    claim.epoch ? claim.epoch : (record ? record->epoch : std::nullopt)};
}

// The fences of the successes in `results` (other results get none), released from in-flight in
// input order and checked with one storage read. When that read finds storage unreachable, `away`
// takes its error and no success is judged.
std::vector<FenceCheck> check_success_fences(SchedulerState& state, const std::vector<JobResult>& results,
                                             std::optional<CoreError>& away) {
  // `out` runs parallel to `results`, while `fenced` and `queries` run parallel to each other. For
  // success, failure, success, `fenced` is {0, 2}, and the second answer judges out[2].
  std::vector<FenceCheck> out(results.size());
  std::vector<size_t> fenced;
  std::vector<FenceQuery> queries;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto* success = std::get_if<JobSuccess>(&results[i]);
    if (success == nullptr) continue;
    std::optional<FenceQuery> query = fence_query(state, success->job_id, claim_of(results[i]), out[i].record);
    if (!query) {
      out[i].superseded = true;
      continue;
    }
    queries.push_back(std::move(*query));
    fenced.push_back(i);
  }
  // When storage is already known to be away, the loop above has still released the in-flight
  // records; only the read is skipped.
  if (queries.empty() || away) return out;
  Result<std::vector<bool>> answers = storage::check_claim_fences(state.storage, queries, state.ns);
  if (!answers.ok() && answers.error().is_unreachable()) {
    away = answers.error();
    return out;
  }
  for (size_t k = 0; k < fenced.size(); ++k) {
    const size_t i = fenced[k];
    // An error other than unreachable is handed to each success in turn, so each is logged and
    // goes on as not superseded.
    Result<bool> superseded = answers.ok() ? Result<bool>((*answers)[k]) : Result<bool>(answers.error());
    out[i] = judge_fence(queries[k], std::move(out[i].record), superseded);
  }
  return out;
}

}  // namespace

void give_back(SchedulerState& state, const std::string& job_id, const ResultClaim& claim) {
  (void)take_in_flight(state, job_id, claim);
  // Checked after the local release, so the slot is freed although the job's row in storage is
  // left as it was.
  if (std::optional<CoreError> away = state.shutdown_probe.away()) {
    KORVEL_LOG_ERROR(kTarget, "could not give back unstarted job {}: {}; it is left to orphan recovery", job_id,
                     away->to_string());
    return;
  }
  const int64_t now = clock::now_ms();
  // The query names this worker's own claim owner, so a claim held by another worker does not
  // match.
  Result<bool> back =
      storage::give_back_job(state.storage, FenceQuery{job_id, state.claim_owner, claim.attempt, claim.epoch}, now, state.ns);
  if (!back.ok()) {
    state.shutdown_probe.note(back.error());
    KORVEL_LOG_ERROR(kTarget, "could not give back unstarted job {}: {}", job_id, back.error().to_string());
    return;
  }
  if (!*back) {
    KORVEL_LOG_INFO(kTarget,
                    "not giving back job {} from attempt {} (epoch {}): it is no longer running that attempt under "
                    "this worker's claim (finished, retried or claimed elsewhere)",
                    job_id, claim.attempt, epoch_text(claim.epoch));
    return;
  }
  wake::lower_next_reschedule(state, now);
}

void give_back(SchedulerState& state, const Job& job) {
  // The epoch is read while the arguments are built, before the call releases the record and with
  // it the token.
  give_back(state, job.id, ResultClaim{job.retry_count, state.claim_tokens->find_epoch(job.id)});
}

void give_back(SchedulerState& state, const std::string& job_id) {
  // This already releases the record. The overload called below finds it again among the recently
  // released ones, by the same attempt and epoch. If it was released earlier, storage decides
  // whether the claim still holds.
  std::optional<InFlightRecord> record = take_in_flight(state, job_id);
  if (!record) {
    KORVEL_LOG_INFO(kTarget, "not giving back job {}: this worker holds no claim of it", job_id);
    return;
  }
  give_back(state, job_id, ResultClaim{record->attempt, record->epoch});
}

// The single-result form. Unlike the batch check it does not set unreachable storage apart: any
// read error is logged and the result counts as not superseded.
FenceCheck check_claim_fence(SchedulerState& state, const std::string& job_id, const ResultClaim& claim) {
  std::optional<InFlightRecord> record;
  std::optional<FenceQuery> query = fence_query(state, job_id, claim, record);
  if (!query) return FenceCheck{true, std::nullopt};
  Result<bool> superseded = storage::check_claim_fence(state.storage, job_id, query->owner, query->expected_retry_count,
                                                       query->expected_epoch, state.ns);
  return judge_fence(*query, std::move(record), superseded);
}

// Returns one outcome or error for each result, in input order. The lock is held to the end,
// publishing included, so two batches never interleave.
std::vector<Result<JobOutcome>> complete_batch(SchedulerState& state, std::vector<JobResult>& results) {
  std::lock_guard settling(state.settle_mu);
  const size_t n = results.size();
  // Each path through the loops below fills its slot, which is why the last loop dereferences
  // without a check.
  std::vector<std::optional<Result<HandledResult>>> slots(n);
  std::vector<PendingCompletion> completions;

  // Storage found unreachable: what is not settled yet is not tried. Also when a call of the drain
  // found it away while this batch waited for its turn (another settling call's time-out), or a
  // best-effort write of an earlier result did.
  std::optional<CoreError> away = state.shutdown_probe.away();
  // Keeps the first error found and asks the probe again only while there is none.
  auto found_away = [&] {
    if (!away) away = state.shutdown_probe.away();
    return away.has_value();
  };
  // One read covers the successes of the whole batch, before any failure is handled.
  std::vector<FenceCheck> fences = check_success_fences(state, results, away);
  for (size_t i = 0; i < n; ++i) {
    const auto* success = std::get_if<JobSuccess>(&results[i]);
    if (success == nullptr) {
      if (found_away()) {
        slots[i] = *away;
        continue;
      }
      slots[i] = handle_job_result(state, results[i]);
      // Only an error that the probe counts stops the rest of the batch; another error stays with
      // this one result.
      if (!slots[i]->ok() && state.shutdown_probe.counts(slots[i]->error())) away = slots[i]->error();
      continue;
    }
    if (away) {
      slots[i] = *away;
      continue;
    }
    FenceCheck& fence = fences[i];
    if (fence.superseded) {
      slots[i] = HandledResult{std::nullopt, {}, kDependencyFailed, outcome::Superseded{success->job_id}};
      continue;
    }
    // The Superseded outcome is a placeholder here. The completion step below replaces it with the
    // real outcome, or the whole slot with an error.
    slots[i] = HandledResult{std::move(fence.record), {}, kDependencyFailed, outcome::Superseded{success->job_id}};
    completions.push_back(PendingCompletion{i, *success});
  }

  if (!completions.empty()) {
    std::vector<storage::CompletedJob> entries;
    entries.reserve(completions.size());
    for (const PendingCompletion& c : completions) {
      // The unsigned wall time is capped at the signed maximum, since a plain cast of a larger
      // value would turn negative.
      entries.push_back(storage::CompletedJob{
          c.success.job_id, c.success.task_name, c.success.result,
          static_cast<int64_t>(std::min<uint64_t>(c.success.wall_time_ns, std::numeric_limits<int64_t>::max())),
          c.success.attempt});
    }
    // Asked again here because handling the failures above may have found storage away.
    Status batch = found_away() ? Status(*away) : storage::complete_job(state.storage, entries, state.ns);
    // A counted error marks storage as away, and the successes take it. After any other error each
    // success is completed on its own, so one bad entry does not hold back the others.
    if (!batch.ok() && state.shutdown_probe.counts(batch.error())) {
      away = batch.error();
    } else if (!batch.ok()) {
      KORVEL_LOG_WARN(kTarget, "batch complete failed; finalizing successes per job: {}", batch.error().to_string());
    }
    if (batch.ok()) record_breaker_successes(state, completions);
    for (const PendingCompletion& c : completions) {
      Result<HandledResult>& slot = *slots[c.slot];
      if (batch.ok()) {
        slot->outcome = outcome::Completed{c.success.wall_time_ns, c.success.job_id, c.success.task_name};
        continue;
      }
      // With three successes pending and the second finding storage away, the first keeps its
      // outcome, the second takes its own error, and the third takes the same one untried.
      if (found_away()) {
        slot = *away;
        continue;
      }
      Result<JobOutcome> one = complete_one(state, c.success);
      if (one.ok()) {
        slot->outcome = std::move(one).value();
      } else {
        // Must come before the next line, which moves the error out of `one`.
        if (state.shutdown_probe.counts(one.error())) away = one.error();
        slot = std::move(one).error();
      }
    }
  }

  std::vector<Result<JobOutcome>> outcomes;
  outcomes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Result<HandledResult>& slot = *slots[i];
    // A result that was not settled is reported to the caller but not published.
    if (!slot.ok()) {
      outcomes.emplace_back(slot.error());
      continue;
    }
    const auto* failure = std::get_if<JobFailure>(&results[i]);
    // Runs after the whole batch is settled, in input order. Results that are not failures pass a
    // retry count of 0.
    result_handler::publish_handled(state, *slot, failure != nullptr, failure ? failure->retry_count : 0);
    // Moved out last, since publishing still needs the outcome in the slot.
    outcomes.emplace_back(std::move(slot->outcome));
  }
  return outcomes;
}

}  // namespace korvel::scheduler
