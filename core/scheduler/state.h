// The shared state of one worker's scheduler: its configuration, the per-task and per-queue
// settings, the dispatcher's in-flight bookkeeping, the claim-token table, the notifications and
// wake-up parts of the loop, and the caches of the poller.
//
// One SchedulerState exists per running worker, built by scheduler_new and shared (shared_ptr:
// the loop, the pool intake, the worker's result loop and the maintenance pass all hold it until
// the last of them ends). The tables filled before the scheduler thread starts (task_settings,
// queue_settings, codel_settings, dispatch_orders, events_hub, claim_owner) are read-only
// afterwards and need no lock. Every mutable part says what guards it; no code path holds two of
// the state's mutexes at once, except that the others are taken under `settle_mu` (never the
// reverse).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/admission/admission.h"
#include "core/records/retention.h"
#include "core/scheduler/channel.h"
#include "core/scheduler/claim_tokens.h"
#include "core/events/event_hub.h"
#include "core/scheduler/job_result.h"
#include "core/scheduler/loop_clock.h"
#include "core/scheduler/notify.h"
#include "core/scheduler/start_room.h"
#include "core/wake/wake.h"
#include "core/storage/handle.h"

namespace korvel::scheduler {

// Log target of the scheduler module.
inline constexpr std::string_view kLogTarget = "korvel_core::scheduler";

// ---- Configuration ------------------------------------------------------------------------------

// What run_worker hands the scheduler; copied into the state, never changed afterwards. The four
// intervals count maintenance passes, not time; an interval of 0 switches its group off.
struct SchedulerConfig {
  std::optional<int64_t> result_ttl_ms;
  std::optional<uint64_t> batch_size;     // at least 1 when present (scheduler_batch_size 0 reads as 1)
  std::optional<uint64_t> max_in_flight;  // always set by run_worker
  std::optional<int64_t> dlq_auto_retry_delay_ms;  // absent: dead-letter auto-retry off
  std::optional<RetentionConfig> retention;
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  uint32_t reap_interval = 100;
  uint32_t periodic_interval = 60;
  uint32_t cleanup_interval = 1200;
  uint32_t dlq_auto_retry_max = 1;
  uint32_t dlq_auto_retry_interval = 60;
};

// scheduler_batch_size as stored: 0 becomes 1.
std::optional<uint64_t> batch_size_option(std::optional<uint64_t> scheduler_batch_size);
// workers + max(async_concurrency, 1) for the native pool; workers alone for the prefork pool.
uint64_t max_in_flight_for(uint64_t workers, uint64_t async_concurrency, bool prefork);

// ---- Settings -----------------------------------------------------------------------------------

using Rate = admission::Rate;  // count = the bucket's max_tokens, per_second = its refill rate

// The retry fields of a task's settings. A task without settings uses these defaults.
struct RetryPolicy {
  std::optional<std::vector<int64_t>> retry_delays;  // ms, one per retry
  int64_t retry_backoff_ms = 1000;
  int64_t max_retry_delay_ms = 300000;
};

struct TaskSettings {
  std::optional<Rate> rate_limit;
  // Circuit breaker: registered only when breaker_enabled (circuit_breaker_threshold given).
  bool breaker_enabled = false;
  int64_t window_ms = 60000;
  int64_t cooldown_ms = 300000;
  double half_open_success_rate = 0.8;
  int32_t threshold = 0;
  int32_t half_open_probes = 5;
  std::optional<Rate> retry_budget;
  std::optional<uint64_t> max_in_flight_per_task;  // at least 1 when present
  RetryPolicy retry;
  int32_t max_retries = 0;
  std::optional<int32_t> max_concurrent;
  bool on_excess_drop = false;  // on_excess "drop": shed over a rate limit instead of waiting
};

struct QueueSettings {
  std::optional<Rate> rate_limit;
  std::optional<int32_t> max_concurrent;
};

struct CodelSettings {
  int64_t target_ms = 0;
  int64_t interval_ms = 0;
};

// The controller of one queue; a new state is all zero and not dropping.
struct CodelState {
  int64_t first_above_time = 0;  // epoch ms; 0: not above target
  int64_t drop_next = 0;
  uint32_t count = 0;
  bool dropping = false;
};

enum class DispatchOrder { Fifo, Lifo };

// One queue's entry of run_worker's queue_configs, as read from its object.
struct QueueConfigEntry {
  std::optional<std::string> rate_limit;  // a rate text
  std::optional<int64_t> max_concurrent;
  std::optional<int64_t> codel_target_ms;
  std::optional<int64_t> codel_interval_ms;
  std::optional<std::string> dispatch_order;  // "lifo" selects newest first
};

// ---- In-flight bookkeeping ----------------------------------------------------------------------

struct InFlightRecord {
  std::optional<int64_t> epoch;  // the execution claim's epoch
  std::string task_name;
  std::string queue;
  std::string owner;     // the claim owner
  int32_t attempt = 0;   // the job's retry count when dispatched

