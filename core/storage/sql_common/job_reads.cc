/*
 * Looks jobs up by id and follows dependency edges in either direction. A job is sought in the
 * live table first and in the archive only on a miss, and the namespace check is applied to the
 * row found. Both edge lookups share one template that uses this job read as a gate before its own
 * query, so gate and edges come from separate checkouts, not one snapshot.
 */
#include "core/storage/sql_common/job_reads.h"

#include "core/sql/builder/chunk.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// Without the first test, an absent namespace would match only jobs that have none themselves.
bool visible(const Job& job, const std::optional<std::string>& ns) { return !ns || job.ns == ns; }

// The edges of one direction, after the visibility check when a namespace is given.
template <class MakeStatement>
Result<std::vector<std::string>> edges(const sql::SqlPool& pool, const std::string& id,
                                       const std::optional<std::string>& ns, MakeStatement make) {
  // Without a namespace nothing checks the job itself, so edges are returned even for an id found
  // in neither table.
  if (ns) {
    // get_job has given its connection back by the time it returns. Holding one across the
    // checkout below would make a pool of one connection wait on itself.
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(pool, id, ns));
    if (!job) return std::vector<std::string>();
  }
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_texts(*conn, make());
}

}  // namespace

Result<std::optional<Job>> get_job(const sql::SqlPool& pool, const std::string& id,
                                   const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job,
                          query_job(*conn, sql::select_jobs_rows_by_id(conn.dialect(), id), sql::JobRowList::Full));
  if (!job) {
    // Live first, archive second: a job archived between the two selects is still found, while the
    // reverse order could miss it in both tables.
    KORVEL_ASSIGN_OR_RETURN(job, query_archived_job(*conn, sql::select_archived_jobs_by_id(conn.dialect(), id)));
  }
  if (job && !visible(*job, ns)) return std::optional<Job>();
  return job;
}

Result<std::vector<std::string>> get_dependents(const sql::SqlPool& pool, const std::string& id,
                                                const std::optional<std::string>& ns) {
  return edges(pool, id, ns, [&] { return sql::select_job_dependencies_job_id_by_depends_on_job_id(pool.dialect(), id); });
}

Result<std::vector<std::string>> get_dependencies(const sql::SqlPool& pool, const std::string& id,
                                                  const std::optional<std::string>& ns) {
  return edges(pool, id, ns, [&] { return sql::select_job_dependencies_depends_on_job_id_by_job_id(pool.dialect(), id); });
}

Result<bool> any_dependent(const sql::SqlPool& pool, const std::vector<std::string>& ids) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Chunks bound the list each statement binds: 1000 ids are looked up as 450, 450 and 100.
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(
        std::optional<bool> hit,
        query_one<bool>(*conn,
                        sql::select_job_dependencies_id_by_depends_on_job_id_any(
                            conn.dialect(), std::vector<std::string>(chunk.begin(), chunk.end())),
                        [](const sql::Row&) -> Result<bool> { return true; }));
    // The reader answers true for any row, so `hit` is either true or absent and testing its
    // presence is enough.
    if (hit) return true;
  }
  return false;
}

}  // namespace korvel::sql_common
