#include "core/storage/redis_backend/archive.h"

#include <unordered_set>

#include "core/clock/saturating.h"
#include "core/redis/command.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/listings.h"
#include "core/storage/redis_backend/zset_page.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Reply;

namespace {

constexpr int64_t kPage = 500;

Result<std::vector<std::string>> members(Connection& conn, const Command& command) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(command));
  return r.view().text_list();
}

// Every member of `index` with a score strictly below `bound`, in pages of 500.
Result<std::vector<std::string>> members_below(Connection& conn, const std::string& index, int64_t bound) {
  std::vector<std::string> out;
  for (int64_t offset = 0;; offset += kPage) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> page,
                            members(conn, Command("ZRANGEBYSCORE").arg(index).arg("-inf").arg("(" + std::to_string(bound))
                                              .arg("LIMIT").arg(offset).arg(kPage)));
    const bool last = static_cast<int64_t>(page.size()) < kPage;
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (last) return out;
  }
}

}  // namespace

Result<uint64_t> archive_old_jobs(const redis::Store& b, int64_t cutoff) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    uint64_t archived = 0;
    for (JobStatus s : {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled}) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, members(conn, Command("SMEMBERS").arg(status_key(b, s))));
      for (const std::string& id : ids) {
        KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_job(conn, b, id)));
        if (!job || !job->completed_at || *job->completed_at >= cutoff) continue;
        KORVEL_ASSIGN_OR_RETURN(const bool moved, write_job_state(conn, b, *job, job->status));
        archived += moved ? 1 : 0;
      }
    }
    return archived;
  });
}

Result<std::vector<Job>> list_archived(const redis::Store& b, int64_t limit, int64_t offset,
                                       const std::optional<std::string>& ns) {
  const int64_t skip = std::max<int64_t>(offset, 0);
  if (limit < 1) return std::vector<Job>{};
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<Job>> {
    const std::string index = key(b, {"archived", "all"});
    if (!ns) {
      std::vector<Job> out;
      KORVEL_TRY(visit_ranks_newest_first(conn, index, skip, limit, [&](const std::vector<std::string>& ids) -> Status {
        KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs, load_archived_jobs(conn, b, ids));
        out.insert(out.end(), std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
        return {};
      }));
      return out;
    }
    std::vector<Job> out;
    int64_t kept = 0;
    const auto read = [&](const std::string& id) -> Result<ZsetVisit> {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_archived_job(conn, b, id)));
      if (!job) return ZsetVisit{};
      ZsetVisit visited{records::KeysetCursor{job->completed_at.value_or(job->created_at), id}};
      if (job->ns != ns) return visited;
      visited.kept = true;
      if (kept++ < skip) return visited;
      make_lean(*job);
      out.push_back(std::move(*job));
      return visited;
    };
    KORVEL_TRY(walk_zset_after(conn, index, std::nullopt, saturating_add(skip, limit), read));
    return out;
  });
}

Result<std::vector<Job>> list_archived_after(const redis::Store& b, int64_t limit,
                                             const std::optional<records::KeysetCursor>& cursor,
                                             const std::optional<std::string>& ns) {
  std::vector<Job> out;
  if (limit < 1) return out;
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<Job>> {
    const auto read = [&](const std::string& id) -> Result<ZsetVisit> {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_archived_job(conn, b, id)));
      if (!job) return ZsetVisit{};
      ZsetVisit visited{records::KeysetCursor{job->completed_at.value_or(job->created_at), id}};
      if (ns && job->ns != ns) return visited;
      make_lean(*job);
      out.push_back(std::move(*job));
      visited.kept = true;
      return visited;
    };
    KORVEL_TRY(walk_zset_after(conn, key(b, {"archived", "all"}), cursor, limit, read));
    return std::move(out);
  });
}

Result<uint64_t> purge_completed(const redis::Store& b, int64_t cutoff) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    const std::string set = key(b, {"archived", "status", std::to_string(job_status_code(JobStatus::Complete))});
    uint64_t deleted = 0;
    uint64_t cursor = 0;
    do {
      KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("SSCAN").arg(set).arg(cursor).arg("COUNT").arg(kPage)));
      KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
      cursor = page.first;
      for (const std::string& id : page.second) {
        KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_archived_job(conn, b, id)));
        if (!job || !job->completed_at || *job->completed_at >= cutoff) continue;
        KORVEL_TRY(delete_archived_job(conn, b, *job, true));
        ++deleted;
      }
    } while (cursor != 0);
    return deleted;
  });
}

Result<uint64_t> count_archived_older_than(const redis::Store& b, std::optional<int64_t> cutoff, int64_t now) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> expired, members_below(conn, key(b, {"archived", "expiry"}), now));
    const std::unordered_set<std::string> due(expired.begin(), expired.end());
    uint64_t count = due.size();
    if (!cutoff) return count;
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> old, members_below(conn, key(b, {"archived", "all"}), *cutoff));
    for (const std::string& id : old) {
      if (due.contains(id)) continue;
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_archived_job(conn, b, id)));
      if (!job) continue;
      int64_t expires = 0;
      if (!job->result_ttl_ms ||
          (job->completed_at && !__builtin_add_overflow(*job->completed_at, *job->result_ttl_ms, &expires) &&
           expires < now)) {
        ++count;
      }
    }
    return count;
  });
}

}  // namespace korvel::storage::redis_backend
