// Reading a selected `jobs` row back into a `Job`, by column position, for rows of either backend.
#pragma once

#include <fmt/format.h>

#include "core/records/job.h"
#include "core/records/unreadable.h"
#include "core/sql/statements/row_read.h"

namespace korvel::sql {

// The status of job `id` from column `c`: an unreadable job (records::unreadable_record_error, kind
// "job") when the column holds no integer or a code the engine does not know, so the job is never
// taken for Pending.
template <class Row>
Result<JobStatus> job_status_from_column(const Row& row, int c, std::string_view id) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> code, row.stored_integer(c));
  std::optional<JobStatus> status = code ? job_status_from_code(*code) : std::nullopt;
  if (status) return *status;
  if (!code) return records::unreadable_record_error("job", id, "the stored status is not an integer");
  return records::unreadable_record_error("job", id, fmt::format("the stored status {} is none the engine knows", *code));
}

// Which select list the row was read with (jobs_columns.h).
enum class JobRowList : uint8_t {
  Summary,  // 24 columns; the job gets an empty payload and no result
  Full,     // 26 columns, the `Job` fields in order
  // 3 columns: id, expires_at, has_deps, all a claim needs of a candidate; every other field of
  // the job keeps its default
  Candidate,
};

// Any nonzero cancel_requested reads as true. Fails with a storage error when the row has fewer
// columns than the list, a required column is NULL, or a value cannot be decoded, and as an
// unreadable job naming it when its status is none the engine knows (job_status_from_column).
Result<Job> job_from_row(const SqliteRow& row, JobRowList list);
Result<Job> job_from_row(const Row& row, JobRowList list);
Result<Job> job_from_row(const PgRow& row, JobRowList list);

}  // namespace korvel::sql
