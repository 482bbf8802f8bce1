// Job lookup and listings on Redis. Redis has no query over document fields: a listing reads the
// ids of one index a page at a time, the documents of those ids in batches, and filters, sorts and
// pages in memory, keeping only the best `limit + offset` jobs (`limit` for a keyset page) as it
// reads. Ids and documents are read 500 at a time, so no command holds the server for long.
//
// Candidates: with status Pending or Running "jobs:status:<code>" (live documents, read by SSCAN,
// or by a walk of "jobs:all" while the set holds a quarter of the live jobs or more); with a
// terminal status "archived:by_created:<code>" (archived documents), or, while a store written
// before that index is still being entered in it (archive.h), the members of "archived:status:<code>"
// met in a few pages of "archived:all", else that whole set read by SSCAN, listed in the index's
// order; without one every id of "archived:all" and of "jobs:all". "jobs:all" and
// "archived:by_created:<code>" hold their jobs newest first, so a listing that walks one reads it
// only as far as its page reaches, and decodes the documents it passes, so a document that does
// not decode takes no place. The archive is ordered by settle time
// and an archived job's score is never below its created_at, so it is read from its latest settled
// job down only as far as a job can still make the page; where every candidate's document is read,
// one whose time can no longer make the page is not decoded. A listed id whose document is gone is
// skipped. Listed jobs are lean: empty payload, no result.
//
// Failures: `CoreError::Redis` for a failing command, or the pool's error; a document that does not
// decode is logged and passed over. Every call checks out its own connection; the reads form no
// snapshot: a job that moves between the live keys and the archive while a listing runs can be
// missing from it or appear in it twice.
#pragma once

#include <cstdint>
#include <functional>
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

// The lean live (archived) documents of `ids` that have one, in the order of the ids, read in
// batches; unreadable ones are passed over.
Result<std::vector<Job>> load_jobs(redis::Connection& conn, const redis::Store& b, const std::vector<std::string>& ids);
Result<std::vector<Job>> load_archived_jobs(redis::Connection& conn, const redis::Store& b,
                                            const std::vector<std::string>& ids);

// Hands every lean live document ("jobs:all" order, `archived` false), then every lean archived one
// ("archived:all" order, `archived` true) to `visit`, a batch of documents at a time, so the caller
// holds only what it keeps. A job archived between the two walks is handed over twice. An error
// `visit` returns stops the walk and is returned.
using StoredJobVisitor = std::function<Status(Job job, bool archived)>;
Status visit_all_jobs(redis::Connection& conn, const redis::Store& b, const StoredJobVisitor& visit);

// Whether a job passes the listing filters: status, queue, task, metadata and error containing the
// text (bytewise, '%' and '_' plain characters; an absent field never matches), created range
// (both bounds inclusive), namespace.
bool job_passes(const Job& job, const sql::JobListFilter& filter);

// An offset page, created_at descending; among equal times candidate order: live before archived,
// "jobs:all" order (id ascending) among live jobs, "archived:all" order among archived ones; with
// a status, id ascending for a finished status and a walked live one, scan order for a scanned
// live status set. A negative offset counts as 0, a limit below 1 gives an empty page.
Result<std::vector<Job>> list_jobs(const redis::Store& b, const sql::JobListFilter& filter, int64_t limit,
                                   int64_t offset);
// A keyset page after `cursor` (created_at, id), created_at descending then id descending.
Result<std::vector<Job>> list_jobs_after(const redis::Store& b, const sql::JobListFilter& filter, int64_t limit,
                                         const std::optional<records::KeysetCursor>& cursor);

}  // namespace korvel::storage::redis_backend
