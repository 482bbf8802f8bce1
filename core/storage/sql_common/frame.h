// What every storage operation of the SQL backends shares: one pooled connection per operation,
// running rendered statements and reading their rows, and write transactions.
//
// Conventions of the operations in core/storage/sql_common/, written once for SQLite and
// PostgreSQL (the dialect of every statement is the connection's own):
// - An operation checks out exactly one connection (`pool.checkout()`, CoreError::pool after the
//   pool's wait) and gives it back when it ends; it never holds two. One that builds on another
//   operation runs that one first, with its own checkout.
// - An operation that reads before it writes, or writes several statements that stand or fall
//   together, runs them in `in_transaction(conn, sql::TxnKind::Write, body)`: on SQLite "BEGIN
//   IMMEDIATE" takes the write lock at once (a competing writer waits out the busy timeout, then
//   fails with "database is locked"). A body that fails, or returns a domain error to undo its
//   work, is rolled back and its error reported.
// - Every failure of the SQL layer is the library layer's CoreError, with the database's message.
// - Time is read once per operation (clock::now_ms) before its statements.
// - The query helpers take a statement as the `Result` its family function returned, so a failed
//   build passes through as the operation's error; no read is left open across a COMMIT.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/builder/template.h"
#include "core/sql/connection.h"
#include "core/sql/statements/job_row.h"
#include "core/sql/statements/row_read.h"

namespace korvel::sql_common {

using sql::in_transaction;
using sql::query_all;
using sql::query_count;
using sql::query_one;
using sql::query_texts;

// Runs a statement to its end; the number of rows it changed.
inline Result<int64_t> execute(sql::Connection& conn, const Result<sql::Statement>& stmt) {
  return conn.execute(stmt);
}

// Runs the statements of a batch in order, stopping at the first failure.
inline Status execute_all(sql::Connection& conn, const Result<std::vector<sql::Statement>>& stmts) {
  if (!stmts.ok()) return stmts.error();
  for (const sql::Statement& stmt : *stmts) KORVEL_TRY(conn.execute(stmt));
  return {};
}

// A chunk of an id list, as the list value its statement binds.
inline std::vector<std::string> to_vector(std::span<const std::string> ids) { return {ids.begin(), ids.end()}; }

// The job rows of a select read by `read`. A row of a job that cannot be read (its status is none
// the engine knows) is passed over and logged with its id, the first column (note_unreadable_job).
Result<std::vector<Job>> query_readable_jobs(sql::Connection& conn, const Result<sql::Statement>& stmt,
                                             const std::function<Result<Job>(const sql::Row&)>& read);
// The rows of a `jobs` select read with its select list, as query_readable_jobs.
Result<std::vector<Job>> query_jobs(sql::Connection& conn, const Result<sql::Statement>& stmt, sql::JobRowList list);
// The rows of a `jobs` select already run (in a pipeline), read as query_jobs reads them.
Result<std::vector<Job>> read_jobs(const sql::PgResult& rows, sql::JobRowList list);
// The first row of a `jobs` select, or nothing.
Result<std::optional<Job>> query_job(sql::Connection& conn, const Result<sql::Statement>& stmt,
                                     sql::JobRowList list);
// The first row of an `archived_jobs` select with the full list, or nothing.
Result<std::optional<Job>> query_archived_job(sql::Connection& conn, const Result<sql::Statement>& stmt);

// Makes the rest of the caller's write transaction the only writer of live job `id`. SQLite: does
// nothing, its write transaction already keeps every other writer out. PostgreSQL: locks the job's
// row (FOR UPDATE), waiting for a concurrent writer of the job to commit first; reads after it then
// see that writer's outcome (a job it ended is gone), so two enders never end one job twice.
Status lock_job_row(sql::Connection& conn, const std::string& id);

// Refreshes the planner statistics of `jobs` when its size has moved far from the size they were
// taken at (see `sql::refresh_planner_statistics`): after a large enqueue and when a worker starts,
// the moments a claim's plan is next chosen. A failure is logged, not returned: the next large
// enqueue or worker start looks again, and on SQLite so does the pool's checkpointer, soon.
void refresh_statistics(sql::Connection& conn);

// A fresh execution-claim epoch: 64 random bits of the calling thread's generator shifted right by
// one, so 0 to 2^63 - 1.
int64_t new_epoch();

}  // namespace korvel::sql_common
