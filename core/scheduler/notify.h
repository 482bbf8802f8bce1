// The scheduler state's notifications (shutdown, dispatch-now): notify-one with at most one
// stored wake-up, observed by the scheduler loop.
//
// The loop waits on a single wake::WakeNotify for the first of all its wake-up sources, so a
// Notify forwards each notification to the relay the loop attached (besides storing its own
// permit, which tells the loop which source fired).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "core/wake/wake.h"

namespace korvel::scheduler {

class Notify {
 public:
  // Stores the permit (one at most) and notifies the relay, when one is attached.
  void notify_one();
  // Consumes the permit; true when one was stored.
  bool try_take();
  bool pending() const;
  // Attaches `relay`; a permit already stored notifies it at once, so nothing given before the
  // loop started is missed.
  void set_relay(std::shared_ptr<wake::WakeNotify> relay);

 private:
  mutable std::mutex mu_;  // guards permit_ and relay_
  bool permit_ = false;
  std::shared_ptr<wake::WakeNotify> relay_;
};

}  // namespace korvel::scheduler
