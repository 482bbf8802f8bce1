#include "core/storage/redis_backend/listings.h"

#include <algorithm>
#include <unordered_set>

#include "core/records/listing_order.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Reply;

namespace {

using Loader = Result<std::optional<Job>> (*)(Connection&, const redis::Store&, std::string_view);

Result<std::vector<Job>> load_lean(Connection& conn, const redis::Store& b, const std::vector<std::string>& ids,
                                   Loader load) {
  std::vector<Job> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load(conn, b, id)));
    if (!job) continue;
    make_lean(*job);
    out.push_back(std::move(*job));
  }
  return out;
}

Result<std::vector<std::string>> members(Connection& conn, const Command& command) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(command));
  return r.view().text_list();
}

bool contains(const std::optional<std::string>& field, const std::optional<std::string>& wanted) {
  return !wanted || (field && field->find(*wanted) != std::string::npos);
}

Result<std::vector<Job>> filtered_candidates(const redis::Store& b, const sql::JobListFilter& filter) {
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<Job>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs, load_candidate_jobs(conn, b, filter.status));
    std::erase_if(jobs, [&](const Job& j) { return !job_passes(j, filter); });
    return jobs;
  });
}

}  // namespace

void make_lean(Job& job) {
  job.payload.clear();
  job.result.reset();
}

Result<std::vector<Job>> load_jobs(Connection& conn, const redis::Store& b, const std::vector<std::string>& ids) {
  return load_lean(conn, b, ids, &load_job);
}

Result<std::vector<Job>> load_archived_jobs(Connection& conn, const redis::Store& b,
                                            const std::vector<std::string>& ids) {
  return load_lean(conn, b, ids, &load_archived_job);
}

Result<std::vector<Job>> load_candidate_jobs(Connection& conn, const redis::Store& b, std::optional<JobStatus> status) {
  if (status == JobStatus::Pending || status == JobStatus::Running) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, members(conn, Command("SMEMBERS").arg(status_key(b, *status))));
    return load_jobs(conn, b, ids);
  }
  if (status) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            members(conn, Command("SMEMBERS").arg(key(b, {"archived", "status",
                                                                          std::to_string(job_status_code(*status))}))));
    return load_archived_jobs(conn, b, ids);
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> live_ids,
                          members(conn, Command("ZRANGE").arg(key(b, {"jobs", "all"})).arg(0).arg(-1)));
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs, load_jobs(conn, b, live_ids));
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> archived_ids,
                          members(conn, Command("ZRANGE").arg(key(b, {"archived", "all"})).arg(0).arg(-1)));
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> archived, load_archived_jobs(conn, b, archived_ids));
  // A job archived between the two reads is in both lists: it is listed once, as first read.
  std::unordered_set<std::string> live;
  for (const Job& j : jobs) live.insert(j.id);
  for (Job& j : archived) {
    if (!live.contains(j.id)) jobs.push_back(std::move(j));
  }
  return jobs;
}

bool job_passes(const Job& j, const sql::JobListFilter& f) {
  if (f.status && j.status != *f.status) return false;
  if (f.queue && j.queue != *f.queue) return false;
  if (f.task_name && j.task_name != *f.task_name) return false;
  if (!contains(j.metadata, f.metadata_like) || !contains(j.error, f.error_like)) return false;
  if (f.created_after && j.created_at < *f.created_after) return false;
  if (f.created_before && j.created_at > *f.created_before) return false;
  return visible_in(j.ns, f.ns);
}

Result<std::vector<Job>> list_jobs(const redis::Store& b, const sql::JobListFilter& filter, int64_t limit,
                                   int64_t offset) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs, filtered_candidates(b, filter));
  records::sort_jobs_created_desc_step(jobs);
  const auto n = static_cast<int64_t>(jobs.size());
  const int64_t start = std::clamp<int64_t>(offset, 0, n);
  const int64_t end = limit < 1 ? start : start + std::min(limit, n - start);
  return std::vector<Job>(std::make_move_iterator(jobs.begin() + start), std::make_move_iterator(jobs.begin() + end));
}

Result<std::vector<Job>> list_jobs_after(const redis::Store& b, const sql::JobListFilter& filter, int64_t limit,
                                         const std::optional<records::KeysetCursor>& cursor) {
  if (limit < 1) return std::vector<Job>{};
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs, filtered_candidates(b, filter));
  records::sort_jobs_created_desc_id_desc_step(jobs);
  std::vector<Job> page;
  for (Job& j : jobs) {
    if (static_cast<int64_t>(page.size()) >= limit) break;
    if (cursor && !(j.created_at < cursor->value || (j.created_at == cursor->value && j.id < cursor->id))) continue;
    page.push_back(std::move(j));
  }
  return page;
}

}  // namespace korvel::storage::redis_backend
