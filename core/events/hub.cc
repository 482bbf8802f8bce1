/*
 * Fans job events out to sinks, each with its own bounded queue and delivery thread.
 * EventsHub::publish filters an event per sink and offers it to the queue; run_delivery takes
 * events off in batches, and deliver_batch sends, retries and settles them in the sink's counters.
 * An accepted event stays counted in `queued` until a settlement, or the final close of the
 * counters, moves it to an outcome. Shutdown has to close the queues first, then set the deadline
 * in Control, wait for the threads, and close the counters last. A detached thread can outlive the
 * hub, because what both use is held by shared pointers.
 */
#include "core/events/hub.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <random>
#include <system_error>
#include <thread>

#include "core/log/log.h"

namespace korvel::events {
namespace {

constexpr std::string_view kTarget = "korvel_core::events::hub";
using Clock = std::chrono::steady_clock;

// The bounded queue between publishers and one delivery thread. Storage grows with what is queued;
// it is never reserved for the full capacity, which may be far larger than memory.
struct EventQueue {
  enum class Offer : uint8_t { Accepted, Full, Closed };

  // A capacity of 0 becomes 1; with 0 the size test in `offer` would refuse each event as Full.
  explicit EventQueue(uint64_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  // `queued` is counted before the event becomes visible, so a settlement never runs ahead of it.
  Offer offer(SharedEvent event, std::atomic<uint64_t>& queued) {
    std::lock_guard lock(mu);
    // Closed is tested before Full, so publish counts an event refused after closing as
    // dropped_shutdown even when the queue is also full.
    if (sender_closed || receiver_gone) return Offer::Closed;
    if (items.size() >= capacity) return Offer::Full;
    queued.fetch_add(1);
    items.push_back(std::move(event));
    ready.notify_one();
    return Offer::Accepted;
  }

  // The next event; none once the queue is closed and empty.
  SharedEvent receive() {
    std::unique_lock lock(mu);
    // This wait has no timeout, so an idle thread depends on close_sender to end. Events left at
    // closing are still handed out, since null needs an empty queue as well.
    ready.wait(lock, [&] { return !items.empty() || sender_closed; });
    if (items.empty()) return nullptr;
    SharedEvent e = std::move(items.front());
    items.pop_front();
    return e;
  }

  // Moves up to `max` - batch.size() waiting events into the batch, without waiting.
  void take_waiting(std::vector<SharedEvent>& batch, size_t max) {
    std::lock_guard lock(mu);
    while (batch.size() < max && !items.empty()) {
      batch.push_back(std::move(items.front()));
      items.pop_front();
    }
  }

  // Removes the waiting events and returns their number. `queued` stays as it is, so the caller
  // has to settle that number.
  size_t drain() {
    std::lock_guard lock(mu);
    const size_t n = items.size();
    items.clear();
    return n;
  }

  void close_sender() {
    std::lock_guard lock(mu);
    sender_closed = true;
    ready.notify_all();
  }

  // Refuses further offers once no thread reads the queue. After an exception in run_delivery
  // events may still be waiting here; they are freed but stay counted in `queued` until
  // SinkStats::close moves them.
  void receiver_ended() {
    std::lock_guard lock(mu);
    receiver_gone = true;
    items.clear();
  }

  const uint64_t capacity;
  std::mutex mu;  // guards items, sender_closed, receiver_gone
  std::condition_variable ready;
  std::deque<SharedEvent> items;
  bool sender_closed = false;
  bool receiver_gone = false;
};

// How a delivery thread ended; read by shutdown after the thread was seen finished.
struct ThreadEnd {
  bool finished = false;  // guarded by the control mutex
  std::atomic<bool> panicked{false};
};

}  // namespace

// `changed` serves two waits: shutdown waits for `running` to reach 0, and wait_backoff sleeps
// between attempts, hence notify_all at each change. An empty deadline means that shutdown has not
// begun or has no time limit.
struct EventsHub::Control {
  std::mutex mu;  // guards running, deadline and every ThreadEnd::finished
  std::condition_variable changed;
  size_t running = 0;
  std::optional<Clock::time_point> deadline;
};

struct EventsHub::Sink {
  std::string name;
  std::string kind;
  Filter filter;
  bool include_payload = false;
  std::shared_ptr<SinkStats> stats;
  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<ThreadEnd> end;
  std::thread thread;
};

namespace {

// Holds no pointer to the hub or its Sink, so the thread can go on after being detached. The
// backend belongs to the thread alone.
struct DeliveryContext {
  std::shared_ptr<EventQueue> queue;
  std::unique_ptr<EventSink> sink;
  std::string name;
  std::shared_ptr<SinkStats> stats;
  std::shared_ptr<EventsHub::Control> control;
  std::shared_ptr<ThreadEnd> end;
  size_t max_batch = 1;
  uint32_t max_attempts = 1;
};

}  // namespace

// ---- counters and filter ----------------------------------------------------------------------

bool SinkStats::settle(Settlement how, uint64_t n) {
  std::lock_guard lock(mu_);
  // Once close() has emptied `queued`, subtracting here would wrap the unsigned counter and count
  // the events twice. Callers log a drop on true only, so shutdown's own warning is not doubled.
  if (closed_) return false;
  queued.fetch_sub(n);
  switch (how) {
    case Settlement::Delivered: delivered.fetch_add(n); break;
    case Settlement::Rejected: dropped_rejected.fetch_add(n); break;
    case Settlement::Failed: dropped_failed.fetch_add(n); break;
    case Settlement::Shutdown: dropped_shutdown.fetch_add(n); break;
  }
  return true;
}

// The events moved may still wait in the queue or be inside a running deliver call. With 5 queued
// it adds 5 to dropped_shutdown and returns 5; a late settle then changes nothing, even if that
// delivery succeeds.
uint64_t SinkStats::close() {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  closed_ = true;
  const uint64_t left = queued.exchange(0);
  dropped_shutdown.fetch_add(left);
  return left;
}

bool SinkStats::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// All four sets have to accept, and an empty set accepts any value. An event without a namespace
// is matched as "default", so a namespaces set holding just "default" lets it through.
bool filter_accepts(const Filter& f, const JobEvent& e) {
  auto passes = [](const TextSet& set, std::string_view value) {
    return set.empty() || set.contains(std::string(value));
  };
  return passes(f.types, kind_name(e.kind)) && passes(f.namespaces, e.ns ? *e.ns : "default") &&
         passes(f.queues, e.queue) && passes(f.tasks, e.task);
}

// One failure gives 100 ms, two give 200, seven 6400; eight would give 12800 and are cut to 10000.
// Limiting the exponent to 32 keeps the product within 64 bits for any count.
std::chrono::milliseconds backoff_cap(uint32_t failures) {
  const uint32_t exponent = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 32);
  const uint64_t cap = 100 * (uint64_t{1} << exponent);
  return std::chrono::milliseconds(std::min<uint64_t>(cap, 10000));
}

// ---- the delivery thread ----------------------------------------------------------------------

namespace {

void warn_dropped(const DeliveryContext& c, size_t n, std::string_view as, std::string_view why) {
  KORVEL_LOG_WARN(kTarget, "events sink '{}' dropped {} event(s) as {}: {}", c.name, n, as, why);
}

bool deadline_reached(EventsHub::Control& control) {
  std::lock_guard lock(control.mu);
  return control.deadline && Clock::now() >= *control.deadline;
}

// Waits until `until` or the shutdown deadline, whichever comes first; true when the deadline came.
bool wait_backoff(EventsHub::Control& control, Clock::time_point until) {
  std::unique_lock lock(control.mu);
  // Each wake reads the deadline afresh, because shutdown may set one in the middle of a backoff
  // and wakes this wait with notify_all. The deadline is tested before `until`, so it wins when
  // both have passed.
  for (;;) {
    const auto now = Clock::now();
    if (control.deadline && now >= *control.deadline) return true;
    if (now >= until) return false;
    const auto wake = control.deadline ? std::min(until, *control.deadline) : until;
    control.changed.wait_until(lock, wake);
  }
}

// An exception becomes a Reject: the batch is dropped without another attempt and the thread
// carries on with the next one.
DeliveryOutcome deliver_guarded(EventSink& sink, std::span<const SharedEvent> batch) {
  try {
    return sink.deliver(batch);
  } catch (...) {
    return DeliveryOutcome::reject("the sink backend panicked");
  }
}

// Delivers one batch with its attempts; false when the thread must drain and end.
bool deliver_batch(DeliveryContext& c, std::span<const SharedEvent> batch, std::mt19937_64& rng) {
  const size_t n = batch.size();
  // Each return from this loop comes after one settlement of all n events. With max_attempts 3
  // there are at most two waits, of up to 100 and 200 ms, before the third failure settles the
  // batch as Failed.
  for (uint32_t attempt = 1;; ++attempt) {
    // Tested before the first attempt too, so a batch taken off the queue after the deadline is
    // not sent.
    if (deadline_reached(*c.control)) {
      if (c.stats->settle(Settlement::Shutdown, n)) warn_dropped(c, n, "shutdown", "shutdown deadline reached");
      return false;
    }
    DeliveryOutcome out = deliver_guarded(*c.sink, batch);
    switch (out.kind) {
      case DeliveryOutcome::Kind::Delivered:
        c.stats->settle(Settlement::Delivered, n);
        return true;
      case DeliveryOutcome::Kind::Reject:
        if (c.stats->settle(Settlement::Rejected, n)) warn_dropped(c, n, "rejected", out.message);
        return true;
      case DeliveryOutcome::Kind::Retry:
        break;
    }
    if (attempt >= c.max_attempts) {
      if (c.stats->settle(Settlement::Failed, n)) {
        warn_dropped(c, n, "failed", fmt::format("{} attempt(s), last: {}", attempt, out.message));
      }
      return true;
    }
    const uint64_t cap = static_cast<uint64_t>(backoff_cap(attempt).count());
    // A whole number of milliseconds from 0 to cap, both included; the randomness keeps sinks that
    // failed together from retrying in step.
    const auto delay = std::chrono::milliseconds(rng() % (cap + 1));
    if (wait_backoff(*c.control, Clock::now() + delay)) {
      if (c.stats->settle(Settlement::Shutdown, n)) {
        warn_dropped(c, n, "shutdown", fmt::format("shutdown deadline reached while retrying: {}", out.message));
      }
      return false;
    }
  }
}

void run_delivery(DeliveryContext& c) {
  std::mt19937_64 rng(std::random_device{}());
  std::vector<SharedEvent> batch;
  for (;;) {
    SharedEvent first = c.queue->receive();
    if (!first) return;
    batch.clear();
    batch.push_back(std::move(first));
    c.queue->take_waiting(batch, c.max_batch);
    const bool go_on = deliver_batch(c, batch, rng);
    batch.clear();
    // closed() covers a deliver call that outlasted the deadline: shutdown has by then counted the
    // remaining events itself.
    if (!go_on || c.stats->closed()) break;
  }
  // Both ways out of the loop arise after close_queues has run, so no event can slip in behind
  // this drain.
  const size_t left = c.queue->drain();
  if (left > 0 && c.stats->settle(Settlement::Shutdown, left)) {
    warn_dropped(c, left, "shutdown", "shutdown deadline reached");
  }
}

// Takes the context by value, so its shared pointers last until the function returns. The lock
// below is a local and is released before the mutex it holds can go away.
void delivery_loop(DeliveryContext c) {
  pthread_setname_np(pthread_self(), "korvel-events");
  try {
    run_delivery(c);
  } catch (...) {
    c.end->panicked = true;
  }
  // The backend is destroyed while the thread still counts as running, so a slow destructor falls
  // within shutdown's wait and not into its join.
  c.sink.reset();
  c.queue->receiver_ended();
  std::lock_guard lock(c.control->mu);
  --c.control->running;
  c.end->finished = true;
  c.control->changed.notify_all();
}

}  // namespace

// ---- the hub ----------------------------------------------------------------------------------

EventsHub::EventsHub() : control_(std::make_shared<Control>()) {}

std::variant<std::shared_ptr<EventsHub>, ConfigError> EventsHub::build(const EventsConfig& config,
                                                                        const SinkFactory& factory) {
  if (auto error = validate_config(config)) return *std::move(error);
  // All sinks are built before the first thread starts, so a factory failure returns with no
  // thread to stop.
  std::vector<std::unique_ptr<EventSink>> built;
  for (const SinkConfig& s : config.sinks) {
    auto made = factory(s, config.source);
    if (auto* message = std::get_if<std::string>(&made)) {
      return ConfigError::sink_build(sink_common(s).name, std::move(*message));
    }
    built.push_back(std::get<std::unique_ptr<EventSink>>(std::move(made)));
  }

  std::shared_ptr<EventsHub> hub(new EventsHub());
  for (size_t i = 0; i < config.sinks.size(); ++i) {
    const SinkCommon& c = sink_common(config.sinks[i]);
    if (c.include_payload) {
      hub->wants_payload_ = true;
      KORVEL_LOG_WARN(kTarget, "events sink '{}' sends job payloads", c.name);
    }
    auto sink = std::make_unique<Sink>();
    sink->name = c.name;
    sink->kind = std::string(sink_kind(config.sinks[i]));
    sink->filter = c.filter;
    sink->include_payload = c.include_payload;
    sink->stats = std::make_shared<SinkStats>();
    sink->queue = std::make_shared<EventQueue>(c.delivery.buffer);
    sink->end = std::make_shared<ThreadEnd>();

    DeliveryContext ctx{sink->queue,  std::move(built[i]), c.name, sink->stats, hub->control_, sink->end,
                        std::max<size_t>(c.delivery.max_batch, 1), std::max<uint32_t>(c.delivery.max_attempts, 1)};
    {
      // Counted before the thread exists: delivery_loop decrements at its end and could otherwise
      // wrap `running` below 0.
      std::lock_guard lock(hub->control_->mu);
      ++hub->control_->running;
    }
    try {
      sink->thread = std::thread(delivery_loop, std::move(ctx));
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(hub->control_->mu);
        --hub->control_->running;
      }
      // Returning destroys the hub, whose destructor closes the queues of the sinks already
      // started, and their threads then end by themselves.
      return ConfigError::sink_build(c.name, fmt::format("could not start the delivery thread: {}", e.what()));
    }
    hub->sinks_.push_back(std::move(sink));
  }
  return hub;
}

