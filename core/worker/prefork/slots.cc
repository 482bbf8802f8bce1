/*
 * Hands each child's job over to exactly one taker. Every conditional take goes through
 * `take_where`, which tests and empties an entry under that entry's mutex, so when a reader and
 * the watchdog race for one job, the loser gets nothing. Emptying a slot that way then wakes
 * `wait_free_for` and calls the free callback, while `replace` does neither.
 */
#include "core/worker/prefork/slots.h"

#include <limits>

namespace korvel::worker::prefork {

std::optional<MonoClock::time_point> slot_deadline(MonoClock::time_point started, int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::nullopt;
  using Ms = std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<Ms>(MonoClock::time_point::max() - started).count();
  // Compared in milliseconds before adding, so the sum cannot overflow: with 5000 ms left on the
  // clock, 4999 gives a deadline and 5000 gives none.
  if (timeout_ms >= room) return std::nullopt;
  return started + Ms(timeout_ms);
}

SlotTable::SlotTable(size_t n, std::function<void()> on_free)
    : n_(n), entries_(std::make_unique<Entry[]>(n)), on_free_(std::move(on_free)) {}

std::optional<ChildSlot> SlotTable::replace(size_t i, ChildSlot slot) {
  std::lock_guard lock(entries_[i].mu);
  std::optional<ChildSlot> old = std::move(entries_[i].slot);
  entries_[i].slot = std::move(slot);
  return old;
}

template <class Pred>
std::optional<ChildSlot> SlotTable::take_where(size_t i, Pred&& pred) {
  std::optional<ChildSlot> old;
  {
    std::lock_guard lock(entries_[i].mu);
    std::optional<ChildSlot>& slot = entries_[i].slot;
    if (!slot || !pred(*slot)) return std::nullopt;
    old = std::move(slot);
    // A moved-from optional still holds a value, so without the reset the slot would stay
    // occupied.
    slot.reset();
  }
  {
    // A waiter checks the slots under this mutex, so locking it here keeps the wake-up from
    // falling between its check and its sleep.
    std::lock_guard lock(freed_mu_);
    freed_.notify_all();
  }
  // `settle_child` and `watchdog_loop` get here holding a child's `process_mu`, so the callback
  // must not lock it.
  if (on_free_) on_free_();
  return old;
}

std::optional<ChildSlot> SlotTable::take(size_t i) {
  return take_where(i, [](const ChildSlot&) { return true; });
}

std::optional<ChildSlot> SlotTable::peek(size_t i) const {
  std::lock_guard lock(entries_[i].mu);
  return entries_[i].slot;
}

std::optional<ChildSlot> SlotTable::take_if_expired(size_t i, MonoClock::time_point now) {
  return take_where(i, [&](const ChildSlot& slot) { return slot.deadline && now >= *slot.deadline; });
}

std::optional<ChildSlot> SlotTable::take_if_job(size_t i, const std::string& job_id, uint64_t generation) {
  return take_where(i, [&](const ChildSlot& slot) { return slot.job_id == job_id && slot.generation == generation; });
}

std::optional<ChildSlot> SlotTable::take_if_lease(size_t i, const std::string& job_id, uint64_t generation,
                                                  const std::optional<std::string>& lease) {
  return take_where(i, [&](const ChildSlot& slot) {
    return slot.job_id == job_id && slot.generation == generation && slot.lease == lease;
  });
}

void SlotTable::mark_sent(size_t i, const std::string& job_id) {
  std::lock_guard lock(entries_[i].mu);
  // The watchdog may have taken the slot during the write; then this does nothing.
  if (entries_[i].slot && entries_[i].slot->job_id == job_id) entries_[i].slot->sent = true;
}

std::optional<ChildSlot> SlotTable::take_if_generation(size_t i, uint64_t generation, bool* in_flight) {
  return take_where(i, [&](const ChildSlot& slot) {
    if (slot.generation != generation) return false;
    // Only ever set to true, so the caller clears it before each call.
    if (!slot.sent && in_flight) *in_flight = true;
    return slot.sent;
  });
}

std::pair<bool, size_t> SlotTable::find_job(const std::string& job_id) const {
  for (size_t i = 0; i < n_; ++i) {
    std::lock_guard lock(entries_[i].mu);
    if (entries_[i].slot && entries_[i].slot->job_id == job_id) return {true, i};
  }
  return {false, n_};
}

bool SlotTable::is_free(size_t i) const {
  std::lock_guard lock(entries_[i].mu);
  return !entries_[i].slot.has_value();
}

bool SlotTable::wait_free_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(freed_mu_);
  return freed_.wait_for(lock, wait, [&] {
    for (size_t i = 0; i < n_; ++i) {
      if (is_free(i)) return true;
    }
    return false;
  });
}

}  // namespace korvel::worker::prefork
