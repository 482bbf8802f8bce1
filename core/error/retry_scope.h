// Whether a storage call may ask a server that did not answer again, as the calling thread says.
// A worker's scheduler thread says no once the worker's drain began: one outage then costs the
// worker's exit one storage time-out, not one per retry.
#pragma once

#include <functional>
#include <utility>

namespace korvel {

namespace detail {
inline thread_local const std::function<bool()>* retries_stopped = nullptr;
}  // namespace detail

// While it lives, `stopped()` tells the storage calls of this thread whether to give up instead of
// asking an unreachable server again. Scopes nest; the innermost one speaks.
class RetryScope {
 public:
  explicit RetryScope(std::function<bool()> stopped)
      : stopped_(std::move(stopped)), outer_(std::exchange(detail::retries_stopped, &stopped_)) {}
  ~RetryScope() { detail::retries_stopped = outer_; }
  RetryScope(const RetryScope&) = delete;
  RetryScope& operator=(const RetryScope&) = delete;

 private:
  std::function<bool()> stopped_;
  const std::function<bool()>* outer_;
};

// Whether this thread's storage calls may ask an unreachable server again (yes without a scope).
inline bool retries_allowed() { return detail::retries_stopped == nullptr || !(*detail::retries_stopped)(); }

}  // namespace korvel
