// Cancellation, cancel requests, progress and the dependency cascade on Redis.
//
// Every state change reads the job and writes it back in one optimistic transaction on its
// document (update_job_watched, jobs.h): a change that lands in between makes it read again, so a
// progress write never brings back a status a completion, retry or cancel has moved on from.
//
// Namespaces: with a namespace given, a job of another namespace (or of none) counts as missing.
// Thread-safety: every call checks out its own connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/records/job_outcomes.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

inline constexpr std::string_view kDependencyCancelledReason = "dependency cancelled";
inline constexpr std::string_view kDependencyFailedReason = "dependency failed";

// A Pending job becomes Cancelled (archived), then its pending dependents are ended with
// "dependency cancelled: <id>". {false, {}} for a job that is missing, invisible or not Pending.
Result<CancelOutcome> cancel_job(const redis::Store& b, const std::string& job_id, const std::optional<std::string>& ns);

// Ends every Pending job reachable from `root_id` along the dependents sets (each id once, cycles
// end the walk; non-pending jobs are passed through), with the error "<reason>: <root_id>", in
// breadth-first order; returns them as archived.
Result<std::vector<Job>> cascade_dependents(const redis::Store& b, const std::string& root_id, std::string_view reason,
                                            const std::optional<std::string>& ns);
// The same on the caller's connection.
Result<std::vector<Job>> cascade_dependents_on(redis::Connection& conn, const redis::Store& b, const std::string& root_id,
                                               std::string_view reason, const std::optional<std::string>& ns);

// Flags a Running job; false for anything else.
Result<bool> request_cancel(const redis::Store& b, const std::string& job_id, const std::optional<std::string>& ns);
Result<bool> is_cancel_requested(const redis::Store& b, const std::string& job_id, const std::optional<std::string>& ns);

// A live job that honoured a cancel request becomes Cancelled "cancelled by request", whatever its
// status, and its pending dependents are ended with it. {false, {}} for a missing or invisible job.
Result<CancelOutcome> mark_cancelled(const redis::Store& b, const std::string& job_id,
                                     const std::optional<std::string>& ns);

// Stores a live job's progress (0..100, else `CoreError::Other` before any access);
// `CoreError::JobNotFound` for a missing or invisible job.
Status update_progress(const redis::Store& b, const std::string& job_id, int64_t progress,
                       const std::optional<std::string>& ns);

// The stored dependency sets; empty for a job not visible in `ns` (with one given).
Result<std::vector<std::string>> get_dependencies(const redis::Store& b, const std::string& job_id,
                                                  const std::optional<std::string>& ns);
Result<std::vector<std::string>> get_dependents(const redis::Store& b, const std::string& job_id,
                                                const std::optional<std::string>& ns);

}  // namespace korvel::storage::redis_backend
