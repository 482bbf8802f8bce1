#include "core/worker/reaper.h"

#include "core/log/log.h"
#include "core/storage/control.h"

namespace korvel::worker {

namespace {
constexpr std::string_view kStorageTarget = "korvel_core::storage";
}  // namespace

std::vector<std::string> reap_dead_workers_elected(const storage::Storage& storage, const std::string& worker_id) {
  const std::string lock(kReaperLock);
  auto extended = storage::extend_lock(storage, lock, worker_id, kReaperLockTtlMs);
  if (!extended.ok()) {
    KORVEL_LOG_WARN(kStorageTarget, "reaper election failed: {}", extended.error().to_string());
    return {};
  }
  if (!*extended) {
    auto acquired = storage::acquire_lock(storage, lock, worker_id, kReaperLockTtlMs);
    if (!acquired.ok()) {
      KORVEL_LOG_WARN(kStorageTarget, "reaper election failed: {}", acquired.error().to_string());
      return {};
    }
    if (!*acquired) return {};
  }
  auto reaped = storage::reap_dead_workers(storage);
  if (!reaped.ok()) {
    KORVEL_LOG_WARN(kStorageTarget, "dead-worker reap failed: {}", reaped.error().to_string());
    return {};
  }
  return std::move(reaped).value();
}

}  // namespace korvel::worker
