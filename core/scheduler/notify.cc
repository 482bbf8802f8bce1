/*
 * Stores at most one wake-up under a mutex and calls the relay only after releasing it.
 */
#include "core/scheduler/notify.h"

namespace korvel::scheduler {

void Notify::notify_one() {
  std::shared_ptr<wake::WakeNotify> relay;
  {
    std::lock_guard lk(mu_);
    permit_ = true;
    relay = relay_;
  }
  if (relay) relay->notify_one();
}

bool Notify::try_take() {
  std::lock_guard lk(mu_);
  const bool had = permit_;
  permit_ = false;
  return had;
}

bool Notify::pending() const {
  std::lock_guard lk(mu_);
  return permit_;
}

void Notify::set_relay(std::shared_ptr<wake::WakeNotify> relay) {
  bool pending = false;
  {
    std::lock_guard lk(mu_);
    relay_ = relay;
    // Read under the lock that stores the relay, so a concurrent notify_one is either seen here or
    // sees the new relay.
    pending = permit_;
  }
  if (pending && relay) relay->notify_one();
}

}  // namespace korvel::scheduler
