#include "core/scheduler/loop.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/error/retry_scope.h"
#include "core/log/log.h"
#include "core/scheduler/wake_listener.h"
#include "core/storage/wake.h"

namespace korvel::scheduler {
namespace {

using std::chrono::milliseconds;
using TimePoint = LoopClock::TimePoint;

constexpr milliseconds kPollingWaitCap{200};
constexpr milliseconds kPushFloor{100};
constexpr milliseconds kPushCeiling{2000};
constexpr milliseconds kMaintenanceEvery{200};
// Longer poll intervals wait this long: a deadline further out would overflow the clock's arithmetic.
constexpr milliseconds kLongestWait = std::chrono::hours(24 * 365);

struct PollCycle {
  bool worked = false;     // the first call worked
  bool cut_short = false;  // `until` came while calls still found work
};

// Polls until a call reports no more work, or until `until` (the maintenance pass is due: a long
// backlog must not keep it from running), or until the worker's drain began.
PollCycle poll_cycle(SchedulerState& state, JobSender& sender, LoopSteps& steps, TimePoint until) {
  PollCycle cycle;
  if (state.shutdown_probe.armed()) return cycle;
  cycle.worked = steps.poll(state, sender);
  bool again = cycle.worked;
  while (again && !state.shutdown_probe.armed()) {
    if (state.clock->monotonic_now() >= until) {
      cycle.cut_short = true;
      break;
    }
    again = steps.poll(state, sender);
  }
  return cycle;
}

// Points the state's notifications at the one notification the loop waits on; undone on exit.
class RelayScope {
 public:
  RelayScope(SchedulerState& state, std::shared_ptr<::korvel::wake::WakeNotify> relay) : state_(state) {
    state_.shutdown_notify.set_relay(relay);
    state_.dispatch_notify.set_relay(relay);
  }
  ~RelayScope() {
    state_.shutdown_notify.set_relay(nullptr);
    state_.dispatch_notify.set_relay(nullptr);
  }
  RelayScope(const RelayScope&) = delete;
  RelayScope& operator=(const RelayScope&) = delete;

