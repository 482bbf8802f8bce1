// Results whose handling failed because storage could not be reached (the database restarting, a
// broken connection, no pooled connection in time). The worker's result loop keeps them here and
// hands them to the result handler again after a back-off, instead of dropping them: a dropped
// completion would leave its job Running under its execution claim until recovery ran it again.
//
// A kept result goes through the claim fence again when it is handled again, so a result that a
// later claim superseded in the meantime (or whose first write did land before the connection
// broke) is still dropped there.
//
// Not thread-safe: owned by the result loop's thread. Time is passed in, so tests drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/error/core_error.h"
#include "core/scheduler/job_result.h"

namespace korvel::worker {

// Whether a failed handling may succeed later with nothing changed but time: the pool gave no
// connection in time, the connection broke or could not be made (a server restarting), or another
// connection held what the statement needed. Constraint violations, column errors, undecodable
// rows and every other kind of engine error (a job not found, a lost claim, ...) fail the same way
// again.
bool is_transient(const CoreError& error);

class KeptResults {
 public:
  using Clock = std::chrono::steady_clock;

  // The wait after the first failure; each further failure of the same result doubles it, up to
  // `max`.
  struct Backoff {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds max{5000};
  };

  // A result and how many times its handling has failed so far (0 for a result not yet handled).
  struct Kept {
    scheduler::JobResult result;
    uint32_t failures = 0;
  };

  // Beyond this many, a result is not kept (an outage must not grow memory without bound): its job
  // stays Running under its claim and orphan recovery runs it again.
  static constexpr size_t kDefaultCap = 10000;

  KeptResults() = default;
  explicit KeptResults(Backoff backoff, size_t cap = kDefaultCap) : backoff_(backoff), cap_(cap) {}

  // Keeps `kept` (its failure count raised by one) when `error` is transient and the store is not
  // full, due again after wait_after(its new count); false, and nothing kept, otherwise.
  bool keep(Kept kept, const CoreError& error, Clock::time_point now);

  // Puts back a result taken out but not tried (its failure count unchanged), due again after
  // wait_after(its count) from `now`.
  void defer(Kept kept, Clock::time_point now);

  // The kept results that are due at `now`, in the order they were kept; they leave the store.
  std::vector<Kept> take_due(Clock::time_point now);
  // Every kept result, due or not, in the order they were kept; the store is left empty.
  std::vector<Kept> take_all();

  bool empty() const { return entries_.empty(); }
  bool full() const { return entries_.size() >= cap_; }
  size_t size() const { return entries_.size(); }

  // The wait before the next attempt after `failures` failed handlings (at least 1).
  std::chrono::milliseconds wait_after(uint32_t failures) const;

 private:
  struct Entry {
    Kept kept;
    Clock::time_point due;
  };

  Backoff backoff_;
  size_t cap_ = kDefaultCap;
  std::deque<Entry> entries_;
};

}  // namespace korvel::worker
