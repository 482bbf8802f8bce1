// Reading a selected `jobs` row back into a `Job`, by column position, for rows of either backend.
#pragma once

#include "core/records/job.h"
#include "core/sql/statements/row_read.h"

namespace korvel::sql {

// Which select list the row was read with (jobs_columns.h).
enum class JobRowList : uint8_t {
  Summary,  // 24 columns; the job gets an empty payload and no result
  Full,     // 26 columns, the `Job` fields in order
  // 3 columns: id, expires_at, has_deps, all a claim needs of a candidate; every other field of
  // the job keeps its default
  Candidate,
};

// A status code outside 0 to 5 reads as Pending and any nonzero cancel_requested as true, so a
// row never fails on those. Fails with a storage error when the row has fewer columns than the
// list, a required column is NULL, or a value cannot be decoded.
Result<Job> job_from_row(const SqliteRow& row, JobRowList list);
Result<Job> job_from_row(const Row& row, JobRowList list);
Result<Job> job_from_row(const PgRow& row, JobRowList list);

}  // namespace korvel::sql
