// The error history of jobs on Redis: one list per job, "job_errors:<id>", oldest entry first, one
// JobError document per failed attempt. The sorted set "job_errors_by_oldest" holds the id of every
// job with a history, scored by the failed_at of its oldest record: each append enters it at most
// that early, and each purge enters it again at what is left. Archiving or dead-lettering a job
// leaves its history; the retention purge reads the histories the index holds as older than a
// cutoff and removes their entries older than it, rewriting each list inside one server-side
// script so an entry appended meanwhile is never lost. A store written before the index existed
// has its histories entered, once, by the first purge or count.
//
// "job_errors_by_ns:<segment>" holds the same entries per namespace, the one the history goes with
// (its job's, or none when the job is stored nowhere: deleting an archived job but not its history
// moves the entry there), so a purge of one namespace reads about that namespace's histories. An
// entry there may lie earlier than its history's oldest record, or outlive it; the purge that meets
// it puts it right. A store written before those indexes has them entered from the index in steps
// (advance_job_errors_by_ns), and until "job_errors_by_ns:backfilled" is set a purge of one
// namespace reads the whole index as before.
//
// Failures: `CoreError::Redis` for a failing command, `CoreError::Json` for a history entry that does
// not decode when it is read back. Thread-safety: every call checks out its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/redis/connection.h"
#include "core/redis/pipeline.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// The index of histories by their oldest record, and the one of a namespace's histories.
std::string job_errors_index_key(const redis::Store& b);
std::string job_errors_ns_index_key(const redis::Store& b, const std::optional<std::string>& ns);

// Appends what deleting archived job `job` does to its history: with `with_errors` the history and
// its entries go, else its entry moves to the index of the jobs without a namespace.
void pipe_job_errors_left(const redis::Store& b, redis::Pipeline& pipeline, const Job& job, bool with_errors);

// One step of the backfill of the namespace indexes, reading at most about `budget` entries (each
// with its job's document); the maintenance pass and each purge of one namespace take one.
inline constexpr size_t kJobErrorsBackfillBudget = 1000;
Status advance_job_errors_by_ns(redis::Connection& conn, const redis::Store& b, size_t budget);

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

// Removes, from the error histories of one namespace's jobs (live or archived; the histories of
// jobs stored nowhere go with the jobs without a namespace), the entries that failed before
// `cutoff`, as purge_job_errors does. The history of a job that cannot be read is passed over:
// left as stored and logged. The number removed.
Result<int64_t> purge_job_errors_in(const redis::Store& b, const std::optional<std::string>& ns, int64_t cutoff);

// The number of decodable entries with failed_at before `cutoff` (the others logged as the purge
// does); writes nothing.
Result<int64_t> count_job_errors_before(const redis::Store& b, int64_t cutoff);

}  // namespace korvel::storage::redis_backend