  bool operator==(const InFlightRecord&) const = default;
};

inline constexpr size_t kRecentlyReleasedMax = 1024;

struct DispatcherState {
  std::unordered_map<std::string, InFlightRecord> in_flight;
  std::unordered_map<std::string, uint64_t> task_in_flight;  // no entry at 0
  // Records of jobs released lately, and their ids in release order (at most 1024).
  std::unordered_map<std::string, InFlightRecord> recently_released;
  std::deque<std::string> released_fifo;
  // A poll found the job channel without room: the next release wakes the loop, since the job it
  // ends has left the channel.
  bool channel_was_full = false;
};

// ---- Wake-up parts ------------------------------------------------------------------------------

// The in-process wake of an SQLite handle.
struct InProcessListener {
  std::shared_ptr<wake::WakeNotify> notify;
  std::shared_ptr<wake::SchedulerWake> wake;
};
// A channel of wake-ups, each with a due time (epoch ms) or none (poll now).
struct ChannelListener {
  Receiver<std::optional<int64_t>> receiver;
  // What produces the wake-ups, kept running while the listener lives (PostgreSQL's wake ticker);
  // declared after the receiver, so it stops before the receiver goes.
  std::shared_ptr<void> source{};
};
// Never wakes.
struct NoListener {};

using PushListener = std::variant<InProcessListener, ChannelListener, NoListener>;

inline constexpr size_t kMaxLocalDueTimes = 1024;

// The four maintenance tick counters; each pass adds 1 to each, wrapping.
struct MaintenanceTicks {
  uint32_t reap_ticks = 0;
  uint32_t periodic_ticks = 0;
  uint32_t cleanup_ticks = 0;
  uint32_t dlq_ticks = 0;
};

// The first unreachable-storage error a worker's shutdown met; thread-safe. Before `arm` (the
// shutdown or drain began) nothing is kept: a call of the main phase that meets an outage does not
// stop later calls from trying once storage is back. Once armed, a database that stayed busy
// through a call's whole busy wait (an SQLite file locked by another process) counts as
// unreachable too: the next call would only wait as long again.
class ShutdownProbe {
 public:
  void arm() { armed_.store(true); }
  // Whether the shutdown or drain began.
  bool armed() const { return armed_.load(); }
  // Whether `error` says the calls after it would wait in vain: storage unreachable, or (once
  // armed) busy.
  bool counts(const CoreError& error) const {
    return error.is_unreachable() || (armed() && error.is_db_error(DbErrorKind::Busy));
  }
  // Keeps `error` when armed, it says storage is unreachable (or busy) and none was kept yet;
  // whether it did.
  bool note(const CoreError& error);
  // The error kept, or none while storage has not been found unreachable.
  std::optional<CoreError> away() const;
  // Whether `outcome` (a Status or a Result) failed; its error is noted first.
  template <class R>
  bool failed(const R& outcome) {
    if (outcome.ok()) return false;
    note(outcome.error());
    return true;
  }
  // Runs the storage call `call` (answering a Status or a Result) unless storage was found away
  // already: then it fails at once with that error instead of waiting out another time-out. Its own
  // failure is noted for the calls after it.
  template <class Call>
  auto unless_away(Call&& call) -> decltype(call()) {
    if (std::optional<CoreError> error = away()) return *error;
    auto outcome = call();
    failed(outcome);
    return outcome;
  }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> set_{false};
  mutable std::mutex mu_;  // guards error_
  std::optional<CoreError> error_;
};

// ---- The poller's memory -------------------------------------------------------------------------

// A kind of room whose own (filtered) claim found nothing: it is not claimed for on its own again
// until `until` has passed or a wake-up moved the wake generation past `generation`.
struct EmptyKind {
  std::chrono::steady_clock::time_point until;
  uint64_t generation = 0;
};

struct PollerMemory {
  std::unordered_map<std::string, EmptyKind> empty_kinds;  // by the kind's filter, as filter_key names it
  // How long the last batch claim took: a batch poll that could claim only part of its batch waits
  // at most this long (and at most kCoalesceCap) for more room before it claims.
  std::chrono::steady_clock::duration last_claim{};
  // The storage claims made (each claim_job or claim_batch call), and those of one kind only.
  uint64_t claims = 0;
  uint64_t filtered_claims = 0;
  // By the kind's filter: how many jobs the claims of any task have taken in a row while the kind
  // had room and got none of them, kept while its own claims after them find jobs.
  std::unordered_map<std::string, uint64_t> passed_over;
};

// ---- The state ----------------------------------------------------------------------------------

struct SchedulerState {
  SchedulerConfig config;
  std::vector<std::string> queues;
  // "scheduler-<uuid v7>" from scheduler_new; run_worker replaces it with the worker id before the
  // scheduler thread starts.
  std::string claim_owner;
  std::optional<std::string> ns;
  storage::Storage storage;

