// The in-process wake-up of a scheduler loop.
//
// Two objects, shared between the storage handle that writes them and the scheduler loop that
// reads them:
//
//   WakeNotify     a notify-one signal: `notify_one` wakes one waiter, or, when nobody waits,
//                  leaves one pending wake-up (a permit) that the next wait consumes at once.
//                  Several signals without a waiter still leave only one permit.
//   SchedulerWake  the wake state: the wake-now flag and the list of future due times (epoch ms,
//                  at most `kMaxDueTimes`; a time offered to a full list is dropped).
//
// Writers hold a mutex only to set the flag or push one time, and signal the notification after
// releasing it. Every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvel::wake {

inline constexpr size_t kMaxDueTimes = 1024;

class WakeNotify {
 public:
  // Wakes one waiter; without one, stores the single permit.
  void notify_one();
  // Waits for a permit and consumes it.
  void wait();
  // Waits at most `timeout`; true when a permit was consumed, false on timeout.
  bool wait_for(std::chrono::milliseconds timeout);
  // Waits until `deadline` at most; true when a permit was consumed, false once it passed.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;  // guards permit_
  std::condition_variable cv_;
  bool permit_ = false;
};

// What the scheduler loop takes out of the wake state in one go.
struct WakeTake {
  bool wake_now = false;
  std::vector<int64_t> due_times;  // in the order they were recorded
};

class SchedulerWake {
 public:
  // Appends `due_ms` unless the list already holds kMaxDueTimes entries. Signals nothing.
  void record_due_time(int64_t due_ms);
  void set_wake_now();
  // Returns the flag and the due times and leaves the state empty (flag false, no times).
  WakeTake take();
  // The current state, left as it is.
  WakeTake peek() const;

 private:
  mutable std::mutex mu_;  // guards wake_now_ and due_times_
  bool wake_now_ = false;
  std::vector<int64_t> due_times_;
};

// Records a due time in `state` (dropped when the list is full); does not signal.
void record_due_time(SchedulerWake& state, int64_t due_ms);

}  // namespace korvel::wake
