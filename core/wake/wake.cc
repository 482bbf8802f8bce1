/*
 * Implements a one-permit signal and a mutex-guarded record of why a scheduler should wake. The
 * two are independent: changing the record wakes nobody, so a writer updates it first and then
 * calls notify_one, and the woken loop collects the record with take.
 */
#include "core/wake/wake.h"


namespace korvel::wake {

void WakeNotify::notify_one() {
  {
    std::lock_guard lk(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

void WakeNotify::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return permit_; });
  permit_ = false;
}

bool WakeNotify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The predicate is tested once more at the timeout, so a permit set at the last moment still
  // counts as true.
  if (!cv_.wait_for(lk, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool WakeNotify::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

void SchedulerWake::record_due_time(int64_t due_ms) {
  std::lock_guard lk(mu_);
  if (due_times_.size() < kMaxDueTimes) due_times_.push_back(due_ms);
}

void SchedulerWake::set_wake_now() {
  std::lock_guard lk(mu_);
  wake_now_ = true;
}

WakeTake SchedulerWake::take() {
  std::lock_guard lk(mu_);
  WakeTake out{wake_now_, std::move(due_times_)};
  wake_now_ = false;
  due_times_.clear();
  return out;
}

WakeTake SchedulerWake::peek() const {
  std::lock_guard lk(mu_);
  return WakeTake{wake_now_, due_times_};
}

void record_due_time(SchedulerWake& state, int64_t due_ms) { state.record_due_time(due_ms); }

}  // namespace korvel::wake