  std::unordered_map<std::string, TaskSettings> task_settings;
  std::unordered_map<std::string, QueueSettings> queue_settings;
  std::unordered_map<std::string, CodelSettings> codel_settings;
  std::unordered_map<std::string, DispatchOrder> dispatch_orders;  // only lifo queues entered
  std::shared_ptr<EventHub> events_hub;                            // null: no events configuration

  Notify shutdown_notify;
  Notify dispatch_notify;  // given by the result side when a release makes room a poll lacked
  std::shared_ptr<ClaimTokenTable> claim_tokens = std::make_shared<ClaimTokenTable>();

  std::mutex codel_mu;  // guards codel_states
  std::unordered_map<std::string, CodelState> codel_states;

  std::mutex paused_mu;  // guards paused_queues and paused_refreshed_at
  std::unordered_set<std::string> paused_queues;
  std::chrono::steady_clock::time_point paused_refreshed_at;

  // Held while results are settled (fence checked, then written): by the result thread for each
  // batch and by the maintenance pass for each overdue or orphaned job. Two results of one attempt
  // (the pool's time-out and the reaper's) are settled one after the other, so the second one's
  // fence sees the first one's writes and drops it.
  std::mutex settle_mu;

  std::mutex dispatcher_mu;  // guards dispatcher
  DispatcherState dispatcher;
  // Results the worker keeps for another attempt because storage was away; while there are any,
  // no job is claimed (dispatcher::in_flight_count reads as the cap).
  std::atomic<size_t> kept_results{0};

  // A poll failed, so a claim may have been applied without its answer reaching this worker: the
  // next poll first looks for jobs Running under this worker's claim that it does not hold
  // (lost_claims::give_back).
  std::atomic<bool> claims_maybe_lost{false};

  // What the execution pool can start at once; the poller claims no more than that (none: only
  // the in-flight cap limits the claims). Set before the scheduler thread starts; held weakly,
  // since the pool's give-back holds this state.
  std::weak_ptr<StartRoom> start_room;
  // A poll found no room (or none for a claimed job's kind): the next room freed wakes the loop.
  std::atomic<bool> room_wanted{false};
  // Notified whenever the pool frees room: a batch poll waiting to claim more at once waits on it.
  std::shared_ptr<wake::WakeNotify> room_notify = std::make_shared<wake::WakeNotify>();
  // Told, on the loop thread and holding nothing of this state, of each attempt the reap failed
  // here as timed out, so that the pool still running it says what became of the job. Set before
  // the scheduler thread starts; empty: nobody is told.
  std::function<void(const TimedOutAttempt&)> attempt_timed_out;
  // Counts the loop's wake-ups that could have made jobs due (a push wake-up, a due time reached):
  // a kind found empty is claimed for again once it moved.
  std::atomic<uint64_t> wake_generation{0};

