// Hands log records from threads that must not wait to one thread that delivers them.
//
// `submit` copies a record into a bounded queue and returns at once: a thread that logs never
// waits for the delivering side. When the queue is full the record is dropped and counted
// (`dropped`), so a stalled consumer costs records, never memory or a blocked engine thread.
// One delivery thread, started by `start`, takes the queued records in order and hands them to
// `deliver` in batches. `stop` is idempotent and safe before `start`: it delivers what was queued
// before it, then returns once the thread has joined; later submits are dropped and counted.
//
// Thread-safety: every member may be called from any thread, concurrently; `deliver` runs only on
// the delivery thread. A `deliver` that calls `stop` on its own thread ends the loop after the
// current batch without joining.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "core/log/log.h"

namespace korvel::log {

// A record that owns its texts; `file` points at a string literal of the logging site.
struct OwnedRecord {
  Level level = Level::Info;
  std::string target;
  std::string message;
  const char* file = nullptr;
  uint32_t line = 0;

  static OwnedRecord copy_of(const Record& record);
  Record view() const { return Record{level, target, message, file, line}; }
};

class Forwarder {
 public:
  using Deliver = std::function<void(std::span<const OwnedRecord>)>;

  Forwarder(size_t capacity, Deliver deliver);
  ~Forwarder();  // stops
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Starts the delivery thread; does nothing when started or stopped before. The system's reason
  // when it refuses the thread (nothing is delivered then; `start` may be called again).
  std::error_code start();
  void stop();

  // Queues a copy of `record`; false when it was dropped (queue full, or stopped).
  bool submit(const Record& record);

  // Waits until every record queued before the call has been delivered; returns at once when the
  // delivery thread is not running.
  void wait_until_delivered();

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run(std::stop_token stop);

  const size_t capacity_;
  const Deliver deliver_;
  std::mutex lifecycle_;  // serialises start and stop, so a returning stop has joined
  std::mutex mutex_;      // guards queue_, accepting_, running_, queued_total_, delivered_total_
  std::condition_variable_any wake_;  // a record arrived or stop was requested
  std::condition_variable delivered_;  // delivered_total_ grew or running_ fell
  std::deque<OwnedRecord> queue_;
  bool accepting_ = true;
  bool running_ = false;
  uint64_t queued_total_ = 0;
  uint64_t delivered_total_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::jthread thread_;
};

}  // namespace korvel::log
