// Jobs that wait on dependencies, on SQLite and PostgreSQL. A live job's has_deps flag is set while
// it waits: some job it depends on is live, or archived in a status other than Complete (a
// dependency found in neither table counts as met). The claims read only jobs without the flag,
// through indexes that hold it after the status, so jobs that wait cost a claim nothing however
// many of them wait ahead (claims.h).
//
// The flag is set as a job with dependencies is stored and cleared by what makes its last
// dependency met: an enqueue whose dependencies are already Complete, a completion, and the removal
// of an archived dependency. A dependency that ends without completing ends its dependents instead
// (the cascade of cancel.h), so their flag is never cleared.
//
// Two dependencies of one job that end in two transactions at once would each read the other as
// still live and leave the job waiting: on PostgreSQL every release first locks the jobs it may
// release (in id order), so the second waits for the first and reads its outcome. An enqueue
// needs no lock of its own: its dependency check has already read every live job the new job
// depends on FOR SHARE (enqueue.h), so none of them changes status before the enqueue commits. A
// completion that ended one before the check is read by the release that follows it; one that
// ends it after waits for the enqueue and then finds the new job among its dependents. SQLite
// runs one write transaction at a time.
#pragma once

#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/sql/builder/template.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Inside the caller's write transaction, after the jobs `ids` were stored with their dependency
// rows (and their has_deps flag set) and their stored dependencies checked (locked on PostgreSQL):
// those whose dependencies are all met already stop waiting.
Status release_enqueued(sql::Connection& conn, const std::vector<std::string>& ids);

// The statements of `release_enqueued`, appended to `writes`, for a transaction that sends its
// writes together after the jobs' rows.
Status add_release_enqueued(sql::Dialect d, const std::vector<std::string>& ids, std::vector<sql::Statement>& writes);

// Inside the caller's write transaction, after the jobs `parents` completed: their waiting
// dependents whose other dependencies are met too stop waiting.
Status release_dependents(sql::Connection& conn, const std::vector<std::string>& parents);

// The statements of `release_dependents`, appended to `writes`, for a transaction that sends its
// writes together (PostgreSQL: the locks, then the release; each reads what committed before it).
Status add_release_dependents(sql::Dialect d, const std::vector<std::string>& parents,
                              std::vector<sql::Statement>& writes);

// Inside the caller's write transaction, before the rows of `parents` and their dependency rows
// are removed: the ids of their waiting dependents (locked on PostgreSQL), for `release_jobs` once
// the rows are gone.
Result<std::vector<std::string>> waiting_dependents(sql::Connection& conn, const std::vector<std::string>& parents);

// Inside the caller's write transaction: the jobs `ids` that wait (already locked by the caller on
// PostgreSQL) stop waiting when their dependencies are all met.
Status release_jobs(sql::Connection& conn, const std::vector<std::string>& ids);

}  // namespace korvel::sql_common
