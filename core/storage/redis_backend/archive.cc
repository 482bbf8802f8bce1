/*
 * Moves finished jobs into the Redis archive, then lists, counts and purges them there. Job
 * documents are found through one set per status and through sorted sets for completion order and
 * expiry. A further index by creation time is filled by a resumable walk, and
 * archived_by_created_complete tells whether that walk has finished. The operations that take only
 * the store borrow one connection for their whole run, while the two index functions work on the
 * caller's. Large sets are read in pages, so changes by other clients can fall between two reads.
 */
#include "core/storage/redis_backend/archive.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/clock/saturating.h"
#include "core/redis/command.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/documents.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/listings.h"
#include "core/storage/redis_backend/set_scan.h"
#include "core/storage/redis_backend/zset_page.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Reply;

namespace {

// Number of index entries that count_archived_older_than reads at a time.
constexpr int64_t kPage = 500;

// The ids of `ids` whose score in `index` is below `bound`, read with one ZMSCORE.
Result<std::unordered_set<std::string>> scored_below(Connection& conn, const std::string& index,
                                                     const ScoredMembers& ids, int64_t bound) {
  std::vector<std::string> members;
  members.reserve(ids.size());
  for (const ScoredMember& id : ids) members.push_back(id.first);
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<int64_t>> scores, member_scores(conn, index, members));
  std::unordered_set<std::string> out;
  for (size_t i = 0; i < members.size(); ++i) {
    // scores runs parallel to members, and an id missing from the index has no score. With bound
    // 100, scores 99, 100 and none keep only the first id.
    if (scores[i] && *scores[i] < bound) out.insert(std::move(members[i]));
  }
  return out;
}

// Enters each (score, id) of ARGV in the sorted set KEYS[2] while the id is a member of the set KEYS[1].
const redis::Script& enter_members_script() {
  // A script runs atomically in Redis, so no job can leave the set between the membership test and
  // the ZADD. Without the test, a job purged after its document was read would leave an index
  // entry with no job behind it.
  static const redis::Script script(R"lua(
for i = 1, #ARGV, 2 do
  if redis.call('SISMEMBER', KEYS[1], ARGV[i + 1]) == 1 then redis.call('ZADD', KEYS[2], ARGV[i], ARGV[i + 1]) end
end
return 0
)lua");
  return script;
}

}  // namespace

namespace {

Result<bool> marked_complete(Connection& conn, const redis::Store& b) {
  KORVEL_ASSIGN_OR_RETURN(Reply marked, conn.query(Command("EXISTS").arg(archived_by_created_complete_key(b))));
  KORVEL_ASSIGN_OR_RETURN(const int64_t complete, marked.view().integer());
  return complete == 1;
}

}  // namespace

Result<bool> archived_by_created_complete(Connection& conn, const redis::Store& b) {
  // The flag only goes from false to true here, so once it is set the question costs no round
  // trip. Relaxed order is enough because the flag publishes no other data.
  if (b.archive_indexed->load(std::memory_order_relaxed)) return true;
  KORVEL_ASSIGN_OR_RETURN(const bool complete, marked_complete(conn, b));
  if (complete) b.archive_indexed->store(true, std::memory_order_relaxed);
  return complete;
}

