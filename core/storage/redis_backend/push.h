// Push dispatch on Redis: an enqueue publishes the job's scheduled time on the notify channel of
// its namespace and queue; a listener subscribed to the channels of a scheduler's queues turns
// each message into a wake of that scheduler. Polling stays the fallback: a lost, refused or
// dropped message only delays a job until the next poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/connection.h"
#include "core/redis/pipeline.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Appends "PUBLISH notify:<segment>:<queue> <scheduled_at>" to `pipeline`, its reply ignored.
void publish_enqueue_wake(const redis::Store& b, redis::Pipeline& pipeline, const std::optional<std::string>& ns,
                          std::string_view queue, int64_t scheduled_at);

// Runs an enqueue's plain pipeline. When the only refused commands are PUBLISH (an ACL without
// PUBLISH on the notify channels) the enqueue stands: the refusal is logged at warn the first time
// for this handle (and its clones), at debug afterwards, and the call succeeds. Any other refusal,
// a failed atomic pipeline, or a lost connection is `CoreError::Redis`.
Status push_dispatch_wake(const redis::Store& b, const redis::Pipeline& pipeline, redis::Connection& conn);

// One PUBLISH of a due job's wake on its own pipeline, by the rules of push_dispatch_wake. Never
// fails: a failure is logged at debug (the poll covers it).
void publish_wake_now(const redis::Store& b, const std::optional<std::string>& ns, std::string_view queue,
                      int64_t scheduled_at);

// The time a message carries: its text without surrounding white space as a signed 64-bit
// decimal integer (one optional sign, digits only); anything else gives none (a wake without a
// time).
std::optional<int64_t> parse_wake_payload(std::string_view payload);

inline constexpr std::chrono::milliseconds kListenerFirstDelay{500};
inline constexpr std::chrono::milliseconds kListenerMaxDelay{30000};

// The retry delay after `current`: twice as long, at most 30 s.
std::chrono::milliseconds listener_next_delay(std::chrono::milliseconds current);

// The listener of one scheduler. Its thread connects outside the pool (2 s connect timeout),
// SUBSCRIBEs to every channel at once, offers one wake without a time after each successful
// subscribe, then offers each message's time. `offer` must not block; it returns false once
// nobody listens, which ends the thread. Failures are logged (error once per run of failures,
// debug after) and retried after 0.5, 1, 2, 4, 8, 16, then 30 s; a successful subscribe resets the
// delay. Lifecycle: start() once; stop() is idempotent, safe before start(), and returns after the
// thread has joined (within about one second); the destructor stops.
class Listener {
 public:
  using Offer = std::function<bool(std::optional<int64_t>)>;
  Listener(redis::Store backend, std::vector<std::string> channels, Offer offer)
      : backend_(std::move(backend)), channels_(std::move(channels)), offer_(std::move(offer)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { stop(); }

  void start();
  void stop();

 private:
  void run(std::stop_token stop);
  // Reads messages until a failure (returned) or the end (none).
  std::optional<CoreError> read_messages(redis::Connection& conn, std::stop_token stop);
  // Logs the failure and sleeps the current delay in slices of at most 250 ms.
  void backoff(std::string_view stage, const CoreError& error, std::stop_token stop);

  redis::Store backend_;
  std::vector<std::string> channels_;
  Offer offer_;
  bool ended_ = false;  // `offer` said nobody listens; touched by the thread only
  std::chrono::milliseconds delay_ = kListenerFirstDelay;
  bool failing_ = false;
  std::mutex mu_;  // guards nothing but the waits of `cv_`
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace korvel::storage::redis_backend