  // Owned by the loop thread (the poller): what the claims found.
  PollerMemory poller_memory;

  std::mutex listener_mu;  // guards listener
  std::optional<PushListener> listener;
  std::atomic<bool> push_disabled{false};

  std::mutex due_mu;  // guards due_times
  std::set<int64_t> due_times;

  // The earliest time a poll call put a job back to (INT64_MAX: none); lowered by compare-and-swap,
  // taken by one exchange at the end of the call.
  std::atomic<int64_t> next_reschedule_at{std::numeric_limits<int64_t>::max()};

  // The retention cleanup's one-time notice has been logged.
  std::atomic<bool> retention_notice_given{false};

  // Storage as the worker's shutdown found it: once one of the shutdown's storage calls found it
  // unreachable, the others are not tried (their jobs go to orphan recovery), so an outage costs
  // the shutdown one pool time-out rather than one per call.
  ShutdownProbe shutdown_probe;

  // Owned by the loop task alone (one loop per state): the maintenance pass's counters.
  MaintenanceTicks maintenance_ticks;

  // Time source of the loop's waits, the poller's "now" and the paused cache's refresh.
  std::shared_ptr<LoopClock> clock = system_loop_clock();
};

// A state with empty tables, fresh notifications, no listener, no hub, an empty claim-token table
// and the paused cache refreshed "now" (so nothing counts as paused in the first second). Touches
// no storage; cannot fail. `clock` defaults to the system clock.
std::shared_ptr<SchedulerState> scheduler_new(storage::Storage storage, std::vector<std::string> queues,
                                              SchedulerConfig config, std::optional<std::string> ns,
                                              std::shared_ptr<LoopClock> clock = nullptr);

// Registers the task's circuit breaker when it has one (a failure is logged, never returned) and
// enters the settings, replacing an earlier entry of the task. Call before the scheduler starts.
void register_circuit_breakers(SchedulerState& state, const std::string& task_name, TaskSettings settings);

// Enters one queue's settings: every configured queue gets a QueueSettings entry; CoDel only when
// both of its values are at least 1; "lifo" enters the queue in dispatch_orders. An unreadable
// rate text is CoreError::Config and enters nothing. Call before the scheduler starts.
Status configure_queue(SchedulerState& state, const std::string& queue, const QueueConfigEntry& entry);

namespace dispatcher {

// Records the job as in flight under `epoch` (replacing a record of the same job without counting
// its task twice, and forgetting it from the recently released), then enters its claim token.
void track_dispatch(SchedulerState& state, const std::string& job_id, const std::string& task_name,
                    const std::string& queue, int32_t attempt, int64_t epoch);
// Forgets the job entirely (in flight, its task count, recently released) and removes its claim
// token. For a job that was just tracked and could not be handed over.
void untrack(SchedulerState& state, const std::string& job_id);
// False when no in-flight cap is configured; otherwise whether nothing is in flight.
bool nothing_in_flight(SchedulerState& state);
// The jobs in flight; the in-flight cap itself while results are kept (so nothing is claimed).
size_t in_flight_count(SchedulerState& state);
// Notes that a poll stopped for want of room in the job channel (see channel_was_full).
void note_channel_full(SchedulerState& state);
// Called whenever the execution pool frees room: wakes the loop when a poll wanted room.
void room_freed(SchedulerState& state);
uint64_t task_in_flight_count(SchedulerState& state, const std::string& task_name);

}  // namespace dispatcher

// The newest-first queue set the claims take, from dispatch_orders.
std::unordered_set<std::string> newest_first_queues(const SchedulerState& state);

}  // namespace korvel::scheduler
