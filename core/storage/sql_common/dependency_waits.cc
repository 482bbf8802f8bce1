#include "core/storage/sql_common/dependency_waits.h"

#include <span>
#include <utility>

#include "core/sql/builder/chunk.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {

namespace {

// The releases of the jobs `ids` themselves, appended to `writes`.
Status add_release_listed(sql::Dialect d, const std::vector<std::string>& ids, std::vector<sql::Statement>& writes) {
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(sql::Statement release, sql::update_jobs_release_waiting(d, to_vector(chunk)));
    writes.push_back(std::move(release));
  }
  return {};
}

Status run_all(sql::Connection& conn, const std::vector<sql::Statement>& writes) {
  for (const sql::Statement& stmt : writes) KORVEL_TRY(conn.execute(stmt));
  return {};
}

}  // namespace

Status release_enqueued(sql::Connection& conn, const std::vector<std::string>& ids) { return release_jobs(conn, ids); }

Status add_release_enqueued(sql::Dialect d, const std::vector<std::string>& ids, std::vector<sql::Statement>& writes) {
  return add_release_listed(d, ids, writes);
}

Status add_release_dependents(sql::Dialect d, const std::vector<std::string>& parents,
                              std::vector<sql::Statement>& writes) {
  for (std::span<const std::string> chunk : sql::chunks(parents, sql::kIdChunk)) {
    if (d == sql::Dialect::Postgres) {
      KORVEL_ASSIGN_OR_RETURN(sql::Statement lock, sql::select_jobs_waiting_on(d, to_vector(chunk)));
      writes.push_back(std::move(lock));
    }
    KORVEL_ASSIGN_OR_RETURN(sql::Statement release, sql::update_jobs_release_waiting_on(d, to_vector(chunk)));
    writes.push_back(std::move(release));
  }
  return {};
}

Status release_dependents(sql::Connection& conn, const std::vector<std::string>& parents) {
  std::vector<sql::Statement> writes;
  KORVEL_TRY(add_release_dependents(conn.dialect(), parents, writes));
  return run_all(conn, writes);
}

Result<std::vector<std::string>> waiting_dependents(sql::Connection& conn, const std::vector<std::string>& parents) {
  std::vector<std::string> out;
  for (std::span<const std::string> chunk : sql::chunks(parents, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            query_texts(conn, sql::select_jobs_waiting_on(conn.dialect(), to_vector(chunk))));
    for (std::string& id : ids) out.push_back(std::move(id));
  }
  return out;
}

Status release_jobs(sql::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<sql::Statement> writes;
  KORVEL_TRY(add_release_listed(conn.dialect(), ids, writes));
  return run_all(conn, writes);
}

}  // namespace korvel::sql_common
