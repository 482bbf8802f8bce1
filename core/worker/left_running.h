// Work an ended worker run could not wait for, left to finish on its own threads: a storage call
// holds a thread up to one pool time-out during an outage, and Ctrl-C must not wait for that.
//
// The process's exit must not find such a thread still running (it would use the library's static
// data while the exit destroys it): the Python module's exit hook calls `join_left_running` before
// the interpreter finalizes. Thread-safe.
#pragma once

#include <memory>

namespace korvel::worker {

class LeftRunning {
 public:
  virtual ~LeftRunning() = default;  // joins the threads, waiting for them
  // Whether the threads are done, so destroying the object does not wait.
  virtual bool finished() const = 0;
};

// Keeps `work` in one process-wide list; entries found finished on the way are destroyed.
void leave_running(std::unique_ptr<LeftRunning> work);
// Waits for everything left running and destroys it.
void join_left_running();

}  // namespace korvel::worker
