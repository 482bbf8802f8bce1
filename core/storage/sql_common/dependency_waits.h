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

// Inside the caller's write transaction, after the jobs `parents` completed (and, on PostgreSQL,
// were locked before their rows changed): their waiting dependents whose other dependencies are met
// too stop waiting. PostgreSQL reads (and locks) the waiting dependents first and writes nothing
// when there are none; SQLite first asks whether any dependency row names a parent, a read of the
// dependency rows' index that spares the release when none does, the common case.
Status release_dependents(sql::Connection& conn, const std::vector<std::string>& parents);

// Inside the caller's write transaction, before the rows of `parents` and their dependency rows
// are removed or after the rows of `parents` were locked: the ids of their waiting dependents
// (locked on PostgreSQL, in id order), for `release_jobs`.
//
// A completion needs no other read to see every dependent it must release: on PostgreSQL an
// enqueue's dependency check holds its parents FOR SHARE until it commits, so once the completion
// holds them FOR UPDATE no dependent of theirs is still to commit, and a read run after that lock
// (in a statement of its own: a statement sees only what committed before it began, even when it
// waited for a lock meanwhile) sees every one of them.
Result<std::vector<std::string>> waiting_dependents(sql::Connection& conn, const std::vector<std::string>& parents);

// The statements of `waiting_dependents`, appended to `reads`, for a transaction that sends them
// together (each row of each lists a waiting dependent's id).
Status add_waiting_dependents_reads(sql::Dialect d, const std::vector<std::string>& parents,
                                    std::vector<sql::Statement>& reads);

// Inside the caller's write transaction: the jobs `ids` that wait (already locked by the caller on
// PostgreSQL) stop waiting when their dependencies are all met.
Status release_jobs(sql::Connection& conn, const std::vector<std::string>& ids);

// The statements of `release_jobs`, appended to `writes` (none for no ids).
Status add_release_jobs(sql::Dialect d, const std::vector<std::string>& ids, std::vector<sql::Statement>& writes);

}  // namespace korvel::sql_common
