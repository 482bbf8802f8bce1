// The events hub: carries job events from a worker's scheduler to the outbound sinks of its events
// configuration.
//
// Each sink has its own bounded queue and its own delivery thread "korvel-events", so a slow or
// unreachable endpoint never slows the scheduler and never delays another sink. `publish` never
// blocks: an event that does not fit a sink's queue is dropped for that sink and counted. The
// delivery thread batches waiting events, hands them to the sink and retries failed batches with
// jittered exponential backoff. `shutdown` closes the queues and gives the threads a bounded time
// to finish; what is left is counted as dropped. Counters live as long as the hub.
//
// Thread-safety: `publish` and `stats` may be called from any thread at any time; `shutdown` once
// or more from any one thread. Log target "korvel_core::events::hub", warnings only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/events/config.h"
#include "core/events/event_hub.h"
#include "core/events/job_event.h"

namespace korvel::events {

// One event shared read-only between the sinks that receive it.
using SharedEvent = std::shared_ptr<const JobEvent>;

struct DeliveryOutcome {
  enum class Kind : uint8_t {
    Delivered,  // the sink took the whole batch
    Retry,      // may pass later: retried with backoff
    Reject,     // refused for good: dropped at once
  };
  Kind kind = Kind::Delivered;
  std::string message;

  static DeliveryOutcome delivered() { return {}; }
  static DeliveryOutcome retry(std::string m) { return {Kind::Retry, std::move(m)}; }
  static DeliveryOutcome reject(std::string m) { return {Kind::Reject, std::move(m)}; }
};

// One sink kind. Owned and called only by its delivery thread; `deliver` may block. A batch is
// never empty and holds the oldest event first.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual DeliveryOutcome deliver(std::span<const SharedEvent> batch) = 0;
};

// Builds the sink of one configuration entry; the message of a failure becomes
// "events sink '<name>': <message>".
using SinkFactory =
    std::function<std::variant<std::unique_ptr<EventSink>, std::string>(const SinkConfig&, std::string_view source)>;

// The real factory: HTTP, Kafka, NATS and Redis-stream sinks.
std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const SinkConfig& config, std::string_view source);

enum class Settlement : uint8_t { Delivered, Rejected, Failed, Shutdown };

// A sink's counters. Updated atomically; the mutex orders settlements against the shutdown's final
// move of `queued` into `dropped_shutdown`.
class SinkStats {
 public:
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> dropped_buffer_full{0};
  std::atomic<uint64_t> dropped_rejected{0};
  std::atomic<uint64_t> dropped_failed{0};
  std::atomic<uint64_t> dropped_shutdown{0};
  std::atomic<uint64_t> queued{0};

  // Moves n events out of `queued` into the counter of `how`; false (nothing changed) once closed.
  bool settle(Settlement how, uint64_t n);
  // Closes the counters and moves what is still queued into `dropped_shutdown`; returns how many
  // (0 when already closed).
  uint64_t close();
  bool closed() const;

 private:
  mutable std::mutex mu_;  // guards closed_ and orders settlements against close()
  bool closed_ = false;
};

struct SinkStatsSnapshot {
  std::string name;
  std::string kind;
  uint64_t delivered = 0;
  uint64_t dropped_buffer_full = 0;
  uint64_t dropped_rejected = 0;
  uint64_t dropped_failed = 0;
  uint64_t dropped_shutdown = 0;
  uint64_t queued = 0;
};

// Whether a sink with this filter receives the event.
bool filter_accepts(const Filter& filter, const JobEvent& event);

// The longest wait before the next attempt after `failures` retryable failures in a row (at least
// 1): 100 ms doubled per failure, at most 10 s.
std::chrono::milliseconds backoff_cap(uint32_t failures);

class EventsHub final : public scheduler::EventHub {
 public:
  struct Sink;
  struct Control;  // the shutdown control, shared with every delivery thread

  // Checks the configuration again, builds every sink in order and starts their delivery threads.
  static std::variant<std::shared_ptr<EventsHub>, ConfigError> build(const EventsConfig& config,
                                                                      const SinkFactory& factory = build_sink);

  // Closes the queues without waiting; running delivery threads finish what is queued on their own.
  ~EventsHub() override;
  EventsHub(const EventsHub&) = delete;
  EventsHub& operator=(const EventsHub&) = delete;

  bool wants_payload() const override { return wants_payload_; }
  void publish(JobEvent event) override;

  // Closes every queue, waits until the delivery threads are done or `drain` has passed (a drain
  // too long to represent waits for the threads), then counts what is left as dropped_shutdown and
  // detaches threads still stuck in a sink. Only the first call does anything.
  void shutdown(std::chrono::nanoseconds drain);
  void shutdown_for(uint64_t seconds, uint32_t nanos);

  // One snapshot per sink, in configuration order.
  std::vector<SinkStatsSnapshot> stats() const;

 private:
  EventsHub();
  void close_queues();

  std::vector<std::unique_ptr<Sink>> sinks_;
  bool wants_payload_ = false;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Control> control_;
};

}  // namespace korvel::events
