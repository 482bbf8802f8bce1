/*
 * Feeds the scheduler loop from two sides: a push listener held in a slot of SchedulerState, and a
 * set of due times from which the next waiting time is computed. A listener is started for the
 * open backend, stored in the slot and later moved out, so it has one holder at a time. A due time
 * enters the set directly or through next_reschedule_at, which is lowered atomically and then
 * flushed. Slot and set have separate mutexes that are not held together.
 */
#include "core/scheduler/wake_listener.h"

#include <algorithm>
#include <limits>

#include "core/clock/saturating.h"
#include "core/storage/wake.h"

namespace korvel::scheduler::wake {

PushListener start_listener(const storage::Storage& storage, const std::optional<std::string>& ns,
                            const std::vector<std::string>& queues) {
  // A channel fed by a source outside the scheduler: PostgreSQL's wake ticker (capacity 1: one
  // pending poll is enough) or Redis' notify listener (64 wakes; more are dropped until read).
  auto from_source = [&](size_t capacity) -> PushListener {
    auto [tx, rx] = make_channel<std::optional<int64_t>>(capacity);
    // Shared with the source's thread, which alone sends; a full channel drops the wake.
    auto sender = std::make_shared<Sender<std::optional<int64_t>>>(std::move(tx));
    std::shared_ptr<void> source =
        storage::start_wake_source(storage, ns, queues, [sender](std::optional<int64_t> due) {
          // A full channel still returns true; false tells the source that the receiving end is
          // closed.
          return sender->try_send(due) != SendResult::Closed;
        });
    // The listener keeps the source handle next to the receiver, so both last equally long.
    return ChannelListener{std::move(rx), std::move(source)};
  };
  return std::visit(storage::Overloaded{
                        [](const storage::SqliteBackend& b) -> PushListener {
                          b.listening->store(true);
                          return InProcessListener{b.wake_notify, b.wake_state};
                        },
                        [&](const storage::PostgresBackend&) { return from_source(1); },
                        [&](const storage::RedisBackend&) { return from_source(kRedisWakeCapacity); },
                    },
                    storage.backend);
}

void store_listener(SchedulerState& state, PushListener listener) {
  std::optional<PushListener> old;
  {
    // `old` lives outside this block, so a replaced listener is destroyed only after the mutex is
    // released.
    std::lock_guard lk(state.listener_mu);
    old = std::exchange(state.listener, std::move(listener));
  }
}

void disable_push(SchedulerState& state) {
  state.push_disabled.store(true);
  std::optional<PushListener> old;
  {
    std::lock_guard lk(state.listener_mu);
    old = std::exchange(state.listener, std::nullopt);
  }
}

std::optional<PushListener> take_listener(SchedulerState& state) {
  std::lock_guard lk(state.listener_mu);
  return std::exchange(state.listener, std::nullopt);
}

WakeBatch take(::korvel::wake::SchedulerWake& wake_state) {
  ::korvel::wake::WakeTake taken = wake_state.take();
  WakeBatch out;
  // Evaluated before the move below, which could leave due_times empty and so force poll_now to
  // true.
  out.poll_now = taken.wake_now || taken.due_times.empty();
  out.due_times = std::move(taken.due_times);
  return out;
}

void record_local_due_time(SchedulerState& state, int64_t due_ms) {
  std::lock_guard lk(state.due_mu);
  state.due_times.insert(due_ms);
  // The last element of the ordered set is the latest time; a new time later than all others is
  // itself dropped.
  if (state.due_times.size() > kMaxLocalDueTimes) state.due_times.erase(std::prev(state.due_times.end()));
}

std::chrono::milliseconds next_due_in(SchedulerState& state) {
  constexpr int64_t kCeilingMs = 2000;
  std::optional<int64_t> earliest;
  {
    std::lock_guard lk(state.due_mu);
    if (!state.due_times.empty()) earliest = *state.due_times.begin();
  }
  if (!earliest) return std::chrono::milliseconds(kCeilingMs);
  const int64_t left = saturating_sub(*earliest, state.clock->wall_ms());
  // With now at 10000, a due time of 10500 gives 500 ms, 9000 gives 0 and 60000 gives 2000.
  return std::chrono::milliseconds(std::clamp<int64_t>(left, 0, kCeilingMs));
}

void prune_due_times(SchedulerState& state, int64_t t_ms) {
  std::lock_guard lk(state.due_mu);
  // upper_bound makes the cut inclusive: {100, 200, 300} with t_ms 200 keeps only 300.
  state.due_times.erase(state.due_times.begin(), state.due_times.upper_bound(t_ms));
}

void arm_due_time(SchedulerState& state, const std::string& queue, int64_t due_ms) {
  if (state.clock->wall_ms() < due_ms) {
    record_local_due_time(state, due_ms);
    return;
  }
  storage::notify_enqueued(state.storage, state.ns, queue, due_ms);
}

void lower_next_reschedule(SchedulerState& state, int64_t at_ms) {
  int64_t current = state.next_reschedule_at.load();
  // A failed exchange reloads `current`, so the loop also ends when another thread has stored a
  // time no later than `at_ms`.
  while (at_ms < current && !state.next_reschedule_at.compare_exchange_weak(current, at_ms)) {
  }
}

void flush_next_reschedule(SchedulerState& state) {
  // The maximum value means none. Reading and resetting in one exchange leaves a time lowered
  // concurrently either taken here or kept for the next flush.
  const int64_t old = state.next_reschedule_at.exchange(std::numeric_limits<int64_t>::max());
  if (old != std::numeric_limits<int64_t>::max()) record_local_due_time(state, old);
}

}  // namespace korvel::scheduler::wake