EventsHub::~EventsHub() {
  close_queues();
  for (auto& s : sinks_) {
    // Destroying a joinable std::thread terminates the process, and joining could block on a sink.
    // After a completed shutdown no thread is joinable here.
    if (s->thread.joinable()) s->thread.detach();
  }
}

void EventsHub::close_queues() {
  for (auto& s : sinks_) s->queue->close_sender();
}

void EventsHub::publish(JobEvent event) {
  const bool has_payload = event.payload.has_value();
  const SharedEvent shared = std::make_shared<const JobEvent>(std::move(event));
  // Made at most once per event, for the first accepting sink without include_payload, then shared
  // with the others like it.
  SharedEvent stripped;
  for (auto& s : sinks_) {
    if (!filter_accepts(s->filter, *shared)) continue;
    const SharedEvent* chosen = &shared;
    if (has_payload && !s->include_payload) {
      if (!stripped) stripped = std::make_shared<const JobEvent>(strip_payload(*shared));
      chosen = &stripped;
    }
    switch (s->queue->offer(*chosen, s->stats->queued)) {
      case EventQueue::Offer::Accepted: break;
      case EventQueue::Offer::Full: s->stats->dropped_buffer_full.fetch_add(1); break;
      case EventQueue::Offer::Closed: s->stats->dropped_shutdown.fetch_add(1); break;
    }
  }
}

