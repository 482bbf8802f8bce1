// Job lookup and listings on Redis. Redis has no query over document fields, so every listing
// reads a candidate set of ids from one index, one document per id, and filters, sorts and pages in
// memory; its cost grows with the stored jobs, not with the page.
//
// Candidates: with status Pending or Running "jobs:status:<code>" (live documents); with a terminal
// status "archived:status:<code>" (archived documents); without one every id of "jobs:all" then of
// "archived:all". A listed id whose document is gone is skipped. Listed jobs are lean: empty
// payload, no result.
//
// Failures: `CoreError::Redis` for a failing command, `CoreError::Json` for a document that does
// not decode (the whole listing fails), or the pool's error. Every call checks out its own
// connection; the reads form no snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/cursor.h"
#include "core/records/job.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"
#include "core/sql/statements/jobs_filters.h"

namespace korvel::storage::redis_backend {

// Clears what listings never return: the payload (left empty) and the result.
void make_lean(Job& job);

// The lean live (archived) documents of `ids` that have one, in the order of the ids.
Result<std::vector<Job>> load_jobs(redis::Connection& conn, const redis::Store& b, const std::vector<std::string>& ids);
Result<std::vector<Job>> load_archived_jobs(redis::Connection& conn, const redis::Store& b,
                                            const std::vector<std::string>& ids);
// The lean documents of the candidate source of `status` (see above): live ones first.
Result<std::vector<Job>> load_candidate_jobs(redis::Connection& conn, const redis::Store& b,
                                             std::optional<JobStatus> status);

// Whether a job passes the listing filters: status, queue, task, metadata and error containing the
// text (bytewise, '%' and '_' plain characters; an absent field never matches), created range
// (both bounds inclusive), namespace.
bool job_passes(const Job& job, const sql::JobListFilter& filter);

// An offset page, created_at descending (stable: candidate order among equal times); a negative
// offset counts as 0, a limit below 1 gives an empty page.
Result<std::vector<Job>> list_jobs(const redis::Store& b, const sql::JobListFilter& filter, int64_t limit,
                                   int64_t offset);
// A keyset page after `cursor` (created_at, id), created_at descending then id descending.
Result<std::vector<Job>> list_jobs_after(const redis::Store& b, const sql::JobListFilter& filter, int64_t limit,
                                         const std::optional<records::KeysetCursor>& cursor);

}  // namespace korvel::storage::redis_backend
