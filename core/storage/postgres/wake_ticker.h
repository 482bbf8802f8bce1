// The wake ticker of a scheduler on PostgreSQL: PostgreSQL gives no in-process or pushed wake-up
// on enqueue, so a scheduler in push mode is woken every 250 ms to poll instead.
//
// The ticker owns one thread. Every `every` it calls `offer` once; `offer` hands one wake-up to
// the scheduler without blocking (a full channel skips the tick) and returns false once nobody
// listens any more, which ends the thread. Lifecycle: start() once; stop() is idempotent, safe
// before start(), and returns after the thread has joined; the destructor stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvel::postgres {

inline constexpr std::chrono::milliseconds kWakeTickEvery{250};

class WakeTicker {
 public:
  explicit WakeTicker(std::function<bool()> offer, std::chrono::milliseconds every = kWakeTickEvery)
      : offer_(std::move(offer)), every_(every) {}
  WakeTicker(const WakeTicker&) = delete;
  WakeTicker& operator=(const WakeTicker&) = delete;
  ~WakeTicker() { stop(); }

  void start();
  void stop();

 private:
  void run(std::stop_token stop);

  std::function<bool()> offer_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;  // guards nothing but the waits of `cv_`
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace korvel::postgres