// Fills the by-created index a bounded piece at a time: it resumes at the stored cursor, reads
// pages until the budget is used, then saves its place or marks the index complete. It does not
// set the in-memory flag; the next archived_by_created_complete does.
Status advance_archived_by_created(Connection& conn, const redis::Store& b, size_t budget) {
  KORVEL_ASSIGN_OR_RETURN(const bool complete, marked_complete(conn, b));
  if (complete) return {};
  // Where the walk stands: "<status code>:<SSCAN cursor>" of the set it reads next.
  const std::string cursor_key = key(b, {"archived", "by_created", "cursor"});
  KORVEL_ASSIGN_OR_RETURN(Reply stored, conn.query(Command("GET").arg(cursor_key)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> at, stored.view().optional_bytes());
  size_t status = 0;
  uint64_t cursor = 0;
  if (at) {
    const size_t colon = at->find(':');
    const auto code = job_status_from_code(std::strtoll(at->c_str(), nullptr, 10));
    // Statuses before the found one count as done, so the order of kFinishedStatuses must not
    // change while a walk is stored. An unusable value leaves status and cursor at 0 and the walk
    // starts over, which only repeats work.
    const auto* found = std::find(kFinishedStatuses.begin(), kFinishedStatuses.end(), code.value_or(JobStatus::Pending));
    if (colon != std::string::npos && found != kFinishedStatuses.end()) {
      status = static_cast<size_t>(found - kFinishedStatuses.begin());
      cursor = std::strtoull(at->c_str() + colon + 1, nullptr, 10);
    }
  }
  size_t read = 0;
  while (status < kFinishedStatuses.size()) {
    // The budget is checked between pages, so a call can go past it: with budget 100 and pages of
    // 60 ids, it reads 120 and then saves its place. A budget of 0 makes no progress.
    if (read >= budget) {
      const std::string resume = fmt::format("{}:{}", job_status_code(kFinishedStatuses[status]), cursor);
      KORVEL_TRY(conn.query(Command("SET").arg(cursor_key).arg(resume)));
      return {};
    }
    const std::string code = std::to_string(job_status_code(kFinishedStatuses[status]));
    const std::string set = key(b, {"archived", "status", code});
    const std::string index = archived_by_created_key(b, kFinishedStatuses[status]);
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(set_scan_page(set, cursor)));
    KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
    cursor = page.first;
    read += page.second.size();
    std::vector<std::string> entries;
    KORVEL_TRY(read_documents(conn, b, "archived", "job", page.second, [&](const std::string& id, Result<std::optional<std::string>> doc_read) -> Status {
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, pass_over_unreadable_record("job", id, std::move(doc_read)));
      if (!doc) return {};
      Result<Job> job = decode_job_document(id, *doc);
      // One undecodable job is noted and passed over, so it cannot keep the index from ever
      // completing. Any other error ends the call with the stored cursor unmoved; the next call
      // reads those pages again, and repeating a ZADD with the same score changes nothing.
      if (!job.ok()) {
        if (!sql_common::is_unreadable_job_error(job.error())) return std::move(job).error();
        sql_common::note_unreadable_job(id, job.error());
        return {};
      }
      // The score is the negated creation time, so ascending order is newest first: 2000 becomes
      // -2000 and sorts before -1000. The subtraction saturates because the smallest int64_t has
      // no positive counterpart. Score and id must alternate in the order the script reads them.
      entries.push_back(std::to_string(saturating_sub(0, job->created_at)));
      entries.push_back(id);
      return {};
    }));
    if (!entries.empty()) KORVEL_TRY(redis::invoke_script(conn, enter_members_script(), {set, index}, entries));
    // SSCAN returns cursor 0 at the end of a set, and 0 is also the start of the next one, so
    // nothing needs resetting. An empty page with a nonzero cursor is not the end.
    if (cursor == 0) ++status;
  }
  // The marker is written before the cursor is deleted. If the second command fails, the leftover
  // cursor does no harm, since the next call returns at the marker; the other order could start
  // the whole walk again.
  KORVEL_TRY(conn.query(Command("SET").arg(archived_by_created_complete_key(b)).arg("1")));
  KORVEL_TRY(conn.query(Command("DEL").arg(cursor_key)));
  return {};
}

