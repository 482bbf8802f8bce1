// What an execution pool can start at once. A job's claim marks it Running and starts its time-out
// clock (the reaper of every worker of the namespace fails it once `started_at` plus its time-out
// has passed), so the poller claims no more jobs than the pool can start at once, and takes the
// room for each claimed job before handing it over: a claimed job never waits in a worker's hands
// for a thread, an async slot or a child while its clock runs.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/records/job.h"

namespace korvel::scheduler {

class StartRoom {
 public:
  virtual ~StartRoom() = default;

  // How many more jobs could start now (free threads and async slots for the kinds of task the
  // pool runs, or ready idle children), less the room already reserved.
  virtual uint64_t room() = 0;
  // Takes the room `job` starts in (by its kind of task); false when its kind has none free now.
  virtual bool reserve(const Job& job) = 0;
  // Gives back the room reserved for a job that was not handed over after all.
  virtual void unreserve(const std::string& job_id) = 0;
  // Before the pool runs: `fn` is called, on any thread, whenever room is freed.
  virtual void set_room_notify(std::function<void()> fn) = 0;
};

}  // namespace korvel::scheduler
