/*
 * Holds failed results in a queue, each with the time it is due, until the caller takes them out
 * to retry. A retry that fails again comes back through keep, which lengthens its wait; one not
 * tried comes back through defer.
 */
#include "core/worker/kept_results.h"

#include <algorithm>
#include <utility>

namespace korvel::worker {

bool is_transient(const CoreError& error) { return error.is_unreachable() || error.is_contention(); }

bool KeptResults::keep(Kept kept, const CoreError& error, Clock::time_point now) {
  if (!is_transient(error) || full()) return false;
  ++kept.failures;
  defer(std::move(kept), now);
  return true;
}

// Does not check the cap, so a result taken out can be put back even when the store has filled up
// meanwhile.
void KeptResults::defer(Kept kept, Clock::time_point now) {
  const Clock::time_point due = now + wait_after(std::max<uint32_t>(kept.failures, 1));
  entries_.push_back(Entry{std::move(kept), due});
}

std::vector<KeptResults::Kept> KeptResults::take_due(Clock::time_point now) {
  std::vector<Kept> due;
  std::deque<Entry> waiting;
  for (Entry& e : entries_) {
    if (e.due <= now) {
      due.push_back(std::move(e.kept));
    } else {
      waiting.push_back(std::move(e));
    }
  }
  entries_ = std::move(waiting);
  return due;
}

std::vector<KeptResults::Kept> KeptResults::take_all() {
  std::vector<Kept> all;
  all.reserve(entries_.size());
  for (Entry& e : entries_) all.push_back(std::move(e.kept));
  entries_.clear();
  return all;
}

std::chrono::milliseconds KeptResults::wait_after(uint32_t failures) const {
  std::chrono::milliseconds wait = backoff_.first;
  // With the defaults, 3 failures wait 400 ms and 7 reach 6400, cut to 5000. Stopping at the
  // maximum also keeps a high count from overflowing.
  for (uint32_t i = 1; i < failures && wait < backoff_.max; ++i) wait *= 2;
  return std::min(wait, backoff_.max);
}

}  // namespace korvel::worker
