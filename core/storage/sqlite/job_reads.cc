/*
 * Looks jobs up by id, live rows first and archived ones after, and lists the ids on either side
 * of a job's dependency edges. When a namespace is given, the edge reads go through get_job first,
 * so its visibility rule decides for them too. That lookup ends, and returns its connection,
 * before the edge query checks out its own.
 */
#include "core/storage/sqlite/job_reads.h"

#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kD = sql::Dialect::Sqlite;

bool visible(const Job& job, const std::optional<std::string>& ns) { return !ns || job.ns == ns; }

// The edges of one direction, after the visibility check when a namespace is given.
template <class MakeStatement>
Result<std::vector<std::string>> edges(sql::SqlitePool& pool, const std::string& id,
                                       const std::optional<std::string>& ns, MakeStatement make) {
  if (ns) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(pool, id, ns));
    // An unknown id and a job of another namespace both give an empty list, not an error. Without
    // a namespace the job is not looked up at all.
    if (!job) return std::vector<std::string>();
  }
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return query_texts(*conn, make());
}

}  // namespace

Result<std::optional<Job>> get_job(sql::SqlitePool& pool, const std::string& id,
                                   const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job,
                          query_job(*conn, sql::select_jobs_rows_by_id(kD, id), sql::JobRowList::Full));
  // With the live table read first, a job archived between the two reads is still found by the
  // second.
  if (!job) {
    KORVEL_ASSIGN_OR_RETURN(job, query_archived_job(*conn, sql::select_archived_jobs_by_id(kD, id)));
  }
  if (job && !visible(*job, ns)) return std::optional<Job>();
  return job;
}

Result<std::vector<std::string>> get_dependents(sql::SqlitePool& pool, const std::string& id,
                                                const std::optional<std::string>& ns) {
  return edges(pool, id, ns, [&] { return sql::select_job_dependencies_job_id_by_depends_on_job_id(kD, id); });
}

Result<std::vector<std::string>> get_dependencies(sql::SqlitePool& pool, const std::string& id,
                                                  const std::optional<std::string>& ns) {
  return edges(pool, id, ns, [&] { return sql::select_job_dependencies_depends_on_job_id_by_job_id(kD, id); });
}

}  // namespace korvel::sqlite
