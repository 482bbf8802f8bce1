/*
 * Builds a worker's scheduler state, fills its per-task and per-queue settings, and keeps the
 * books on the jobs it has in flight. Setup comes first: the state is made, then the settings are
 * entered without a lock, so this must be finished before other threads read them. From then on
 * track_dispatch and untrack change the in-flight records and per-task counts together under the
 * dispatcher mutex, and the count functions read them under the same mutex. Room and shutdown
 * signals go through atomics, so their common paths need no lock.
 */
#include "core/scheduler/state.h"

#include <algorithm>
#include <utility>

#include "core/log/log.h"
#include "core/records/circuit_breaker.h"
#include "core/records/uuid.h"
#include "core/storage/control.h"

namespace korvel::scheduler {

std::optional<uint64_t> batch_size_option(std::optional<uint64_t> scheduler_batch_size) {
  if (!scheduler_batch_size) return std::nullopt;
  return std::max<uint64_t>(*scheduler_batch_size, 1);
}

uint64_t max_in_flight_for(uint64_t workers, uint64_t async_concurrency, bool prefork) {
  if (prefork) return workers;
  const uint64_t extra = std::max<uint64_t>(async_concurrency, 1);
  // Tests against the maximum less `extra` because the sum itself could wrap to a tiny cap; it
  // saturates instead. With 4 workers and async_concurrency 0, `extra` is 1 and the cap is 5,
  // while prefork gives 4.
  return workers > std::numeric_limits<uint64_t>::max() - extra ? std::numeric_limits<uint64_t>::max()
                                                                : workers + extra;
}

std::shared_ptr<SchedulerState> scheduler_new(storage::Storage storage, std::vector<std::string> queues,
                                              SchedulerConfig config, std::optional<std::string> ns,
                                              std::shared_ptr<LoopClock> clock) {
  auto state = std::make_shared<SchedulerState>();
  state->config = std::move(config);
  state->config.batch_size = batch_size_option(state->config.batch_size);
  state->queues = std::move(queues);
  state->claim_owner = "scheduler-" + records::new_uuid_v7();
  state->ns = std::move(ns);
  state->storage = std::move(storage);
  // A null clock keeps the system clock the state was constructed with.
  if (clock) state->clock = std::move(clock);
  // Must follow the clock's assignment: later refresh checks compare against this same clock, and
  // two clocks need not share a starting point.
  state->paused_refreshed_at = state->clock->monotonic_now();
  return state;
}

void register_circuit_breakers(SchedulerState& state, const std::string& task_name, TaskSettings settings) {
  if (settings.breaker_enabled) {
    BreakerConfig config;
    config.window_ms = settings.window_ms;
    config.cooldown_ms = settings.cooldown_ms;
    config.half_open_success_rate = settings.half_open_success_rate;
    config.threshold = settings.threshold;
    config.half_open_max_probes = settings.half_open_probes;
    if (auto st = storage::breaker_register(state.storage, task_name, config); !st.ok()) {
      KORVEL_LOG_ERROR(kLogTarget, "failed to register circuit breaker for {}: {}", task_name,
                       st.error().to_string());
    }
  }
  // Outside the breaker branch, so the settings are entered even when registration failed. It
  // comes last because it moves `settings` away.
  state.task_settings.insert_or_assign(task_name, std::move(settings));
}

Status configure_queue(SchedulerState& state, const std::string& queue, const QueueConfigEntry& entry) {
  QueueSettings settings;
  if (entry.rate_limit) {
    // Parsed before any table is touched, so a bad rate text returns with the queue's earlier
    // settings intact.
    settings.rate_limit = admission::parse_rate(*entry.rate_limit);
    if (!settings.rate_limit) {
      return CoreError::config("invalid rate_limit '" + *entry.rate_limit + "' for queue '" + queue + "'");
    }
  }
  if (entry.max_concurrent) {
    settings.max_concurrent = static_cast<int32_t>(*entry.max_concurrent);
  }
  state.queue_settings.insert_or_assign(queue, settings);
  if (entry.codel_target_ms && entry.codel_interval_ms && *entry.codel_target_ms >= 1 &&
      *entry.codel_interval_ms >= 1) {
    state.codel_settings.insert_or_assign(queue, CodelSettings{*entry.codel_target_ms, *entry.codel_interval_ms});
  }
  if (entry.dispatch_order == "lifo") state.dispatch_orders.insert_or_assign(queue, DispatchOrder::Lifo);
  return {};
}

namespace dispatcher {
namespace {

// Drops the job from recently_released and its FIFO; the dispatcher mutex must be held.
void forget_released_locked(DispatcherState& d, const std::string& job_id) {
  // The map answers first, so the linear search of the FIFO is paid only for a job that really was
  // released lately.
  if (d.recently_released.erase(job_id) == 0) return;
  auto it = std::find(d.released_fifo.begin(), d.released_fifo.end(), job_id);
  if (it != d.released_fifo.end()) d.released_fifo.erase(it);
}

}  // namespace

void track_dispatch(SchedulerState& state, const std::string& job_id, const std::string& task_name,
                    const std::string& queue, int32_t attempt, int64_t epoch) {
  {
    std::lock_guard lk(state.dispatcher_mu);
    DispatcherState& d = state.dispatcher;
    forget_released_locked(d, job_id);
    auto [it, inserted] =
        d.in_flight.insert_or_assign(job_id, InFlightRecord{epoch, task_name, queue, state.claim_owner, attempt});
    // Only a new record counts: tracking a job again while it is in flight replaces its epoch and
    // attempt but leaves the task's count alone.
    if (inserted) ++d.task_in_flight[task_name];
  }
  // Done after the block has released the dispatcher mutex, so the token table is never entered
  // with it held.
  state.claim_tokens->insert(job_id, claim_token(epoch), epoch);
}

void untrack(SchedulerState& state, const std::string& job_id) {
  {
    std::lock_guard lk(state.dispatcher_mu);
    DispatcherState& d = state.dispatcher;
    if (auto it = d.in_flight.find(job_id); it != d.in_flight.end()) {
      // Runs before the record is erased, since the task name is read from it. A count of 2 drops
      // to 1 and stays; a count of 1 reaches 0 and its entry goes.
      if (auto t = d.task_in_flight.find(it->second.task_name); t != d.task_in_flight.end() && --t->second == 0) {
        d.task_in_flight.erase(t);
      }
      d.in_flight.erase(it);
    }
    forget_released_locked(d, job_id);
  }
  state.claim_tokens->remove(job_id);
}

bool nothing_in_flight(SchedulerState& state) {
  if (!state.config.max_in_flight) return false;
  std::lock_guard lk(state.dispatcher_mu);
  return state.dispatcher.in_flight.empty();
}

void note_channel_full(SchedulerState& state) {
  std::lock_guard lk(state.dispatcher_mu);
  state.dispatcher.channel_was_full = true;
}

void room_freed(SchedulerState& state) {
  state.room_notify->notify_one();
  // The exchange takes the request, so one poll's want wakes the loop once: if two jobs end after
  // it, the first wakes the loop and the second only signals `room_notify`.
  if (state.room_wanted.exchange(false)) state.dispatch_notify.notify_one();
}

size_t in_flight_count(SchedulerState& state) {
  // With a cap of 10, 3 jobs in flight and 1 kept result, this answers 10. Without a cap the real
  // count is returned even while results are kept.
  if (state.kept_results.load() > 0 && state.config.max_in_flight) return *state.config.max_in_flight;
  std::lock_guard lk(state.dispatcher_mu);
  return state.dispatcher.in_flight.size();
}

uint64_t task_in_flight_count(SchedulerState& state, const std::string& task_name) {
  std::lock_guard lk(state.dispatcher_mu);
  // Looks up with find, since operator[] would leave a zero entry behind.
  auto it = state.dispatcher.task_in_flight.find(task_name);
  return it == state.dispatcher.task_in_flight.end() ? 0 : it->second;
}

}  // namespace dispatcher

bool ShutdownProbe::note(const CoreError& error) {
  if (!armed_.load() || !counts(error)) return false;
  std::lock_guard lock(mu_);
  if (error_) return false;
  error_ = error;
  // Set after `error_` is stored, so a reader that sees the flag finds the error once it has the
  // mutex.
  set_.store(true);
  return true;
}

std::optional<CoreError> ShutdownProbe::away() const {
  // Spares callers the mutex as long as no error has been kept.
  if (!set_.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  return error_;
}

std::unordered_set<std::string> newest_first_queues(const SchedulerState& state) {
  std::unordered_set<std::string> out;
  for (const auto& [queue, order] : state.dispatch_orders) {
    if (order == DispatchOrder::Lifo) out.insert(queue);
  }
  return out;
}

}  // namespace korvel::scheduler
