// Job reads by id: one job from the live table or the archive, and the two directions of the
// dependency edges.
//
// Visibility: with a namespace given, a job counts only when its namespace is present and
// byte-equal to it (otherwise it reads as absent, never as an error); without one, every job is
// visible. The live table always wins: an id found in `jobs` is not looked up in the archive, even
// when the live row is not visible.
//
// Failures: CoreError::pool (no connection), CoreError::storage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// The job from `jobs`, else from `archived_jobs` (then has_deps is false and debounce_key absent).
Result<std::optional<Job>> get_job(const sql::SqlPool& pool, const std::string& id, const std::optional<std::string>& ns);

// The ids of the jobs that depend on `id`, one per edge, in the order the rows come back. With a
// namespace in which the job is not visible (get_job first, with its own checkout): empty.
Result<std::vector<std::string>> get_dependents(const sql::SqlPool& pool, const std::string& id,
                                                const std::optional<std::string>& ns);

// The ids `id` depends on, one per edge (a dependency listed twice at enqueue comes twice).
Result<std::vector<std::string>> get_dependencies(const sql::SqlPool& pool, const std::string& id,
                                                  const std::optional<std::string>& ns);

// Whether some dependency edge has one of `ids` as its `depends_on_job_id`: one connection, the ids
// looked up chunk by chunk (450 a chunk, in list order), stopping at the first hit.
Result<bool> any_dependent(const sql::SqlPool& pool, const std::vector<std::string>& ids);

}  // namespace korvel::sql_common
