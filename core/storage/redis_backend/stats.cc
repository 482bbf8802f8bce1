/*
 * Counts jobs by status in two ways. Without a namespace the statistics come from set sizes and
 * intersections on the server, six per result, queued in a fixed order and read back by position.
 * With a namespace they come from a walk over the job documents, tallied one by one, which costs
 * time in proportion to the whole store and not to the namespace. The narrower counts at the end
 * intersect two live index sets, and load documents only where a task is counted within a
 * namespace.
 */
#include "core/storage/redis_backend/stats.h"

#include <functional>
#include <unordered_set>
#include <vector>

#include "core/records/listing_order.h"
#include "core/redis/command.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/listings.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Reply;

namespace {

// The order here and in kArchived is part of the result: callers queue the live commands first,
// then the archived ones, and six_counts assigns the replies by position. Reordering either list
// without its `fields` array would put counts under the wrong status.
constexpr JobStatus kLive[] = {JobStatus::Pending, JobStatus::Running};
constexpr JobStatus kArchived[] = {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead, JobStatus::Cancelled};

std::string archived_status_key(const redis::Store& b, JobStatus s) {
  return key(b, {"archived", "status", std::to_string(job_status_code(s))});
}

Result<int64_t> integer(Connection& conn, const Command& command) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(command));
  return r.view().integer();
}

// The number of ids in both sets.
Command intersection_command(const std::string& set_key, const std::string& status_set) {
  // The 2 is the number of keys that follow, which SINTERCARD requires before them.
  return Command("SINTERCARD").arg(2).arg(set_key).arg(status_set);
}

Result<int64_t> intersection(Connection& conn, const std::string& set_key, const std::string& status_set) {
  return integer(conn, intersection_command(set_key, status_set));
}

// The six counts in the order of QueueStats, read by one transaction so that a job moving from
// the live sets to the archive meanwhile is counted exactly once.
Result<QueueStats> six_counts(Connection& conn, const std::vector<redis::Command>& commands) {
  redis::Pipeline tx(true);
  for (const redis::Command& c : commands) tx.add(c);
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, tx.run(conn));
  // Checked before the loop below indexes the replies, so a short answer becomes an error and not
  // a read past the end.
  if (replies.replies.size() != 6) {
    return CoreError::redis(RedisError{"a count transaction answered the wrong number of replies"});
  }
  QueueStats out;
  int64_t* fields[] = {&out.pending, &out.running, &out.completed, &out.failed, &out.dead, &out.cancelled};
  for (size_t i = 0; i < 6; ++i) {
    KORVEL_ASSIGN_OR_RETURN(*fields[i], replies.replies[i].integer());
  }
  return out;
}

Result<QueueStats> count_queue_by_status(Connection& conn, const redis::Store& b, const std::string& queue) {
  const std::string live = key(b, {"jobs", "by_queue", queue});
  const std::string archived = key(b, {"archived", "by_queue", queue});
  std::vector<Command> commands;
  for (JobStatus s : kLive) commands.push_back(intersection_command(live, status_key(b, s)));
  for (JobStatus s : kArchived) commands.push_back(intersection_command(archived, archived_status_key(b, s)));
  return six_counts(conn, commands);
}

// Hands `tally` every live and archived job of the namespace once, a batch of documents at a time:
// a job archived while the walk runs counts where it was read first. Only the ids of the
// namespace's live jobs are kept meanwhile.
Status tally_namespace_jobs(Connection& conn, const redis::Store& b, const std::string& ns,
                            const std::function<void(const Job&)>& tally) {
  std::unordered_set<std::string> live;
  return visit_all_jobs(conn, b, [&](Job job, bool archived) -> Status {
    // A job stored without a namespace never equals `ns`, so it is left out. This test comes
    // before the insert, which is what keeps other namespaces' ids out of `live`.
    if (job.ns != ns) return {};
    if (!archived) {
      // Remembers the id so that the same job, met again as archived later in the walk, is
      // skipped. A job read as running and then completed therefore counts once, as running.
      live.insert(job.id);
    } else if (live.contains(job.id)) {
      return {};
    }
    tally(job);
    return {};
  });
}

