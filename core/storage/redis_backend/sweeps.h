// The maintenance sweeps over live jobs on Redis: the bulk cancels (expiry, revocation of a task,
// purge of a queue) and the two listings of running jobs the maintenance pass acts on.
//
// A bulk cancel works through its source set one SSCAN page at a time, holding only that page's ids
// and documents whatever the set holds (and holding the server for no longer than a page): it reads
// the page's documents, ends each selected job in one transaction watched on its document, from the
// document as it stands then (a job claimed, completed or changed in between is judged again, never
// overwritten with a stale copy), and once the page's selected jobs are archived as Cancelled, the
// pending jobs that wait for each are ended too ("dependency cancelled: <id>"), as on the SQL
// backends. The sweeps act on every namespace. They
// stop at the first failure (`CoreError::Redis` or `CoreError::Json`); jobs already ended stay
// ended. Every call checks out its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/claims.h"
#include "core/records/job.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Receives the jobs an expiry sweep ended, at most 500 at a time, as archived.
using EndedJobsFn = std::function<void(const std::vector<Job>&)>;

// Ends the pending jobs whose expires_at lies strictly before `now_ms` ("expired"); with
// `on_batch`, hands them over in batches of at most 500. Returns the number ended. The maintenance
// pass calls it first, so it also moves the backfill of "archived:by_created:<code>" one step on
// (archive.h).
Result<uint64_t> expire_pending_jobs(const redis::Store& b, int64_t now_ms, const EndedJobsFn& on_batch = nullptr);
// Ends every pending job of a task ("revoked") or of a queue ("purged"); jobs in another status
// stay. Returns the number ended.
Result<uint64_t> revoke_task(const redis::Store& b, const std::string& task_name);
Result<uint64_t> purge_queue(const redis::Store& b, const std::string& queue);

// Running jobs (of the namespace, when given) whose execution claim belongs to an owner not in
// `live_owners`, each with that owner (the claim value up to its last ':'). Jobs without a claim
// are never listed; an empty live list lists nothing.
Result<std::vector<OrphanedJob>> list_orphaned_jobs(const redis::Store& b, const std::vector<std::string>& live_owners,
                                                    const std::optional<std::string>& ns);
// Running jobs (of the namespace, when given) whose execution claim is `owner`'s, each with the
// claim's epoch (none when the value carries none).
Result<std::vector<OwnedJob>> list_owned_jobs(const redis::Store& b, const std::string& owner,
                                             const std::optional<std::string>& ns);
// Running jobs (of the namespace, when given) past started_at + timeout_ms (an overflowing sum
// counts as past), except those whose claim-settle deadline lies after `now_ms`; each with whether
// a settle deadline is stored (then at or before `now_ms`).
Result<std::vector<SettleMarker>> list_settle_markers(const redis::Store& b, int64_t now_ms,
                                                      const std::optional<std::string>& ns);

}  // namespace korvel::storage::redis_backend
