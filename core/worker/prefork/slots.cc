#include "core/worker/prefork/slots.h"

#include <limits>

namespace korvel::worker::prefork {

std::optional<MonoClock::time_point> slot_deadline(MonoClock::time_point started, int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::nullopt;
  using Ms = std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<Ms>(MonoClock::time_point::max() - started).count();
  if (timeout_ms >= room) return std::nullopt;
  return started + Ms(timeout_ms);
}

SlotTable::SlotTable(size_t n) : n_(n), entries_(std::make_unique<Entry[]>(n)) {}

std::optional<ChildSlot> SlotTable::replace(size_t i, ChildSlot slot) {
  std::lock_guard lock(entries_[i].mu);
  std::optional<ChildSlot> old = std::move(entries_[i].slot);
  entries_[i].slot = std::move(slot);
  return old;
}

std::optional<ChildSlot> SlotTable::take(size_t i) {
  std::lock_guard lock(entries_[i].mu);
  std::optional<ChildSlot> old = std::move(entries_[i].slot);
  entries_[i].slot.reset();
  return old;
}

std::optional<ChildSlot> SlotTable::peek(size_t i) const {
  std::lock_guard lock(entries_[i].mu);
  return entries_[i].slot;
}

std::optional<ChildSlot> SlotTable::take_if_expired(size_t i, MonoClock::time_point now) {
  std::lock_guard lock(entries_[i].mu);
  auto& slot = entries_[i].slot;
  if (!slot || !slot->deadline || now < *slot->deadline) return std::nullopt;
  std::optional<ChildSlot> old = std::move(slot);
  slot.reset();
  return old;
}

std::optional<ChildSlot> SlotTable::take_if_job(size_t i, const std::string& job_id) {
  std::lock_guard lock(entries_[i].mu);
  auto& slot = entries_[i].slot;
  if (!slot || slot->job_id != job_id) return std::nullopt;
  std::optional<ChildSlot> old = std::move(slot);
  slot.reset();
  return old;
}

std::optional<ChildSlot> SlotTable::take_if_generation(size_t i, uint64_t generation) {
  std::lock_guard lock(entries_[i].mu);
  auto& slot = entries_[i].slot;
  if (!slot || slot->generation != generation) return std::nullopt;
  std::optional<ChildSlot> old = std::move(slot);
  slot.reset();
  return old;
}

std::pair<bool, size_t> SlotTable::find_job(const std::string& job_id) const {
  for (size_t i = 0; i < n_; ++i) {
    std::lock_guard lock(entries_[i].mu);
    if (entries_[i].slot && entries_[i].slot->job_id == job_id) return {true, i};
  }
  return {false, n_};
}

}  // namespace korvel::worker::prefork
