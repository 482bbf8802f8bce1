/*
 * Releases jobs from waiting once their dependencies are met, by building SQL statements over
 * lists of ids and running them on the caller's connection. Each id list is cut into chunks of at
 * most sql::kIdChunk, with one statement per chunk. The functions that take a dialect only append
 * statements for the caller to send, while those that take a connection run them at once. No
 * transaction is opened here, so the reads, their locks and the updates hold together only inside
 * the caller's.
 */
#include "core/storage/sql_common/dependency_waits.h"

#include <optional>
#include <span>
#include <utility>

#include "core/sql/builder/chunk.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {

namespace {

// Stops at the first failure with the earlier statements already executed, so the caller has to
// roll back its transaction on an error.
Status run_all(sql::Connection& conn, const std::vector<sql::Statement>& writes) {
  for (const sql::Statement& stmt : writes) KORVEL_TRY(conn.execute(stmt));
  return {};
}

// SQLite: whether a dependency row names one of `parents`, read through the rows' index on the
// job depended on.
Result<bool> named_as_dependency(sql::Connection& conn, std::span<const std::string> parents) {
  // The mapper ignores the columns, because the presence of a row is the whole answer.
  KORVEL_ASSIGN_OR_RETURN(
      std::optional<bool> hit,
      query_one<bool>(conn,
                      sql::select_job_dependencies_id_by_depends_on_job_id_any(conn.dialect(), to_vector(parents)),
                      [](const sql::Row&) -> Result<bool> { return true; }));
  return hit.has_value();
}

}  // namespace

Status release_enqueued(sql::Connection& conn, const std::vector<std::string>& ids) { return release_jobs(conn, ids); }

Status add_release_enqueued(sql::Dialect d, const std::vector<std::string>& ids, std::vector<sql::Statement>& writes) {
  return add_release_jobs(d, ids, writes);
}

Status release_dependents(sql::Connection& conn, const std::vector<std::string>& parents) {
  if (conn.dialect() == sql::Dialect::Postgres) {
    // The ids from every chunk of parents are gathered before the first update runs.
    KORVEL_ASSIGN_OR_RETURN(const std::vector<std::string> waiting, waiting_dependents(conn, parents));
    return release_jobs(conn, waiting);
  }
  for (std::span<const std::string> chunk : sql::chunks(parents, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(const bool named, named_as_dependency(conn, chunk));
    // Skips this chunk only, as a later one may still name a parent.
    if (!named) continue;
    KORVEL_TRY(execute(conn, sql::update_jobs_release_waiting_on(conn.dialect(), to_vector(chunk))));
  }
  return {};
}

Status add_waiting_dependents_reads(sql::Dialect d, const std::vector<std::string>& parents,
                                    std::vector<sql::Statement>& reads) {
  for (std::span<const std::string> chunk : sql::chunks(parents, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(sql::Statement read, sql::select_jobs_waiting_on(d, to_vector(chunk)));
    reads.push_back(std::move(read));
  }
  return {};
}

Result<std::vector<std::string>> waiting_dependents(sql::Connection& conn, const std::vector<std::string>& parents) {
  std::vector<sql::Statement> reads;
  KORVEL_TRY(add_waiting_dependents_reads(conn.dialect(), parents, reads));
  std::vector<std::string> out;
  // Lists are joined without removing duplicates, so a job waiting on parents in two chunks can
  // appear twice.
  for (const sql::Statement& read : reads) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, query_texts(conn, read));
    for (std::string& id : ids) out.push_back(std::move(id));
  }
  return out;
}

Status add_release_jobs(sql::Dialect d, const std::vector<std::string>& ids, std::vector<sql::Statement>& writes) {
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(sql::Statement release, sql::update_jobs_release_waiting(d, to_vector(chunk)));
    writes.push_back(std::move(release));
  }
  return {};
}

// Every statement is built before the first one runs, so a build error writes nothing.
Status release_jobs(sql::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<sql::Statement> writes;
  KORVEL_TRY(add_release_jobs(conn.dialect(), ids, writes));
  return run_all(conn, writes);
}

}  // namespace korvel::sql_common
