// Paging through a queue's jobs on SQLite: the job listings, which show live jobs (`jobs`, pending
// and running) and finished ones (`archived_jobs`) as one list, and the archive listings.
//
// Every listing returns summary jobs: payload empty, result absent; an archived job also has
// has_deps false and no debounce_key. A status filter decides the table: Pending and Running are
// read from `jobs` only, Complete, Failed, Dead and Cancelled from `archived_jobs` only (mapping a
// caller's status word such as "completed" to a `JobStatus` is the caller's business). Without a
// status both tables are read, inside one read transaction, so a job that moves from `jobs` into
// `archived_jobs` while the listing runs is seen exactly once.
//
// Orders: offset pages are ordered by created_at descending (archive: completed_at descending)
// with no tie-break; on a merged offset page a live job comes before an archived one with the same
// created_at. Keyset pages are ordered by created_at (archive: completed_at) descending, then id
// descending (bytewise), and start strictly after the cursor, so rows inserted meanwhile with a
// later time never shift a later page.
//
// Each call checks out one connection; failures are CoreError::Pool (checkout) or
// CoreError::Storage. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/cursor.h"
#include "core/records/job.h"
#include "core/sql/connection.h"
#include "core/sql/statements/jobs_filters.h"

namespace korvel::sql_common {

// The filters of the job listings (`sql::JobListFilter`): status, queue, task_name, metadata_like
// and error_like (each put between two '%' unchanged, so '%' and '_' keep their LIKE meaning and
// ASCII letters match without regard to case; a NULL column never matches), created_after and
// created_before (both inclusive), and the namespace (when given, only that namespace; otherwise
// every namespace).
using JobListFilter = sql::JobListFilter;

// An offset page. With a status: that table's rows, LIMIT `limit` OFFSET `offset` as given. Without
// one: the first offset + limit rows (saturating) of each table, merged by created_at descending
// (stable: live before archived on equal times), then the slice from max(offset, 0) of at most
// `limit` entries; a limit below 1 gives an empty list.
Result<std::vector<Job>> list_jobs(const sql::SqlPool& pool, const JobListFilter& filter, int64_t limit,
                                   int64_t offset);

// A keyset page after `cursor` (created_at, id), at most `limit` entries; a limit below 1 gives an
// empty list without a checkout. With a status one table is read; without one, at most `limit` rows
// of each table are merged by created_at descending, id descending and cut to `limit`. The caller
// forms the next cursor from the last entry of a full page.
Result<std::vector<Job>> list_jobs_after(const sql::SqlPool& pool, const JobListFilter& filter, int64_t limit,
                                         const std::optional<records::KeysetCursor>& cursor);

// Archived jobs by completed_at descending (a NULL completed_at last), LIMIT and OFFSET as given;
// the namespace, when given, filters.
Result<std::vector<Job>> list_archived(const sql::SqlPool& pool, int64_t limit, int64_t offset,
                                       const std::optional<std::string>& ns);

// Archived jobs after `cursor` (completed_at, id) by completed_at descending, id descending, at most
// `limit`; a limit below 1 gives an empty list without a checkout. Once a cursor is given, a job
// with a NULL completed_at never comes back.
Result<std::vector<Job>> list_archived_after(const sql::SqlPool& pool, int64_t limit,
                                             const std::optional<records::KeysetCursor>& cursor,
                                             const std::optional<std::string>& ns);

}  // namespace korvel::sql_common
