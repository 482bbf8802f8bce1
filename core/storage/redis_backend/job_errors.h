// The error history of jobs on Redis: one list per job, "job_errors:<id>", oldest entry first, one
// JobError document per failed attempt. Archiving or dead-lettering a job leaves its history; the
// retention purge removes entries older than a cutoff, rewriting each list inside one server-side
// script so an entry appended meanwhile is never lost.
//
// Failures: `CoreError::Redis` for a failing command, `CoreError::Json` for a history entry that does
// not decode when it is read back. Thread-safety: every call checks out its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job_error.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Logs (once, then rarely) that entry `position` (from 0) of job `job_id`'s history, stored as
// `text`, cannot be read and is passed over; the entry is named "<job id>#<position>".
void note_unreadable_job_error(const std::string& job_id, size_t position, const std::string& text);

// Appends one entry (a fresh id, failed at `failed_at`). With a namespace in which the job is not
// visible (live or archived), writes nothing and succeeds.
Status record_job_error(const redis::Store& b, const std::string& job_id, int32_t attempt, const std::string& error,
                        const std::optional<std::string>& ns, int64_t failed_at);

// The history in ascending attempt order, equal attempts in recording order; empty for a job not
// visible in the namespace.
Result<std::vector<JobError>> get_job_errors(const redis::Store& b, const std::string& job_id,
                                             const std::optional<std::string>& ns);

// Removes the entries with failed_at before `cutoff` from every history; a list left empty is
// deleted. An entry that cannot be read is passed over: kept as stored, not counted, and logged with
// `note_unreadable_job_error`. Returns the number removed.
Result<int64_t> purge_job_errors(const redis::Store& b, int64_t cutoff);

// The number of decodable entries with failed_at before `cutoff` (the others logged as the purge
// does); writes nothing.
Result<int64_t> count_job_errors_before(const redis::Store& b, int64_t cutoff);

}  // namespace korvel::storage::redis_backend
