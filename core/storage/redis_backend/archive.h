// The archive of finished jobs on Redis ("archived:<id>" and its indexes, jobs.h): the sweep that
// archives finished live jobs, the two listings, the purge of old completed jobs and the count the
// retention preview reports.
//
// Listings return lean jobs (empty payload, no result), newest first by the "archived:all" score
// (the job's completed_at, or the time of archiving). The keyset cursor of an archived job is
// (completed_at, or created_at without one; id). An index entry whose document is gone is skipped
// everywhere; a document that does not decode is `CoreError::Json`; a failing command
// `CoreError::Redis`. Sweeps stop at the first failure and keep the work done before it. Every call
// checks out its own connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/cursor.h"
#include "core/records/job.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Archives the live Complete, Dead and Cancelled jobs whose completed_at lies before `cutoff`
// (strictly; jobs without completed_at stay). Returns the number archived.
Result<uint64_t> archive_old_jobs(const redis::Store& b, int64_t cutoff);

// One offset page (a negative offset counts as 0); with a namespace, only that namespace's jobs.
Result<std::vector<Job>> list_archived(const redis::Store& b, int64_t limit, int64_t offset,
                                       const std::optional<std::string>& ns);
// The keyset page after `cursor`. Pages of the index are read until `limit` jobs are kept or the
// index ends, so neither vanished documents nor other namespaces' jobs shorten a page.
Result<std::vector<Job>> list_archived_after(const redis::Store& b, int64_t limit,
                                             const std::optional<records::KeysetCursor>& cursor,
                                             const std::optional<std::string>& ns);

// Deletes the jobs archived as Complete whose completed_at lies before `cutoff` (strictly), with
// their error histories and unique keys still held. Returns the number deleted.
Result<uint64_t> purge_completed(const redis::Store& b, int64_t cutoff);

// What a retention purge at `now` would delete: archived jobs whose result TTL ran out before
// `now`, and (with an archive cutoff) jobs archived before it that no result TTL protects.
Result<uint64_t> count_archived_older_than(const redis::Store& b, std::optional<int64_t> cutoff, int64_t now);

// The statuses a job is archived with, each with its own "archived:status:<code>" and
// "archived:by_created:<code>".
inline constexpr std::array<JobStatus, 4> kFinishedStatuses{JobStatus::Complete, JobStatus::Failed, JobStatus::Dead,
                                                            JobStatus::Cancelled};

// Whether "archived:by_created:<code>" (jobs.h) holds every archived job of its status: a store
// written before that index holds archived jobs it lacks until its backfill has finished, and
// until then a listing of a finished status reads the status set instead. Once seen complete, the
// store remembers it (`redis::Store::archive_indexed`) and asks the server no more.
Result<bool> archived_by_created_complete(redis::Connection& conn, const redis::Store& b);

// One step of that backfill: enters the archived jobs of the status sets from where the last step
// stopped ("archived:by_created:cursor"), an SSCAN page at a time (each page's entries in one script
// that enters only the members still in their set, so a job deleted meanwhile gets no entry), until
// `budget` members were read or the sets end; then marks the index complete. Every job archived
// since carries its own entry, so a job the walk misses is indexed. A document that does not decode
// gets no entry. Answers with one EXISTS once the index is complete. The open runs a small step, the
// maintenance pass a larger one each time.
Status advance_archived_by_created(redis::Connection& conn, const redis::Store& b, size_t budget);
// The budgets of the open's step (so a new or small store is indexed at once) and of the
// maintenance pass's.
inline constexpr size_t kOpenBackfillBudget = 500;
inline constexpr size_t kMaintenanceBackfillBudget = 10000;

}  // namespace korvel::storage::redis_backend
