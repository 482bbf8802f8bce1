// What an execution pool can start at once. A job's claim marks it Running and starts its time-out
// clock (the reaper of every worker of the namespace fails it once `started_at` plus its time-out
// has passed), so the poller claims no more jobs than the pool can start at once, and takes the
// room for each claimed job before handing it over: a claimed job never waits in a worker's hands
// for a thread, an async slot or a child while its clock runs.
//
// A pool whose room comes in kinds (threads for synchronous tasks, slots for `async def` ones)
// says which tasks each kind starts, so that a kind with no room is not claimed for at all.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/records/claims.h"
#include "core/records/job.h"

namespace korvel::scheduler {

// The room of one kind: how many jobs of the tasks `tasks` admits could start now, how much of its
// room jobs reserved or running hold (their ends will free it), and how long a job typically holds
// it, from its reservation to its end (zero when not known).
struct KindRoom {
  uint64_t count = 0;
  TaskFilter tasks;
  uint64_t taken = 0;
  std::chrono::nanoseconds hold{0};
};

class StartRoom {
 public:
  virtual ~StartRoom() = default;

  // How many more jobs could start now (free threads and async slots for the kinds of task the
  // pool runs, or ready idle children), less the room already reserved.
  virtual uint64_t room() = 0;
  // The room by kind: kinds whose filters together admit every task name exactly once, each with
  // the jobs of its tasks that could start now. A pool of one kind answers its `room` for every
  // task, with its `taken`.
  virtual std::vector<KindRoom> room_by_kind() { return {KindRoom{room(), TaskFilter{}, taken()}}; }
  // The room taken now (by jobs reserved or running) that their ends will free; 0 when the pool
  // does not say.
  virtual uint64_t taken() { return 0; }
  // Takes the room `job` starts in (by its kind of task); false when its kind has none free now.
  virtual bool reserve(const Job& job) = 0;
  // Gives back the room reserved for a job that was not handed over after all.
  virtual void unreserve(const std::string& job_id) = 0;
  // Before the pool runs: `fn` is called, on any thread, whenever room is freed.
  virtual void set_room_notify(std::function<void()> fn) = 0;
};

}  // namespace korvel::scheduler