 private:
  SchedulerState& state_;
};

void run_polling(SchedulerState& state, JobSender& sender, LoopSteps& steps) {
  auto relay = std::make_shared<::korvel::wake::WakeNotify>();
  RelayScope scope(state, relay);
  const auto interval = std::min(std::chrono::duration_cast<milliseconds>(state.config.poll_interval), kLongestWait);
  milliseconds wait = interval;
  for (;;) {
    state.clock->wait_until(*relay, state.clock->monotonic_now() + wait);
    if (state.shutdown_notify.try_take()) return;
    state.dispatch_notify.try_take();
    const PollCycle cycle = poll_cycle(state, sender, steps, state.clock->monotonic_now() + kMaintenanceEvery);
    const bool maintained = steps.maintenance(state);
    if (cycle.cut_short) {
      wait = milliseconds(0);
    } else {
      wait = (cycle.worked || maintained) ? interval : std::min(wait * 2, kPollingWaitCap);
    }
  }
}

// Reads every wake-up the listener has ready (without waiting).
wake::WakeBatch drain_listener(SchedulerState& state, PushListener& listener) {
  return std::visit(
      storage::Overloaded{
          [](InProcessListener& l) { return wake::take(*l.wake); },
          [&](ChannelListener& l) {
            wake::WakeBatch batch;
            std::optional<int64_t> now;
            while (auto item = l.receiver.try_recv()) {
              if (!now) now = state.clock->wall_ms();
              if (*item && **item > *now) {
                batch.due_times.push_back(**item);
              } else {
                batch.poll_now = true;
              }
            }
            if (l.receiver.is_closed()) listener = NoListener{};
            return batch;
          },
          [](NoListener&) { return wake::WakeBatch{}; },
      },
      listener);
}

void run_push(SchedulerState& state, JobSender& sender, LoopSteps& steps, PushListener listener) {
  std::shared_ptr<::korvel::wake::WakeNotify> relay;
  if (auto* in_process = std::get_if<InProcessListener>(&listener)) {
    relay = in_process->notify;
  } else {
    relay = std::make_shared<::korvel::wake::WakeNotify>();
    if (auto* channel = std::get_if<ChannelListener>(&listener)) channel->receiver.set_relay(relay);
  }
  RelayScope scope(state, relay);
  LoopClock& clock = *state.clock;

  TimePoint next_tick = clock.monotonic_now();
  bool backlog = false;  // the last poll cycle was cut short by the maintenance grid
  auto full_poll = [&]() -> TimePoint {
    const int64_t t = clock.wall_ms();
    backlog = poll_cycle(state, sender, steps, next_tick).cut_short;
    wake::prune_due_times(state, t);
    return clock.monotonic_now();
  };
  TimePoint last_poll_at = full_poll();

  for (;;) {
    const TimePoint now = clock.monotonic_now();
    TimePoint deadline = now + wake::next_due_in(state);
    deadline = std::max(deadline, last_poll_at + kPushFloor);
    deadline = std::min(deadline, last_poll_at + kPushCeiling);
    if (backlog) deadline = now;

    const bool woke = clock.wait_until(*relay, std::min(deadline, next_tick));
    if (state.shutdown_notify.try_take()) return;
    bool poll = state.dispatch_notify.try_take();
    if (woke) {
      wake::WakeBatch batch = drain_listener(state, listener);
      for (int64_t due : batch.due_times) wake::record_local_due_time(state, due);
      if (batch.poll_now || !batch.due_times.empty()) state.wake_generation.fetch_add(1);
      poll = poll || batch.poll_now;
    }
    // The maintenance grid holds however often the loop is woken.
    const TimePoint after = clock.monotonic_now();
    if (after >= next_tick) {
      // Missed ticks collapse into this one; the next falls on the following grid point.
      const auto behind = (after - next_tick) / kMaintenanceEvery;
      next_tick += kMaintenanceEvery * (behind + 1);
      poll = steps.maintenance(state) || poll;
    } else if (!woke && after >= deadline) {
      state.wake_generation.fetch_add(1);  // a known due time came, or the ceiling's poll
      poll = true;
    }
    if (poll || backlog) last_poll_at = full_poll();
  }
}

}  // namespace

void scheduler_run_loop(std::shared_ptr<SchedulerState> state, JobSender sender, LoopSteps steps) {
  // Once the drain began, a call that meets an unreachable server does not ask it again.
  const RetryScope retries([&state] { return state->shutdown_probe.armed(); });
  std::optional<PushListener> listener = wake::take_listener(*state);
  if (listener) {
    run_push(*state, sender, steps, std::move(*listener));
  } else {
    run_polling(*state, sender, steps);
  }
}

void set_up_push(std::optional<bool> push_dispatch, SchedulerState& state) {
  if (push_dispatch == false) {
    wake::disable_push(state);
  } else if (push_dispatch == true || (storage::pushes_by_default(state.storage) && !state.queues.empty())) {
    try {
      wake::store_listener(state, wake::start_listener(state.storage, state.ns, state.queues));
    } catch (const std::system_error& e) {
      KORVEL_LOG_ERROR(kLogTarget, "could not start the push listener's thread ({}); polling instead",
                       e.code().message());
      wake::disable_push(state);
    }
  }
}

void scheduler_thread_task(std::optional<bool> push_dispatch, std::shared_ptr<SchedulerState> state,
                           JobSender sender, std::function<void()> pool_intake, LoopSteps steps) {
  set_up_push(push_dispatch, *state);
  std::jthread loop([state, s = std::move(sender), st = std::move(steps)]() mutable {
    scheduler_run_loop(state, std::move(s), std::move(st));
  });
  std::jthread intake(std::move(pool_intake));
}

}  // namespace korvel::scheduler
