/*
 * Runs two storage sweeps behind gates: storage must have answered for the whole silence window,
 * and a caller with a worker id must then win the lock election. Both sweeps use the same lock, so
 * a term won or renewed by one also serves the other. The dead-worker sweep logs its failures,
 * while the subscription sweep returns them.
 */
#include "core/worker/reaper.h"

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/log/log.h"
#include "core/scheduler/maintenance.h"
#include "core/storage/control.h"
#include "core/storage/topics.h"

namespace korvel::worker {

namespace {
constexpr std::string_view kStorageTarget = "korvel_core::storage";
}  // namespace

Result<bool> elect_reaper(const storage::Storage& storage, const std::string& worker_id) {
  const std::string lock(kReaperLock);
  // Extending first lets the current holder keep its term; an error here returns before any
  // attempt to acquire.
  KORVEL_ASSIGN_OR_RETURN(bool extended, storage::extend_lock(storage, lock, worker_id, kReaperLockTtlMs));
  if (extended) return true;
  return storage::acquire_lock(storage, lock, worker_id, kReaperLockTtlMs);
}

std::vector<std::string> reap_dead_workers_elected(const storage::Storage& storage, const std::string& worker_id) {
  // Checked before the election, so a process that storage kept waiting neither takes nor renews
  // the lock.
  if (!storage.answers->answered_through(clock::now_ms(), scheduler::kWorkerSilenceMs)) return {};
  Result<bool> leader = elect_reaper(storage, worker_id);
  if (!leader.ok()) {
    KORVEL_LOG_WARN(kStorageTarget, "reaper election failed: {}", leader.error().to_string());
    return {};
  }
  if (!*leader) return {};
  auto reaped = storage::reap_dead_workers(storage);
  if (!reaped.ok()) {
    KORVEL_LOG_WARN(kStorageTarget, "dead-worker reap failed: {}", reaped.error().to_string());
    return {};
  }
  return std::move(reaped).value();
}

Result<int64_t> reap_ephemeral_subscriptions_elected(const storage::Storage& storage,
                                                     const std::optional<std::string>& worker_id) {
  if (!storage.answers->answered_through(clock::now_ms(), scheduler::kWorkerSilenceMs)) return int64_t{0};
  if (worker_id) {
    KORVEL_ASSIGN_OR_RETURN(bool leader, elect_reaper(storage, *worker_id));
    if (!leader) return int64_t{0};
  }
  const int64_t cutoff = saturating_sub(clock::now_ms(), scheduler::kWorkerSilenceMs);
  // A failed listing must return here: taken as an empty list, it would make every owner look
  // dead.
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> live, storage::list_live_workers(storage, cutoff));
  return storage::reap_ephemeral_subscriptions(storage, live);
}

}  // namespace korvel::worker
