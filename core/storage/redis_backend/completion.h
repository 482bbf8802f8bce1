// What becomes of a claimed job on Redis: completion (archived with its result, unique key
// released, the queues of its pending dependents woken), a retry or a failed hand-off put back
// into the queue, and a running job requeued by hand.
//
// Each change reads the job and writes it in one optimistic transaction on its document, so of two
// racing settlers of one job exactly one wins and the other is told (not found, or false).
// Namespaces: with a namespace given, a job of another namespace (or of none) counts as missing.
// Thread-safety: every call checks out its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/claims.h"
#include "core/records/job_outcomes.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Completes each entry in order (as wake_dependents) and clears its execution claim; the first
// failure is returned and the entries before it stay completed.
Status complete_job(const redis::Store& b, const std::vector<CompletedJob>& completions,
                    const std::optional<std::string>& ns);

// Completes one Running job: Complete with completed_at = now and `result` (none clears a stored
// one), archived. `CoreError::JobNotFound` when the job is missing, invisible or not Running.
// Afterwards, failures of the unique-key release and of the dependents' wake PUBLISH are logged,
// not returned: the completion stands.
Status wake_dependents(const redis::Store& b, const std::string& job_id, std::optional<Bytes> result,
                       const std::optional<std::string>& ns, std::optional<int32_t> attempt = std::nullopt);

// Puts a job Running at `attempt` (its stored retry_count) back to Pending for its next attempt:
// retry_count + 1 (saturating), started_at, completed_at and error cleared, execution claim
// deleted; true. False, writing nothing, when the job is at another status or attempt.
// `CoreError::JobNotFound` when missing.
Result<bool> schedule_retry(const redis::Store& b, const std::string& job_id, int32_t attempt,
                            int64_t next_attempt_at_ms, const std::optional<std::string>& ns);

// As schedule_retry at `scheduled_at_ms` with retry_count and the execution claim kept.
Status reschedule_job(const redis::Store& b, const std::string& job_id, int64_t scheduled_at_ms,
                      const std::optional<std::string>& ns);

// Gives a job back unstarted: Pending at `scheduled_at_ms` (retry_count kept, execution claim
// deleted), only while it is Running at `claim.expected_retry_count` in the namespace when given and
// its execution claim, when it has one, is `claim.owner`'s under `claim.expected_epoch`; the job
// document and the claim are watched from the check to the write. Whether it was given back.
Result<bool> give_back_job(const redis::Store& b, const FenceQuery& claim, int64_t scheduled_at_ms,
                           const std::optional<std::string>& ns);

// A Running job back to Pending at `scheduled_at_ms`, its cancel request and execution claim
// dropped; false (nothing changed) for any other job.
Result<bool> requeue_job(const redis::Store& b, const std::string& job_id, int64_t scheduled_at_ms);

}  // namespace korvel::storage::redis_backend