void EventsHub::shutdown_for(uint64_t seconds, uint32_t nanos) {
  using std::chrono::nanoseconds;
  // 9223372036 whole seconds fit in 64-bit nanoseconds; one less leaves room for `nanos` below a
  // second. A longer drain becomes nanoseconds::max, which ends up as no deadline.
  constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(nanoseconds::max().count() / 1000000000) - 1;
  if (seconds > kMaxSeconds) return shutdown(nanoseconds::max());
  shutdown(std::chrono::seconds(seconds) + nanoseconds(nanos));
}

void EventsHub::shutdown(std::chrono::nanoseconds drain) {
  // Lets one caller through; a later call returns at once, without waiting for the first to
  // finish.
  if (closed_.exchange(true)) return;
  // A deadline past what the clock can hold means none: wait for the threads to finish.
  std::optional<Clock::time_point> deadline;
  const auto now = Clock::now();
  if (drain < Clock::time_point::max() - now) deadline = now + std::chrono::duration_cast<Clock::duration>(drain);

  // From here no offer can raise `queued`, which makes the move in SinkStats::close final.
  close_queues();
  {
    std::unique_lock lock(control_->mu);
    control_->deadline = deadline;
    control_->changed.notify_all();
    // A drain of 0 skips the wait, as the deadline has already been reached.
    while (control_->running > 0 && (!deadline || Clock::now() < *deadline)) {
      if (deadline) {
        control_->changed.wait_until(lock, *deadline);
      } else {
        control_->changed.wait(lock);
      }
    }
  }
  for (auto& s : sinks_) {
    if (const uint64_t moved = s->stats->close(); moved > 0) {
      KORVEL_LOG_WARN(kTarget, "events sink '{}' dropped {} event(s): shutdown deadline reached", s->name, moved);
    }
    bool finished = false;
    {
      std::lock_guard lock(control_->mu);
      finished = s->end->finished;
    }
    if (!s->thread.joinable()) continue;
    // `finished` is set in the last steps of delivery_loop, so the join is short. An unfinished
    // thread may be stuck in deliver, where a join could block without limit.
    if (finished) {
      s->thread.join();
      if (s->end->panicked) KORVEL_LOG_WARN(kTarget, "events sink '{}' delivery thread panicked", s->name);
    } else {
      s->thread.detach();
    }
  }
}

std::vector<SinkStatsSnapshot> EventsHub::stats() const {
  // Counters are loaded one by one, so an event being settled at this moment may show up neither
  // in `queued` nor in its outcome.
  std::vector<SinkStatsSnapshot> out;
  out.reserve(sinks_.size());
  for (const auto& s : sinks_) {
    out.push_back({s->name, s->kind, s->stats->delivered.load(), s->stats->dropped_buffer_full.load(),
                   s->stats->dropped_rejected.load(), s->stats->dropped_failed.load(),
                   s->stats->dropped_shutdown.load(), s->stats->queued.load()});
  }
  return out;
}

}  // namespace korvel::events
