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

// A store written before "archived:by_created:<code>" (jobs.h) holds archived jobs that index lacks:
// once, they are entered from the archive's status sets, a page at a time (each page's entries in
// one script that enters only the members still in their set, so a job deleted meanwhile gets no
// entry), and the index is marked complete. Every job archived since carries its own entry, so a
// job the scan misses is indexed. A document that does not decode gets no entry. Answers at once
// on a store marked complete; run when a store is opened.
Status complete_archived_by_created(redis::Connection& conn, const redis::Store& b);

}  // namespace korvel::storage::redis_backend
