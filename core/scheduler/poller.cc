#include "core/scheduler/poller.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock/saturating.h"
#include "core/events/job_event.h"
#include "core/log/log.h"
#include "core/admission/admission.h"
#include "core/scheduler/lost_claims.h"
#include "core/scheduler/result_events.h"
#include "core/scheduler/shedding.h"
#include "core/scheduler/wake_listener.h"
#include "core/storage/listings.h"
#include "core/storage/storage.h"

namespace korvel::scheduler {
namespace poller {

void release_in_flight(PollCounts& counts, const Job& job) {
  if (auto it = counts.by_task.find(job.task_name); it != counts.by_task.end()) --it->second;
  if (auto it = counts.by_queue.find(job.queue); it != counts.by_queue.end()) --it->second;
  if (auto it = counts.by_namespace.find(job.ns); it != counts.by_namespace.end()) --it->second;
}

uint64_t jitter(uint64_t max_inclusive) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  if (max_inclusive == std::numeric_limits<uint64_t>::max()) return rng();
  return rng() % (max_inclusive + 1);
}

}  // namespace poller

namespace {

constexpr std::string_view kPollerTarget = poller::kLogTarget;
using poller::PollCounts;

constexpr int64_t kChannelBusyDelayMs = 100;
constexpr int64_t kClaimErrorDelayMs = 250;
constexpr int64_t kConcurrencyDelayMs = 500;
constexpr uint64_t kDefaultBatchLimit = 8;

// Base delay plus a random 0..base/2 (no jitter for a base of at most 1).
int64_t jittered(int64_t base) {
  if (base <= 1) return base;
  return saturating_add(base, static_cast<int64_t>(poller::jitter(static_cast<uint64_t>(base / 2))));
}

// The room a claimed job starts in, taken from the pool before anything else is decided about the
// job; given back unless the job is handed over.
class Reservation {
 public:
  Reservation(SchedulerState& state, const Job& job) : pool_(state.start_room.lock()), job_id_(job.id) {
    if (!pool_) return;
    // Set first: room freed while the job goes back must wake the loop.
    state.room_wanted.store(true);
    if (!pool_->reserve(job)) {
      pool_.reset();
      taken_ = false;
    }
  }
  ~Reservation() {
    if (pool_ && !kept_) pool_->unreserve(job_id_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  bool taken() const { return taken_; }
  // The job was handed over: the pool starts it in this room.
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<StartRoom> pool_;
  std::string job_id_;
  bool taken_ = true;
  bool kept_ = false;
};

// One poller call over its claimed jobs: which of them are not yet settled.
class Call {
 public:
  Call(SchedulerState& state, JobSender& sender, int64_t now) : state_(state), sender_(sender), now_(now) {}

  void claimed(const std::vector<Job>& jobs) {
    for (const Job& j : jobs) unsettled_.emplace(j.id, j.retry_count);
  }
  void settled(const std::string& job_id) { unsettled_.erase(job_id); }

  // Puts every unsettled job back to pending, due now, its execution claim cleared: each only while
  // it still runs the attempt this call claimed under this scheduler's claim.
  void roll_back() {
    for (const auto& [id, attempt] : unsettled_) {
      if (std::optional<CoreError> away = state_.shutdown_probe.away()) {
        KORVEL_LOG_ERROR(kPollerTarget, "could not put claimed job {} back to pending: {}; it is left to orphan "
                         "recovery", id, away->to_string());
        continue;
      }
      Result<bool> back =
          storage::give_back_job(state_.storage, FenceQuery{id, state_.claim_owner, attempt, std::nullopt}, now_, state_.ns);
      if (state_.shutdown_probe.failed(back)) {
        lost_claims::note_failed_poll(state_, back.error());
        KORVEL_LOG_ERROR(kPollerTarget, "could not put claimed job {} back to pending: {}", id, back.error().to_string());
        continue;
      }
      if (*back) wake::lower_next_reschedule(state_, now_);
    }
    unsettled_.clear();
  }

  // Reschedules a job this call claimed under `epoch` to now + jittered(base), its claim cleared;
  // a job no longer running that attempt under that claim is left as it is.
  Status put_back(const Job& job, int64_t epoch, int64_t base) {
    const int64_t at = saturating_add(now_, jittered(base));
    KORVEL_ASSIGN_OR_RETURN(bool back, give_back_at(job, epoch, at));
    if (back) wake::lower_next_reschedule(state_, at);
    return {};
  }
  // Puts a job the pool has no room for back at its own time, so it keeps its place in the queue.
  // It wakes nobody: the loop polls again when the pool frees room (or at its next interval).
  Status leave_for_later(const Job& job, int64_t epoch) {
    KORVEL_TRY(give_back_at(job, epoch, job.scheduled_at));
    return {};
  }
  // Back to pending at `at`, its execution claim cleared, while it is still this call's claim;
  // whether it went back.
  Result<bool> give_back_at(const Job& job, int64_t epoch, int64_t at) {
    KORVEL_ASSIGN_OR_RETURN(
        bool back, storage::give_back_job(state_.storage, FenceQuery{job.id, state_.claim_owner, job.retry_count, epoch},
                                          at, state_.ns));
    settled(job.id);
    return back;
  }

  Result<bool> admit(Job& job, int64_t epoch, PollCounts& counts);
  Result<bool> dispatch_to_worker(Job& job, int64_t epoch, PollCounts& counts, Reservation& room);
  Result<bool> shed(const Job& job, const std::string& reason, PollCounts& counts, bool clear_claim) {
    poller::release_in_flight(counts, job);
    KORVEL_TRY(poller::rate_limit_shed(state_, job, reason, clear_claim));
    settled(job.id);
    return true;
  }

  int64_t now() const { return now_; }

 private:
  // The first failing concurrency limit's check, or nothing when every limit passes.
  Result<bool> over_concurrency(const Job& job, PollCounts& counts);

  SchedulerState& state_;
  JobSender& sender_;
  const int64_t now_;
  std::unordered_map<std::string, int32_t> unsettled_;  // job id -> the attempt claimed
};

Result<bool> Call::over_concurrency(const Job& job, PollCounts& counts) {
  const storage::Storage& st = state_.storage;
  KORVEL_ASSIGN_OR_RETURN(auto quota, admission::cached_namespace_quota(*std::visit(
                                                                            [](const auto& b) { return b.quota_cache; },
                                                                            st.backend),
                                                                        st, job.ns));
  if (quota && quota->max_running) {
    auto it = counts.by_namespace.find(job.ns);
    if (it == counts.by_namespace.end()) {
      KORVEL_ASSIGN_OR_RETURN(int64_t n, storage::count_pending_in_namespace(st, job.ns, JobStatus::Running));
      it = counts.by_namespace.emplace(job.ns, n).first;
    }
    if (*quota->max_running < it->second) return true;
  }
  if (auto q = state_.queue_settings.find(job.queue); q != state_.queue_settings.end() && q->second.max_concurrent) {
    auto it = counts.by_queue.find(job.queue);
    if (it == counts.by_queue.end()) {
      KORVEL_ASSIGN_OR_RETURN(QueueStats stats, storage::stats_by_queue(st, job.queue, state_.ns));
      it = counts.by_queue.emplace(job.queue, stats.running).first;
    }
    if (*q->second.max_concurrent < it->second) return true;
  }
  auto task = state_.task_settings.find(job.task_name);
  if (task == state_.task_settings.end()) return false;
  if (task->second.max_concurrent) {
    auto it = counts.by_task.find(job.task_name);
    if (it == counts.by_task.end()) {
      KORVEL_ASSIGN_OR_RETURN(int64_t n, storage::count_running_by_task(st, job.task_name, state_.ns));
      it = counts.by_task.emplace(job.task_name, n).first;
    }
    if (*task->second.max_concurrent < it->second) return true;
  }
  if (task->second.max_in_flight_per_task &&
      dispatcher::task_in_flight_count(state_, job.task_name) >= *task->second.max_in_flight_per_task) {
    return true;
  }
  return false;
}

Result<bool> Call::dispatch_to_worker(Job& job, int64_t epoch, PollCounts& counts, Reservation& room) {
  auto over = over_concurrency(job, counts);
  if (!over.ok() || *over) {
    poller::release_in_flight(counts, job);
    KORVEL_TRY(put_back(job, epoch, kConcurrencyDelayMs));
    if (!over.ok()) return std::move(over).error();
    return false;
  }

  dispatcher::track_dispatch(state_, job.id, job.task_name, job.queue, job.retry_count, epoch);
  std::optional<events::JobEvent> started;
  if (state_.events_hub) {
    started = events::new_job_event_2(events::EventKind::Started, job.id, state_.ns, job.queue, job.task_name);
    started->attempt = job.retry_count;
    started->claim_epoch = epoch;
    if (state_.events_hub->wants_payload()) started->payload = job.payload;
  }
  const std::string job_id = job.id;
  switch (sender_.try_send(job)) {
    case SendResult::Sent:
      room.keep();
      settled(job_id);
      if (started) state_.events_hub->publish(std::move(*started));
      return true;
    case SendResult::Closed:
      KORVEL_LOG_WARN(kPollerTarget, "worker channel closed; rescheduling job {} (worker pool shutting down)", job_id);
      break;
    case SendResult::Full:
      KORVEL_LOG_WARN(kPollerTarget, "worker channel full; rescheduling job {} (worker pool is behind)", job_id);
      break;
  }
  dispatcher::untrack(state_, job.id);
  poller::release_in_flight(counts, job);
  KORVEL_TRY(put_back(job, epoch, kChannelBusyDelayMs));
  return false;
}

// A claimed job whose execution claim this call holds under `epoch`: handed over, shed, or put
// back with its claim cleared. Its room comes first: a job the pool has no room for goes back as
// it was, before any rate-limit token, breaker or concurrency count is spent on it.
Result<bool> Call::admit(Job& job, int64_t epoch, PollCounts& counts) {
  Reservation room(state_, job);
  if (!room.taken()) {
    poller::release_in_flight(counts, job);
    KORVEL_TRY(leave_for_later(job, epoch));
    return false;
  }
  KORVEL_ASSIGN_OR_RETURN(poller::DispatchDecision decision, poller::dispatch_decision(state_, job));
  if (std::holds_alternative<poller::Admit>(decision)) return dispatch_to_worker(job, epoch, counts, room);
  if (auto* shed_it = std::get_if<poller::Shed>(&decision)) return shed(job, shed_it->reason, counts, true);
  poller::release_in_flight(counts, job);
  KORVEL_TRY(put_back(job, epoch, std::get<poller::Delay>(decision).ms));
  return false;
}

// Whether a claim took a job.
bool taken(const storage::ClaimedJobs& c) { return !c.claimed.empty(); }
bool taken(const storage::ClaimedJob& c) { return c.claimed.has_value(); }

// The pool's room by kind (one kind without limit when there is no pool). While some kind has
// none, the next room freed wakes the loop.
std::vector<KindRoom> start_rooms(SchedulerState& state) {
  const std::shared_ptr<StartRoom> pool = state.start_room.lock();
  if (!pool) return {KindRoom{std::numeric_limits<uint64_t>::max(), TaskFilter{}}};
  state.room_wanted.store(true);  // before the read: room freed after it must wake the loop
  std::vector<KindRoom> rooms = pool->room_by_kind();
  if (std::all_of(rooms.begin(), rooms.end(), [](const KindRoom& k) { return k.count > 0; })) {
    state.room_wanted.store(false);
  }
  return rooms;
}

// The jobs one claim of any task may take: whatever mix it takes fits when no kind has less room.
uint64_t common_room(const std::vector<KindRoom>& rooms, uint64_t limit) {
  uint64_t n = limit;
  for (const KindRoom& k : rooms) n = std::min(n, k.count);
  return n;
}

// The longest a batch poll waits for more room before it claims part of its batch, and the longest
// it waits for the next room freed.
constexpr std::chrono::milliseconds kCoalesceCap{2};
constexpr std::chrono::microseconds kFreeGap{250};

// What a batch poll may claim now, before the pool's room: its batch size, less what the job
// channel and the in-flight cap leave (0: nothing, the channel full noted).
uint64_t batch_limit(SchedulerState& state, JobSender& sender) {
  const size_t free_slots = sender.free_slots();
  if (free_slots == 0) {
    dispatcher::note_channel_full(state);
    return 0;
  }
  uint64_t limit = std::min<uint64_t>(free_slots, state.config.batch_size.value_or(kDefaultBatchLimit));
  if (state.config.max_in_flight) {
    const size_t in_flight = dispatcher::in_flight_count(state);
    if (in_flight >= *state.config.max_in_flight) return 0;
    limit = std::min<uint64_t>(limit, *state.config.max_in_flight - in_flight);
  }
  return limit;
}

// Whether room freed within `wait` can make one claim of any task larger than `common`: every kind
// with no more room than that has room taken, which the ends of its jobs will free, and its jobs
// typically hold their room no longer than `wait` (or it is not known how long).
bool common_room_can_grow(const std::vector<KindRoom>& rooms, uint64_t common,
                          std::chrono::steady_clock::duration wait) {
  return std::all_of(rooms.begin(), rooms.end(), [&](const KindRoom& k) {
    return k.count > common || (k.taken > 0 && k.hold <= wait);
  });
}

// A batch poll that could claim only part of its batch at once while jobs of this worker run waits
// for the room they free, at most as long as its last claim took (and kCoalesceCap): the threads
// freed meanwhile join one claim instead of each waiting a claim of its own. It ends as soon as the
// whole batch fits, or when no room frees within kFreeGap of the last. It does not wait when a kind
// has no room at all (the other kinds claim at once) or when no room that would free can make the
// claim larger (a kind bounding it runs nothing: free threads do not wait for async jobs to end),
// nor when the jobs holding that room typically hold it longer than the wait lasts: the free threads
// would sit out the whole wait for room that frees later, one job at a time (room freed while this
// claim runs joins the next claim all the same).
std::vector<KindRoom> coalesced_rooms(SchedulerState& state, JobSender& sender, uint64_t& limit) {
  std::vector<KindRoom> rooms = start_rooms(state);
  if (!state.start_room.lock()) return rooms;
  const auto wait = std::min<std::chrono::steady_clock::duration>(state.poller_memory.last_claim, kCoalesceCap);
  const LoopClock::TimePoint until = state.clock->monotonic_now() + wait;
  for (;;) {
    const uint64_t common = common_room(rooms, limit);
    if (common == 0 || common >= limit || !common_room_can_grow(rooms, common, wait) ||
        state.clock->monotonic_now() >= until) {
      return rooms;
    }
    const bool freed =
        state.clock->wait_until(*state.room_notify, std::min(until, state.clock->monotonic_now() + kFreeGap));
    limit = std::max(limit, batch_limit(state, sender));
    rooms = start_rooms(state);
    if (!freed) return rooms;  // the running jobs are not ending one after another: claim now
  }
}

// A name for a kind's filter, the key of the poller's memory of empty kinds.
std::string filter_key(const TaskFilter& tasks) {
  std::string key = tasks.mode == TaskFilter::Mode::Only ? "only" : "except";
  for (const std::string& name : tasks.names) (key += '\0') += name;
  return key;
}

// How long a kind whose own claim found nothing is left out of the kind-by-kind claims, unless a
// wake-up comes first (a job of it enqueued or come due meanwhile waits at most this long then).
constexpr std::chrono::milliseconds kEmptyKindQuiet{500};

bool known_empty(SchedulerState& state, const TaskFilter& tasks) {
  auto& kinds = state.poller_memory.empty_kinds;
  const auto it = kinds.find(filter_key(tasks));
  if (it == kinds.end()) return false;
  if (it->second.generation == state.wake_generation.load() && state.clock->monotonic_now() < it->second.until) {
    return true;
  }
  kinds.erase(it);
  return false;
}

void note_kind_claim(SchedulerState& state, const TaskFilter& tasks, bool found) {
  auto& kinds = state.poller_memory.empty_kinds;
  if (found) {
    kinds.erase(filter_key(tasks));
    return;
  }
  kinds.insert_or_assign(filter_key(tasks), EmptyKind{state.clock->monotonic_now() + kEmptyKindQuiet,
                                                      state.wake_generation.load()});
}

// The claims a poll makes for at most `limit` jobs: a single one of any task for as many jobs as
// every kind has room for (whatever mix it takes fits; the next poll claims for the room left);
// only while some kind has no room at all, one per kind with room, for what that kind can start,
// leaving out a kind whose own claim lately found nothing.
std::vector<KindRoom> claims_for(SchedulerState& state, const std::vector<KindRoom>& rooms, uint64_t limit) {
  if (const uint64_t common = common_room(rooms, limit); common > 0) return {KindRoom{common, TaskFilter{}}};
  std::vector<KindRoom> out;
  for (const KindRoom& k : rooms) {
    if (k.count > 0 && !known_empty(state, k.tasks)) out.push_back(k);
  }
  return out;
}

// How many jobs the claims of any task may take in a row while a kind with room gets none of them
// before that kind is claimed for on its own after them: its jobs, if it has any, then lie behind at
// least that many of the other kinds' in claim order, where those claims would reach them only once
// the others' backlog is gone, while its room stands idle.
constexpr uint64_t kPassedOverLimit = 32;

// After a claim of any task for `wanted` jobs that took jobs of the tasks `taken`: counts, for each
// kind of `rooms` with room that it took none of, the jobs it passed over, and gives the kinds
// passed over `kPassedOverLimit` times, each to be claimed for on its own now (unless its own claim
// lately found nothing). A claim that took fewer than it wanted reached every due job: the counts
// start again.
std::vector<KindRoom> note_passed_over(SchedulerState& state, const std::vector<KindRoom>& rooms,
                                       const std::vector<std::string>& taken, uint64_t wanted) {
  auto& counts = state.poller_memory.passed_over;
  std::vector<KindRoom> out;
  if (taken.size() < wanted) {
    counts.clear();
    return out;
  }
  for (const KindRoom& k : rooms) {
    if (k.count == 0 || !k.tasks.filters()) continue;
    if (std::any_of(taken.begin(), taken.end(), [&](const std::string& task) { return k.tasks.admits(task); })) {
      counts.erase(filter_key(k.tasks));
      continue;
    }
    uint64_t& n = counts[filter_key(k.tasks)];
    n += taken.size();
    if (n >= kPassedOverLimit && !known_empty(state, k.tasks)) out.push_back(k);
  }
  return out;
}

// A passed-over kind's own claim: one that found jobs keeps the kind claimed for on its own at the
// next poll too; one that found nothing ends that.
void note_own_claim(SchedulerState& state, const TaskFilter& tasks, bool found) {
  if (!found) state.poller_memory.passed_over.erase(filter_key(tasks));
}

// One claim of a poll, counted, timed (for the coalescing of the next batch poll), and noted in
// the memory of empty kinds when it was one kind's own.
template <class Claim>
auto counted_claim(SchedulerState& state, const TaskFilter& tasks, Claim&& claim) -> decltype(claim()) {
  PollerMemory& memory = state.poller_memory;
  ++memory.claims;
  if (tasks.filters()) ++memory.filtered_claims;
  const auto started = std::chrono::steady_clock::now();
  auto claimed = claim();
  memory.last_claim = std::chrono::steady_clock::now() - started;
  if (claimed.ok() && tasks.filters()) note_kind_claim(state, tasks, taken(*claimed) || !claimed->expired.empty());
  return claimed;
}

// What one claim took, with the execution claim epochs of the jobs it holds, passed through CoDel:
// the jobs this call is to admit, in claim order, each with its epoch. A job whose execution claim
// another owner holds is settled here and left alone.
Result<std::vector<std::pair<Job, int64_t>>> to_admit(SchedulerState& state, Call& call,
                                                      std::vector<Job> claimed,
                                                      const std::vector<std::optional<int64_t>>& epochs_in_order) {
  std::vector<std::pair<Job, int64_t>> out;
  if (claimed.empty()) return out;
  call.claimed(claimed);
  std::unordered_map<std::string, int64_t> epochs;
  for (size_t i = 0; i < claimed.size() && i < epochs_in_order.size(); ++i) {
    if (epochs_in_order[i]) epochs.emplace(claimed[i].id, *epochs_in_order[i]);
  }
  std::vector<std::string> dropped;
  auto kept = poller::codel_check(state, std::move(claimed), call.now(), &dropped);
  for (const std::string& id : dropped) call.settled(id);
  if (!kept.ok()) return std::move(kept).error();
  for (Job& job : *kept) {
    const auto epoch = epochs.find(job.id);
    if (epoch == epochs.end()) {
      call.settled(job.id);  // another owner holds its execution claim: not ours to touch
      continue;
    }
    const int64_t e = epoch->second;
    out.emplace_back(std::move(job), e);
  }
  return out;
}

// What one claim of a kind for several jobs took: the tasks of the jobs it took, whether it found
// anything (a job, or one it ended as expired), and whether a job it took was handed over.
struct KindClaim {
  std::vector<std::string> tasks_taken;
  bool found = false;
  bool handed = false;
};

// One claim of `kind` for up to `wanted` jobs, the jobs it took admitted in claim order.
Result<KindClaim> claim_several(SchedulerState& state, Call& call, const std::vector<std::string>& queues,
                                const KindRoom& kind, uint64_t wanted) {
  KORVEL_ASSIGN_OR_RETURN(storage::ClaimedJobs claimed, counted_claim(state, kind.tasks, [&] {
                            return storage::claim_job(state.storage, queues, call.now(), state.ns, wanted,
                                                      newest_first_queues(state), state.claim_owner, kind.tasks);
                          }));
  result_handler::publish_cancelled(state, claimed.expired, "expired before execution");
  KindClaim out;
  out.found = taken(claimed) || !claimed.expired.empty();
  for (const Job& j : claimed.claimed) out.tasks_taken.push_back(j.task_name);
  KORVEL_ASSIGN_OR_RETURN(auto admitted, to_admit(state, call, std::move(claimed.claimed), claimed.epochs));
  PollCounts counts;
  for (auto& [job, epoch] : admitted) {
    auto r = call.admit(job, epoch, counts);
    if (!r.ok()) {
      KORVEL_LOG_WARN(kPollerTarget, "batch dispatch failed for claimed job {}: {}", job.id, r.error().to_string());
      continue;
    }
    out.handed = out.handed || *r;
  }
  return out;
}

Result<bool> poll_batch(SchedulerState& state, Call& call, JobSender& sender, const std::vector<std::string>& queues) {
  uint64_t limit = batch_limit(state, sender);
  if (limit == 0) return false;
  // No more of a kind than it can start: a kind with no room claims nothing, so its jobs stay as
  // they are, and the others' are not held up behind them. After a claim of any task, one of each
  // kind it passed over too long, for a batch of its own.
  bool worked = false;
  const std::vector<KindRoom> rooms = coalesced_rooms(state, sender, limit);
  std::vector<KindRoom> claims = claims_for(state, rooms, limit);
  const bool common = !claims.empty() && !claims.front().tasks.filters();
  for (size_t i = 0; i < claims.size(); ++i) {
    const KindRoom kind = claims[i];
    if (common && i > 0) limit = batch_limit(state, sender);
    const uint64_t wanted = std::min(limit, kind.count);
    if (wanted == 0) continue;
    KORVEL_ASSIGN_OR_RETURN(KindClaim claim, claim_several(state, call, queues, kind, wanted));
    if (common && i == 0) {
      for (KindRoom& k : note_passed_over(state, rooms, claim.tasks_taken, wanted)) claims.push_back(std::move(k));
    } else if (common) {
      note_own_claim(state, kind.tasks, claim.found);
    }
    limit -= std::min<uint64_t>(limit, claim.tasks_taken.size());
    worked = worked || claim.handed;
  }
  return worked;
}

Result<bool> poll_single(SchedulerState& state, Call& call, JobSender& sender, const std::vector<std::string>& queues) {
  auto no_slot = [&] {
    if (state.config.max_in_flight && dispatcher::in_flight_count(state) >= *state.config.max_in_flight) return true;
    if (sender.free_slots() > 0) return false;
    dispatcher::note_channel_full(state);
    return true;
  };
  if (no_slot()) return false;
  // One job of a kind that has room. After a claim of any task, one claim of each kind it passed
  // over too long, for as many jobs as a batch poll would claim: such a kind's claims are dearer
  // than the claim of any task, and it is claimed for on its own poll after poll while it has jobs.
  const std::vector<KindRoom> rooms = start_rooms(state);
  std::vector<KindRoom> claims = claims_for(state, rooms, 1);
  const bool common = !claims.empty() && !claims.front().tasks.filters();
  bool worked = false;
  for (size_t i = 0; i < claims.size(); ++i) {
    const KindRoom kind = claims[i];
    if (kind.count == 0) continue;
    if (common && i > 0) {
      const uint64_t wanted = std::min(batch_limit(state, sender), kind.count);
      if (wanted == 0) break;
      KORVEL_ASSIGN_OR_RETURN(KindClaim claim, claim_several(state, call, queues, kind, wanted));
      note_own_claim(state, kind.tasks, claim.found);
      worked = worked || claim.handed;
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(storage::ClaimedJob claimed, counted_claim(state, kind.tasks, [&] {
                              return storage::claim_batch(state.storage, queues, call.now(), state.ns,
                                                          newest_first_queues(state), state.claim_owner, kind.tasks);
                            }));
    result_handler::publish_cancelled(state, claimed.expired, "expired before execution");
    if (common) {
      std::vector<std::string> tasks_taken;
      if (claimed.claimed) tasks_taken.push_back(claimed.claimed->task_name);
      for (KindRoom& k : note_passed_over(state, rooms, tasks_taken, 1)) claims.push_back(std::move(k));
    }
    if (!claimed.claimed) continue;
    const std::string job_id = claimed.claimed->id;
    // From here every failure is about this job: the log line names it.
    auto about_job = [&](const CoreError& error) {
      KORVEL_LOG_ERROR(kLogTarget, "scheduler error for job {}: {}", job_id, error.to_string());
      return worked;
    };
    std::vector<Job> one;
    one.push_back(std::move(*claimed.claimed));
    auto admitted = to_admit(state, call, std::move(one), {claimed.epoch});
    if (!admitted.ok()) return about_job(admitted.error());
    if (!admitted->empty()) {  // else dropped, or another owner holds its execution claim
      PollCounts counts;
      Result<bool> dispatched = call.admit(admitted->front().first, admitted->front().second, counts);
      if (!dispatched.ok()) return about_job(dispatched.error());
      worked = worked || *dispatched;
    }
    if (!common) return worked;  // one kind's claim took a job: the kinds after it wait for the next poll
  }
  return worked;
}

}  // namespace

bool poll_and_dispatch(SchedulerState& state, JobSender& sender) {
  // Once the drain began nothing more is claimed. The loop stops polling then, but a drain can begin
  // while a step waits before its poll (the look for lost claims waits for the results being
  // settled, a storage time-out during an outage): this poll must not ask storage again.
  if (state.shutdown_probe.armed()) return false;
  Call call(state, sender, state.clock->wall_ms());
  const std::vector<std::string> queues = poller::paused_queue_cache(state);
  Result<bool> result = false;
  if (!queues.empty()) {
    // Without a batch size a Redis worker claims up to 8 jobs per call, the others one.
    const bool batch = state.config.batch_size ? *state.config.batch_size > 1
                                               : std::holds_alternative<storage::RedisBackend>(state.storage.backend);
    result = batch ? poll_batch(state, call, sender, queues) : poll_single(state, call, sender, queues);
  }
  // Jobs a failed step left behind go back before anything else sees the call end (unless the
  // failure showed storage away during the drain: they are left to orphan recovery then).
  if (!result.ok()) {
    state.shutdown_probe.note(result.error());
    lost_claims::note_failed_poll(state, result.error());
  }
  call.roll_back();
  wake::flush_next_reschedule(state);
  if (!result.ok()) {
    KORVEL_LOG_ERROR(kLogTarget, "scheduler error: {}", result.error().to_string());
    return false;
  }
  return *result;
}

}  // namespace korvel::scheduler