Result<uint64_t> archive_old_jobs(const redis::Store& b, int64_t cutoff) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    uint64_t archived = 0;
    for (JobStatus s : {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled}) {
      // Page by page: a member the scan hands over twice was moved the first time, and the move
      // checks the stored status, so it is neither moved nor counted again.
      KORVEL_TRY(visit_set_pages(conn, status_key(b, s), [&](std::vector<std::string>& ids) -> Status {
        for (const std::string& id : ids) {
          KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_job(conn, b, id)));
          // The bound is strict: a job completed exactly at the cutoff stays live.
          if (!job || !job->completed_at || *job->completed_at >= cutoff) continue;
          KORVEL_ASSIGN_OR_RETURN(const bool moved, write_job_state(conn, b, *job, job->status));
          archived += moved ? 1 : 0;
        }
        return {};
      }));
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
    // Without a namespace, ranks in the index match positions in the listing, so the offset can be
    // skipped by rank without loading those jobs.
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
      // The index mixes namespaces, so the offset has to count matching jobs one by one. With
      // offset 2 and limit 3 the walk aims for 5 matches: the first two are counted but not
      // returned, the next three are.
      if (kept++ < skip) return visited;
      make_lean(*job);
      out.push_back(std::move(*job));
      return visited;
    };
    // Saturating, so a huge offset plus the limit cannot wrap to a negative target.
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
      // A job of another namespace returns its position but is not marked kept, so it does not use
      // up the limit.
      if (ns && job->ns != ns) return visited;
      make_lean(*job);
      out.push_back(std::move(*job));
      visited.kept = true;
      return visited;
    };
    KORVEL_TRY(walk_zset_after(conn, key(b, {"archived", "all"}), cursor, limit, read));
    // out belongs to the enclosing function and is captured by reference, so without the move it
    // would be copied into the Result.
    return std::move(out);
  });
}

Result<uint64_t> purge_completed(const redis::Store& b, int64_t cutoff) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    const std::string set = key(b, {"archived", "status", std::to_string(job_status_code(JobStatus::Complete))});
    uint64_t deleted = 0;
    KORVEL_TRY(visit_set_pages(conn, set, [&](std::vector<std::string>& ids) -> Status {
      for (const std::string& id : ids) {
        KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_archived_job(conn, b, id)));
        // Jobs without a completion time are kept, as are those completed exactly at the cutoff.
        if (!job || !job->completed_at || *job->completed_at >= cutoff) continue;
        KORVEL_TRY(delete_archived_job(conn, b, *job, true));
        ++deleted;
      }
      return {};
    }));
    return deleted;
  });
}

Result<uint64_t> count_archived_older_than(const redis::Store& b, std::optional<int64_t> cutoff, int64_t now) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    const std::string expiry = key(b, {"archived", "expiry"});
    // The "(" makes the upper bound exclusive, so a job expiring exactly at now is not yet due.
    KORVEL_ASSIGN_OR_RETURN(Reply due_reply, conn.query(Command("ZCOUNT").arg(expiry).arg("-inf").arg("(" + std::to_string(now))));
    KORVEL_ASSIGN_OR_RETURN(int64_t due, due_reply.view().integer());
    uint64_t count = static_cast<uint64_t>(std::max<int64_t>(due, 0));
    // Nothing lies below the smallest int64_t, and leaving here also keeps the cutoff - 1 further
    // down from overflowing.
    if (!cutoff || *cutoff == std::numeric_limits<int64_t>::min()) return count;
    // The jobs archived before the cutoff, oldest first a page at a time; those already counted
    // as due are passed over.
    const std::string all = key(b, {"archived", "all"});
    std::optional<ScoredMember> last;
    for (;;) {
      // The page's upper bound is inclusive, so cutoff - 1 gives "before the cutoff". last carries
      // the final entry of the previous page, and the loop ends at the first empty page.
      KORVEL_ASSIGN_OR_RETURN(ScoredMembers page, zset_page_up_to(conn, all, last, *cutoff - 1, static_cast<size_t>(kPage)));
      if (page.empty()) return count;
      KORVEL_ASSIGN_OR_RETURN(const std::unordered_set<std::string> counted, scored_below(conn, expiry, page, now));
      for (const ScoredMember& entry : page) {
        const std::string& id = entry.first;
        if (counted.contains(id)) continue;
        KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_archived_job(conn, b, id)));
        if (!job) continue;
        int64_t expires = 0;
        // A job with its own TTL is judged by that and not by the window. Completed at 1000 with a
        // TTL of 500, it expires at 1500, so at now 1400 it is not counted even with cutoff 1200.
        // A sum that overflows counts as not expired.
        if (!job->result_ttl_ms ||
            (job->completed_at && !__builtin_add_overflow(*job->completed_at, *job->result_ttl_ms, &expires) &&
             expires < now)) {
          ++count;
        }
      }
      last = page.back();
    }
    return count;
  });
}

}  // namespace korvel::storage::redis_backend
