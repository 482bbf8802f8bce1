// The events hub as the scheduler publishes into it. The scheduler state holds an optional shared
// handle: empty when the queue has no events configuration (nothing is built or published then);
// tests attach a recording hub.
//
// Contract of an implementation: `publish` never blocks and never fails (an event that does not
// fit is the hub's to drop and count); both members may be called from any thread at once.
#pragma once

namespace korvel::events {
struct JobEvent;
}  // namespace korvel::events

namespace korvel::scheduler {

class EventHub {
 public:
  virtual ~EventHub() = default;
  // True when some sink sends job payloads: publishers attach the payload only then.
  virtual bool wants_payload() const = 0;
  virtual void publish(events::JobEvent event) = 0;
};

}  // namespace korvel::scheduler
