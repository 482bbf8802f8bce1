// Execution claims on Redis: "exec_claim:<job id>" holds "<owner>:<claim time>.<epoch>" for 24
// hours after it was last written, "exec_claims:by_time" indexes the claimed job ids by claim time,
// and "claim_settle:<job id>" holds a settle deadline written outside the engine. The owner is the
// text before the value's last ':' (owners may hold ':'); the epoch is the digits after the '.'
// when the value ends in ':' digits '.' digits, otherwise the claim has none. Epochs are compared
// as decimal texts.
//
// The fence reads the job document "job:<id>" (its status, retry_count and namespace) in the same
// server-side script as the claim, so the check sees one consistent state. Refusals are answers;
// only failing connections, commands and scripts are errors (`CoreError::Redis`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/claims.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

inline constexpr int64_t kClaimTtlMs = 86400000;

// The claim check every fenced script starts with. KEYS: job, claim, claims-by-time; ARGV: job id,
// owner, retry_count, now, "Running", namespace or ''; the epoch's slot is the placeholder
// "ARGV[EPOCH]". Leaves the locals `claim` and `job_ns`; a failed test replies {'claim_lost'}. It
// reads the job document with the functions of kStoredReadLua (which `claim_check_script` puts
// first), so a large payload is never read or decoded, and a document that cannot be read fails it.
extern const std::string_view kClaimFenceText;
// Appended after the check by scripts that write a step: writes the caller's claim when there was
// none.
extern const std::string_view kClaimCreateText;

// Every "ARGV[EPOCH]" of `text` replaced by `replacement`, left to right.
std::string bind_epoch_placeholder(std::string_view text, std::string_view replacement);
// The claim check bound to ARGV[<slot>], followed by the claim creation when `create` is set.
std::string claim_check_script(bool create, int slot);

// Sets the claim when the job has none: its epoch; none when a claim exists (unchanged).
Result<std::optional<int64_t>> claim_execution(const redis::Store& b, const std::string& job_id,
                                               const std::string& owner);
// The same per id, in order. Each claim stands by itself (no all-or-nothing).
Result<std::vector<std::optional<int64_t>>> claim_execution_batch(const redis::Store& b,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& owner);
// Deletes the claim and its index entry. With a namespace, only when the job's document is in it.
Status clear_execution_claim(const redis::Store& b, const std::string& job_id, const std::optional<std::string>& ns);
// True when the claim was lost (see the header comment for the rules).
Result<bool> check_claim_fence(const redis::Store& b, const std::string& job_id, const std::string& owner,
                               int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                               const std::optional<std::string>& ns);
Result<std::vector<bool>> check_claim_fences(const redis::Store& b, const std::vector<FenceQuery>& queries,
                                             const std::optional<std::string>& ns);
// check_claim_fence on a connection the caller holds (inside its WATCH, say).
Result<bool> claim_fence_lost(const redis::Store& b, redis::Connection& c, const FenceQuery& query,
                              const std::optional<std::string>& ns);
// Compare-and-set of the owner with a fresh epoch and claim time; the 24 h expiry starts again.
Result<Reclaimed> reclaim_execution(const redis::Store& b, const std::string& job_id, const std::string& expected_owner,
                                    const std::string& new_owner);
// Deletes the settle deadline when the guard holds; returns kept (true when nothing was cleared).
Result<bool> clear_claim_settle(const redis::Store& b, const std::string& job_id, SettleGuard guard,
                                const std::optional<std::string>& ns);
// Deletes the claims taken at or before `cutoff` whose settle deadline is missing or passed;
// returns how many.
Result<int64_t> purge_execution_claims(const redis::Store& b, int64_t cutoff);

}  // namespace korvel::storage::redis_backend
