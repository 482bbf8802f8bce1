// The step through which every finished job leaves the live tables of an SQLite database.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Inside the caller's open transaction: stores `job` (its final record) in `archived_jobs`, then
// deletes its `jobs`, `job_steps` and `execution_claims` rows, stopping at the first failure. An
// archived row with the same id is replaced whole by this record, so the newer state survives.
// A failure leaves the caller's transaction to be rolled back.
Status archive_job(sql::Connection& conn, const Job& job);
// The same for a job read without its payload and result (a summary row): the archived row takes
// them from the live row, copied by the database, so they never travel to the client and back.
Status archive_job_keeping_bytes(sql::Connection& conn, const Job& job);

// Ends the pending dependents of `ended`, a job that has just ended without completing
// (Cancelled), inside the caller's open transaction on `conn`, with `now_ms` as their completion
// time; returns the dependents it ended, as archived. Operations that end a job this way take one
// so that its dependents neither wait forever nor run after the edge is gone; an empty function
// ends nothing.
using EndDependents = std::function<Result<std::vector<Job>>(sql::Connection& conn, const Job& ended,
                                                            int64_t now_ms)>;

}  // namespace korvel::sql_common