// The queue names of the keys matching "<family>:by_queue:*".
Status collect_queue_names(Connection& conn, const redis::Store& b, std::string_view family,
                           std::vector<std::string>& names) {
  // The empty last part leaves a prefix to which only the queue name is missing. Redis removes a
  // set when its last member goes, so a key found here stands for a queue that had at least one
  // job when it was scanned.
  const std::string prefix = key(b, {family, "by_queue", ""});
  uint64_t cursor = 0;
  do {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("SCAN").arg(cursor).arg("MATCH").arg(prefix + "*").arg("COUNT")
                                                    .arg(100)));
    KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
    cursor = page.first;
    for (const std::string& k : page.second) {
      // MATCH reads the prefix as a glob pattern, so a returned key need not begin with it
      // literally; without this test substr could cut a wrong name or throw on a shorter key.
      if (k.starts_with(prefix)) names.push_back(k.substr(prefix.size()));
    }
  } while (cursor != 0);
  return {};
}

}  // namespace

Result<QueueStats> stats(const redis::Store& b, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<QueueStats> {
    QueueStats out;
    if (ns) {
      KORVEL_TRY(tally_namespace_jobs(conn, b, *ns, [&](const Job& j) { ++out.of(j.status); }));
      return out;
    }
    std::vector<Command> commands;
    for (JobStatus s : kLive) commands.push_back(Command("SCARD").arg(status_key(b, s)));
    for (JobStatus s : kArchived) commands.push_back(Command("SCARD").arg(archived_status_key(b, s)));
    return six_counts(conn, commands);
  });
}

Result<QueueStats> stats_by_queue(const redis::Store& b, const std::string& queue, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<QueueStats> {
    if (!ns) return count_queue_by_status(conn, b, queue);
    QueueStats out;
    KORVEL_TRY(tally_namespace_jobs(conn, b, *ns, [&](const Job& j) {
      if (j.queue == queue) ++out.of(j.status);
    }));
    return out;
  });
}

Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const redis::Store& b,
                                                                     const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<std::unordered_map<std::string, QueueStats>> {
    std::unordered_map<std::string, QueueStats> out;
    if (ns) {
      // A queue enters the map with its first job of the namespace, so queues without one are
      // absent and do not appear with zeros.
      KORVEL_TRY(tally_namespace_jobs(conn, b, *ns, [&](const Job& j) { ++out[j.queue].of(j.status); }));
      return out;
    }
    std::vector<std::string> names;
    KORVEL_TRY(collect_queue_names(conn, b, "jobs", names));
    KORVEL_TRY(collect_queue_names(conn, b, "archived", names));
    // A queue with both live and archived jobs is found by both scans, and SCAN itself may return
    // a key twice; a repeated name would cost another transaction for the same entry. Each queue
    // has its own transaction, so counts of different queues may be from different moments.
    for (const std::string& queue : records::sorted_unique_texts(std::move(names))) {
      KORVEL_ASSIGN_OR_RETURN(out[queue], count_queue_by_status(conn, b, queue));
    }
    return out;
  });
}

Result<int64_t> count_pending_in_namespace(const redis::Store& b, const std::optional<std::string>& ns,
                                           JobStatus status) {
  // Counts whichever status is passed, not only pending. Unlike in the statistics above, an absent
  // `ns` does not mean the whole store here: it selects the set of jobs without a namespace.
  return with_connection(b, [&](Connection& conn) { return intersection(conn, jobs_by_ns_key(b, ns), status_key(b, status)); });
}

Result<int64_t> count_pending_by_queue(const redis::Store& b, const std::string& queue) {
  return with_connection(b, [&](Connection& conn) {
    return intersection(conn, key(b, {"jobs", "by_queue", queue}), status_key(b, JobStatus::Pending));
  });
}

Result<int64_t> count_running_by_task(const redis::Store& b, const std::string& task_name,
                                      const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<int64_t> {
    const std::string task = key(b, {"jobs", "by_task", task_name});
    const std::string running = status_key(b, JobStatus::Running);
    if (!ns) return intersection(conn, task, running);
    // The namespace is tested on the documents, so the ids themselves are needed and not just
    // their number. The status is not tested again: a job that stops running after the SINTER
    // still counts if its document loads. With five ids, one document gone and three of the others
    // in the namespace, the result is 3.
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("SINTER").arg(task).arg(running)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs, load_jobs(conn, b, ids));
    return static_cast<int64_t>(std::count_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.ns == ns; }));
  });
}

}  // namespace korvel::storage::redis_backend
