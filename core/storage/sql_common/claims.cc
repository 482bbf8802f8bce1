#include "core/storage/sql_common/claims.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/log/log.h"
#include "core/sql/builder/chunk.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/sqlite.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/archive_job.h"
#include "core/storage/sql_common/cancel.h"
#include "core/storage/sql_common/claims_postgres.h"
#include "core/storage/sql_common/execution_claims.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {

constexpr const char* kLogTarget = "korvel_core::storage::sql_common::claims";
constexpr int64_t kMaxCandidates = 400;
constexpr int64_t kOneJobCandidates = 100;
constexpr int64_t kClaimKeyWindow = 32;

// What one queue's transaction committed.
struct QueuePass {
  std::vector<Job> claimed;
  std::vector<std::optional<int64_t>> epochs;  // with an owner: one per claimed job
  std::vector<Job> expired;
  std::vector<Job> dependents_ended;
};

// min(4 x remaining, 400), saturating.
int64_t candidate_limit(uint64_t remaining) {
  if (remaining >= static_cast<uint64_t>(kMaxCandidates) / 4) return kMaxCandidates;
  return static_cast<int64_t>(remaining * 4);
}

// Claims the chosen candidates with one compare-and-set on status Pending and returns what it
// changed in the order of `ids` (the claim order).
Result<std::vector<Job>> claim_ids(sql::Connection& conn, const std::vector<std::string>& ids, int64_t now_ms) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> changed,
                          query_jobs(conn,
                                     sql::update_jobs_set_status_started_at_by_ids_returning(
                                         conn.dialect(), JobStatus::Running, now_ms, ids, JobStatus::Pending),
                                     sql::JobRowList::Full));
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::sort(changed.begin(), changed.end(),
            [&](const Job& a, const Job& b) { return position.at(a.id) < position.at(b.id); });
  return changed;
}

// The head of a queue's oldest-first claim order: a priority band and the scheduled_at of its first
// due job.
struct Head {
  int32_t priority = 0;
  int64_t first_due = 0;
};

// SQLite: one queue's priority bands that hold a job due at `now` in the caller's namespace, highest
// first, each with its first due job's scheduled_at; `every_band` unless the queue holds more bands
// than were read (those listed are then its highest ones, and lower bands may hold due jobs too).
// Jobs not yet due are not read.
struct DueBands {
  std::vector<Head> due;
  bool every_band = true;
};

Result<DueBands> due_bands(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                           const std::optional<std::string>& ns) {
  DueBands out;
  int64_t bands = 0;
  KORVEL_ASSIGN_OR_RETURN(sql::Statement read, sql::select_jobs_due_bands(queue, JobStatus::Pending, now_ms, ns));
  KORVEL_TRY(conn.each_row_while(read, [&](const sql::Row& row) -> Result<bool> {
    ++bands;
    KORVEL_ASSIGN_OR_RETURN(int32_t priority, row.i32(0));
    KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> first_due, row.opt_i64(1));
    if (first_due) out.due.push_back(Head{priority, *first_due});
    return true;
  }));
  out.every_band = bands < sql::kDueBandsRead;
  return out;
}

// What the head walk found: the head's jobs it takes; `unknown` when the queue's highest band has no
// due job, so the head lies in a lower band (or nothing is due) and the walk read nothing.
struct HeadWalk {
  std::vector<std::string> ids;
  bool unknown = false;
};

// The first jobs of `tasks` in one queue's oldest-first claim order on SQLite, found without sorting the
// jobs that share the head's priority and due time (a whole enqueued batch): the claim index gives
// that pair band by band, and the jobs that have it come in id order from a walk of the primary key
// over the first jobs by id (where the oldest pending jobs are, as ids grow with time; the walk
// reads `kClaimKeyWindow` more than it takes). Up to `quota` (at most 400) of them are returned, in order, ending before
// the first one that is expired or waits on dependencies: the candidate read decides about that
// one and everything after what is returned. Jobs of tasks `tasks` leaves out are passed over: the
// head's jobs of the other tasks still come first in their claim order.
Result<HeadWalk> claim_head_by_id(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                  const std::optional<std::string>& ns, size_t quota, const TaskFilter& tasks,
                                  const std::optional<Head>& known) {
  const int32_t pending = job_status_code(JobStatus::Pending);
  const size_t take = std::min<size_t>(quota, kMaxCandidates);
  const int64_t window = kClaimKeyWindow + static_cast<int64_t>(take);
  HeadWalk found;
  std::vector<std::string>& out = found.ids;
  if (take == 0) return found;
  // Unless the head is known, the highest band's pair comes beside every row of the walk (columns
  // 9 and 10), its scheduled_at NULL when none of that band is due. The walk stops reading at the
  // first job of the head that cannot be claimed, or once `take` are found.
  KORVEL_ASSIGN_OR_RETURN(sql::Statement walk,
                          known ? sql::select_jobs_claim_keys_by_id(conn.dialect(), window)
                                : sql::select_jobs_claim_keys_by_id_with_head(queue, JobStatus::Pending, now_ms, ns,
                                                                              window));
  KORVEL_TRY(conn.each_row_while(walk, [&](const sql::Row& row) -> Result<bool> {
    std::optional<int32_t> head_priority = known ? std::optional<int32_t>(known->priority) : std::nullopt;
    std::optional<int64_t> head_scheduled_at = known ? std::optional<int64_t>(known->first_due) : std::nullopt;
    if (!known) {
      KORVEL_ASSIGN_OR_RETURN(head_priority, row.opt_i32(9));
      KORVEL_ASSIGN_OR_RETURN(head_scheduled_at, row.opt_i64(10));
    }
    if (!head_priority.has_value() || !head_scheduled_at.has_value()) {
      found.unknown = true;
      return false;
    }
    KORVEL_ASSIGN_OR_RETURN(std::string row_queue, row.text(1));
    KORVEL_ASSIGN_OR_RETURN(int32_t status, row.i32(2));
    KORVEL_ASSIGN_OR_RETURN(int32_t priority, row.i32(3));
    KORVEL_ASSIGN_OR_RETURN(int64_t scheduled_at, row.i64(4));
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> row_ns, row.opt_text(5));
    const bool in_head = row_queue == queue && status == pending && priority == *head_priority &&
                         scheduled_at == *head_scheduled_at && row_ns == ns;
    if (!in_head) return true;
    KORVEL_ASSIGN_OR_RETURN(std::string task, row.text(8));
    if (!tasks.admits(task)) return true;
    KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> expires_at, row.opt_i64(6));
    KORVEL_ASSIGN_OR_RETURN(bool has_deps, row.boolean(7));
    if (has_deps || (expires_at.has_value() && *expires_at < now_ms)) return false;
    KORVEL_ASSIGN_OR_RETURN(std::string id, row.text(0));
    out.push_back(std::move(id));
    return out.size() < take;
  }));
  return found;
}

// What the last read of one kind's candidates that passed over a backlog found beyond what its
// claim visited, for the claims after it. Such a read costs every pending job of the kind on SQLite
// (they lie behind a backlog of other tasks, so no bounded walk of the claim order reaches them, and
// the task index does not keep claim order), and every job of the backlog on PostgreSQL (its read
// walks the claim index past them): the claims that follow take the next
// candidates from here instead, until the memory is used up, half a second has passed, or a job of
// the kind that could come before one of them has been enqueued since (a job whose id is greater
// than every id the memory has seen: due, in the band, of the queue and namespace, of a task the
// filter admits, and ahead of the last job the memory holds in claim order; on a queue dispatched
// newest first, any such job). A job enqueued since that comes after all of them is left to the read
// after the memory: a steady stream of the kind's own jobs does not end it. A job that went back to
// pending meanwhile (given back, recovered) is seen at the next read, half a second later at most;
// a remembered job no longer pending is passed over by the claim's compare-and-set as one another
// claimer took.
struct CandidateMemory {
  std::vector<Job> jobs;     // not yet visited, in claim order
  std::string seen_through;  // every job of a greater id was enqueued since the read, or is checked
  std::chrono::steady_clock::time_point until;
  // The priority and scheduled_at of the last job read, when known: a job enqueued since (a greater
  // id) comes after it unless its priority is higher, or equal with an earlier scheduled_at.
  std::optional<std::pair<int32_t, int64_t>> last;
};

constexpr std::chrono::milliseconds kCandidateMemoryFor{500};
// The jobs enqueued since that one check reads at most; more forgets the memory.
constexpr int64_t kNewJobsChecked = 256;
constexpr size_t kCandidateMemories = 256;

// Guards candidate_memories_locked(): the memories of every SQL claim of this process.
std::mutex candidate_memory_mutex;
std::unordered_map<std::string, CandidateMemory>& candidate_memories_locked() {
  static std::unordered_map<std::string, CandidateMemory> memories;
  return memories;
}

// The memory of one database (an SQLite file; a PostgreSQL server, database and schema), queue,
// namespace, filter, band and order; empty (none kept) for an SQLite database without a file.
std::string candidate_memory_key(sql::Connection& conn, const std::string& queue, const std::optional<std::string>& ns,
                                 const TaskFilter& tasks, std::optional<int32_t> band, bool newest_first) {
  std::string key;
  if (conn.sqlite() != nullptr) {
    key = conn.sqlite()->database_path();
    if (key.empty()) return {};
  } else if (conn.postgres() != nullptr) {
    key = "postgres:" + conn.postgres()->database_identity();
  } else {
    return {};
  }
  key += fmt::format("\n{}\n{}\n{}\n{}\n{}", queue, ns ? "1" + *ns : "0", band ? std::to_string(*band) : "*",
                     newest_first ? "newest" : "oldest", tasks.mode == TaskFilter::Mode::Only ? "only" : "except");
  for (const std::string& name : tasks.names) key += "\n" + name;
  return key;
}

// The next candidates the memory under `key` holds, at most `limit`, after checking the jobs
// enqueued since it last looked; nothing (the memory forgotten) when it is gone, old, or such a
// job may come before what it holds (on a queue dispatched newest first, any job of the kind
// enqueued since, due or not). The candidates are read again first: those no longer pending in
// the band and due now (taken, ended, retried to a later time, moved by a debounce) leave the
// memory unread by the claim.
Result<std::optional<std::vector<Job>>> recall_candidates(sql::Connection& conn, const std::string& key,
                                                          const std::string& queue, int64_t now_ms,
                                                          const std::optional<std::string>& ns,
                                                          const TaskFilter& tasks, std::optional<int32_t> band,
                                                          bool newest_first, int64_t limit) {
  using Out = std::optional<std::vector<Job>>;
  std::string seen_through;
  std::optional<std::pair<int32_t, int64_t>> last;
  std::vector<std::string> next;
  {
    std::lock_guard lock(candidate_memory_mutex);
    auto& memories = candidate_memories_locked();
    const auto found = memories.find(key);
    if (found == memories.end()) return Out();
    if (std::chrono::steady_clock::now() >= found->second.until || found->second.jobs.empty()) {
      memories.erase(found);
      return Out();
    }
    seen_through = found->second.seen_through;
    last = found->second.last;
    const auto& jobs = found->second.jobs;
    for (size_t i = 0; i < jobs.size() && static_cast<int64_t>(i) < limit; ++i) next.push_back(jobs[i].id);
  }
  const int32_t pending = job_status_code(JobStatus::Pending);
  bool stale = false;
  int64_t read = 0;
  KORVEL_ASSIGN_OR_RETURN(sql::Statement since,
                          sql::select_jobs_claim_keys_after_id(conn.dialect(), seen_through, kNewJobsChecked));
  KORVEL_TRY(conn.each_row_while(since, [&](const sql::Row& row) -> Result<bool> {
    ++read;
    KORVEL_ASSIGN_OR_RETURN(seen_through, row.text(0));
    KORVEL_ASSIGN_OR_RETURN(std::string row_queue, row.text(1));
    KORVEL_ASSIGN_OR_RETURN(int32_t status, row.i32(2));
    KORVEL_ASSIGN_OR_RETURN(int32_t priority, row.i32(3));
    KORVEL_ASSIGN_OR_RETURN(int64_t scheduled_at, row.i64(4));
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> row_ns, row.opt_text(5));
    KORVEL_ASSIGN_OR_RETURN(std::string task, row.text(8));
    const bool ahead = newest_first || !last || priority > last->first ||
                       (priority == last->first && scheduled_at < last->second);
    stale = ahead && status == pending && row_queue == queue && row_ns == ns && (!band || priority == *band) &&
            (newest_first || scheduled_at <= now_ms) && tasks.admits(task);
    return !stale;
  }));
  std::unordered_map<std::string, bool> claimable;
  if (!stale && read < kNewJobsChecked && !next.empty()) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> now_pending,
                            query_jobs(conn, sql::select_jobs_summary_by_ids_status(conn.dialect(), next, JobStatus::Pending, ns),
                                       sql::JobRowList::Summary));
    for (const Job& j : now_pending) {
      claimable[j.id] = j.queue == queue && (!band || j.priority == *band) && j.scheduled_at <= now_ms;
    }
  }
  std::lock_guard lock(candidate_memory_mutex);
  auto& memories = candidate_memories_locked();
  const auto found = memories.find(key);
  if (found == memories.end()) return Out();
  if (stale || read >= kNewJobsChecked) {
    memories.erase(found);
    return Out();
  }
  found->second.seen_through = std::move(seen_through);
  std::vector<Job>& jobs = found->second.jobs;
  std::vector<Job> out;
  size_t kept = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const bool checked = i < next.size() && jobs[i].id == next[i];
    if (checked) {
      const auto it = claimable.find(jobs[i].id);
      if (it == claimable.end() || !it->second) continue;  // leaves the memory
      out.push_back(jobs[i]);
    }
    if (kept != i) jobs[kept] = std::move(jobs[i]);
    ++kept;
  }
  jobs.resize(kept);
  if (jobs.empty() || out.empty()) {
    memories.erase(found);  // none of the next ones can be taken now: read afresh
    return out.empty() ? Out() : Out(std::move(out));
  }
  return Out(std::move(out));
}

void remember_candidates(const std::string& key, std::vector<Job> jobs, std::string seen_through,
                         std::optional<std::pair<int32_t, int64_t>> last) {
  std::lock_guard lock(candidate_memory_mutex);
  auto& memories = candidate_memories_locked();
  if (jobs.empty()) {
    memories.erase(key);
    return;
  }
  if (memories.size() >= kCandidateMemories && !memories.contains(key)) memories.clear();
  memories[key] = CandidateMemory{std::move(jobs), std::move(seen_through),
                                  std::chrono::steady_clock::now() + kCandidateMemoryFor, last};
}

// The claim visited the first `visited` candidates the memory under `key` gave it (claimed,
// ended, passed over, or taken by another claimer): they leave it.
void forget_candidates(const std::string& key, size_t visited) {
  std::lock_guard lock(candidate_memory_mutex);
  auto& memories = candidate_memories_locked();
  const auto found = memories.find(key);
  if (found == memories.end()) return;
  std::vector<Job>& jobs = found->second.jobs;
  jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(std::min(visited, jobs.size())));
  if (jobs.empty()) memories.erase(found);
}

Result<std::vector<Job>> read_candidates(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                         const std::optional<std::string>& ns, int64_t limit, bool newest_first,
                                         const TaskFilter& tasks, std::optional<int32_t> band);

// A filtered candidate read, with the memory under `memory_key` when it is not empty.
Result<std::vector<Job>> filtered_candidates(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                             const std::optional<std::string>& ns, int64_t limit, bool newest_first,
                                             const TaskFilter& tasks, std::optional<int32_t> band,
                                             const std::string& memory_key);

Result<std::vector<Job>> sorted_and_kept(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                         const std::optional<std::string>& ns, int64_t limit, bool newest_first,
                                         const TaskFilter& tasks, std::optional<int32_t> band,
                                         const std::string& memory_key);
Result<std::vector<Job>> pg_filtered_candidates(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                                const std::optional<std::string>& ns, int64_t limit,
                                                bool newest_first, const TaskFilter& tasks,
                                                std::optional<int32_t> band, const std::string& memory_key);

// The body of one queue's immediate transaction: walks the candidates in claim order until
// `quota` jobs are claimed. Candidates are chosen (expired ones ended, ones waiting on
// dependencies passed over) until the quota is met, then claimed together; a chosen job that
// another claimer changed meanwhile is made up from the candidates after it. In the oldest-first
// order on SQLite the head found by id is claimed first; the candidates make up the rest.
Result<QueuePass> claim_in_queue(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                 const std::optional<std::string>& ns, int64_t limit, size_t quota,
                                 bool newest_first, const std::optional<std::string>& owner,
                                 const TaskFilter& tasks) {
  QueuePass pass;
  // SQLite reads band by band, each through exactly its due jobs (a queue of more bands than
  // `kDueBandsRead` in one read, as PostgreSQL does); PostgreSQL in one read.
  std::vector<std::optional<int32_t>> bands = {std::nullopt};
  if (conn.dialect() == sql::Dialect::Sqlite) {
    std::optional<DueBands> due;
    if (!newest_first) {
      KORVEL_ASSIGN_OR_RETURN(HeadWalk head, claim_head_by_id(conn, queue, now_ms, ns, quota, tasks, std::nullopt));
      if (head.unknown) {
        KORVEL_ASSIGN_OR_RETURN(due, due_bands(conn, queue, now_ms, ns));
        if (due->due.empty() && due->every_band) return pass;  // nothing is due
        if (!due->due.empty()) {
          // The highest band with a due job among the highest bands: the head.
          KORVEL_ASSIGN_OR_RETURN(head, claim_head_by_id(conn, queue, now_ms, ns, quota, tasks, due->due.front()));
        }
      }
      if (!head.ids.empty()) {
        KORVEL_ASSIGN_OR_RETURN(pass.claimed, claim_ids(conn, head.ids, now_ms));
      }
    }
    if (pass.claimed.size() < quota) {
      if (!due) {
        KORVEL_ASSIGN_OR_RETURN(due, due_bands(conn, queue, now_ms, ns));
      }
      if (due->every_band) {
        bands.clear();
        for (const Head& band : due->due) bands.emplace_back(band.priority);
      }
    } else {
      bands.clear();
    }
  }
  std::vector<Job> candidates;
  // The candidates each band's memory gave: its key, where they begin and how many.
  struct Remembered {
    std::string key;
    size_t from = 0;
    size_t count = 0;
  };
  std::vector<Remembered> remembered;
  const bool filtered = tasks.filters();
  for (const std::optional<int32_t>& band : bands) {
    const int64_t wanted = limit - static_cast<int64_t>(candidates.size());
    if (pass.claimed.size() >= quota || wanted <= 0) break;
    std::vector<Job> read;
    if (filtered) {
      std::string key = candidate_memory_key(conn, queue, ns, tasks, band, newest_first);
      KORVEL_ASSIGN_OR_RETURN(read, filtered_candidates(conn, queue, now_ms, ns, wanted, newest_first, tasks, band, key));
      if (!key.empty()) remembered.push_back(Remembered{std::move(key), candidates.size(), read.size()});
    } else {
      KORVEL_ASSIGN_OR_RETURN(read, read_candidates(conn, queue, now_ms, ns, wanted, newest_first, tasks, band));
    }
    for (Job& j : read) candidates.push_back(std::move(j));
  }
  size_t next = 0;
  while (pass.claimed.size() < quota && next < candidates.size()) {
    std::vector<std::string> chosen;
    for (; next < candidates.size() && pass.claimed.size() + chosen.size() < quota; ++next) {
      const Job& candidate = candidates[next];
      if (candidate.expires_at.has_value() && *candidate.expires_at < now_ms) {
        KORVEL_ASSIGN_OR_RETURN(std::optional<Job> ended, expire_claimed_job(conn, candidate.id, now_ms));
        if (!ended) continue;  // another claimer moved it since the candidate read
        KORVEL_ASSIGN_OR_RETURN(std::vector<Job> dependents, end_dependents_in(conn, *ended, now_ms));
        for (Job& j : dependents) pass.dependents_ended.push_back(std::move(j));
        pass.expired.push_back(std::move(*ended));
        continue;
      }
      if (candidate.has_deps) {
        KORVEL_ASSIGN_OR_RETURN(bool ready, dependencies_satisfied(conn, candidate.id));
        if (!ready) continue;
      }
      chosen.push_back(candidate.id);
    }
    if (chosen.empty()) break;
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> claimed, claim_ids(conn, chosen, now_ms));
    for (Job& j : claimed) pass.claimed.push_back(std::move(j));
  }
  for (const Remembered& r : remembered) {
    forget_candidates(r.key, std::min(r.count, next > r.from ? next - r.from : 0));
  }
  if (owner.has_value()) {
    std::vector<std::string> ids;
    ids.reserve(pass.claimed.size());
    for (const Job& j : pass.claimed) ids.push_back(j.id);
    KORVEL_ASSIGN_OR_RETURN(pass.epochs, claim_executions_in(conn, ids, *owner, now_ms));
  }
  return pass;
}

Result<std::vector<Job>> read_candidates(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                         const std::optional<std::string>& ns, int64_t limit, bool newest_first,
                                         const TaskFilter& tasks, std::optional<int32_t> band) {
  return query_jobs(
      conn,
      sql::select_jobs_claim_candidates(conn.dialect(), queue, JobStatus::Pending, now_ms, ns, newest_first, limit,
                                        tasks, band),
      sql::JobRowList::Candidate);
}

// The candidates of the tasks `tasks` admits among the first `window` due jobs of the queue
// in claim order (oldest first), at most `limit`; nothing when the window was full and held fewer
// than `limit` of them, as the rest may lie beyond it.
Result<std::optional<std::vector<Job>>> candidates_in_window(sql::Connection& conn, const std::string& queue,
                                                             int64_t now_ms, const std::optional<std::string>& ns,
                                                             int64_t limit, int64_t window, const TaskFilter& tasks,
                                                             std::optional<int32_t> band) {
  KORVEL_ASSIGN_OR_RETURN(sql::Statement walk, sql::select_jobs_claim_window(conn.dialect(), queue, JobStatus::Pending,
                                                                             now_ms, ns, false, window, band));
  int64_t seen = 0;
  std::vector<Job> found;
  KORVEL_TRY(conn.each_row_while(walk, [&](const sql::Row& row) -> Result<bool> {
    ++seen;
    KORVEL_ASSIGN_OR_RETURN(std::string task, row.text(3));
    if (!tasks.admits(task)) return true;
    Job job;
    KORVEL_ASSIGN_OR_RETURN(job.id, row.text(0));
    KORVEL_ASSIGN_OR_RETURN(job.expires_at, row.opt_i64(1));
    KORVEL_ASSIGN_OR_RETURN(job.has_deps, row.boolean(2));
    found.push_back(std::move(job));
    return static_cast<int64_t>(found.size()) < limit;
  }));
  if (static_cast<int64_t>(found.size()) < limit && seen == window) return std::optional<std::vector<Job>>();
  return std::optional<std::vector<Job>>(std::move(found));
}

// The task names a filter admits: an "only" filter's own, else those of the jobs table that it
// does not leave out.
Result<std::vector<std::string>> admitted_task_names(sql::Connection& conn, const TaskFilter& tasks) {
  if (tasks.mode == TaskFilter::Mode::Only) return tasks.names;
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, query_texts(conn, sql::select_jobs_task_names(conn.dialect())));
  std::erase_if(names, [&](const std::string& name) { return !tasks.admits(name); });
  return names;
}

// The pending jobs of the named tasks, in any queue, counted up to `bound` (SQLite: the task
// index alone).
Result<int64_t> pending_up_to(sql::Connection& conn, std::vector<std::string> names, int64_t bound) {
  int64_t pending = 0;
  KORVEL_ASSIGN_OR_RETURN(sql::Statement marks, sql::select_jobs_marks_by_task_names_status(
                                                    conn.dialect(), std::move(names), JobStatus::Pending, bound));
  KORVEL_TRY(conn.each_row_while(marks, [&](const sql::Row&) -> Result<bool> {
    ++pending;
    return true;
  }));
  return pending;
}

// SQLite: whether a claim of `tasks` may find anything, asked before the write transaction, so a
// claim for a kind whose tasks have no pending job at all takes no write lock.
Result<bool> may_find_jobs(sql::Connection& conn, const TaskFilter& tasks) {
  if (conn.dialect() != sql::Dialect::Sqlite || !tasks.filters()) return true;
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, admitted_task_names(conn, tasks));
  if (names.empty()) return false;
  KORVEL_ASSIGN_OR_RETURN(int64_t pending, pending_up_to(conn, std::move(names), 1));
  return pending > 0;
}

// The jobs of two passes over one queue, the epochs beside them, in claim order.
QueuePass merged_in_claim_order(QueuePass first, QueuePass rest, bool newest_first) {
  std::vector<std::pair<Job, std::optional<int64_t>>> jobs;
  for (QueuePass* pass : {&first, &rest}) {
    for (size_t i = 0; i < pass->claimed.size(); ++i) {
      jobs.emplace_back(std::move(pass->claimed[i]), i < pass->epochs.size() ? pass->epochs[i] : std::nullopt);
    }
  }
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](const auto& a, const auto& b) { return before_in_claim_order(a.first, b.first, newest_first); });
  rest.claimed.clear();
  rest.epochs.clear();
  for (auto& [job, epoch] : jobs) {
    rest.claimed.push_back(std::move(job));
    rest.epochs.push_back(epoch);
  }
  return rest;
}

Result<QueuePass> run_queue(const sql::SqlPool& pool, const std::string& queue, int64_t now_ms,
                            const std::optional<std::string>& ns, int64_t limit, size_t quota, bool newest_first,
                            const std::optional<std::string>& owner, const TaskFilter& tasks) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  if (conn->dialect() == sql::Dialect::Postgres && quota == 1 && owner.has_value() && !tasks.filters()) {
    KORVEL_ASSIGN_OR_RETURN(HeadClaim head,
                            claim_head_in_one_statement(*conn, queue, now_ms, ns, newest_first, *owner));
    if (head.decided) {
      QueuePass pass;
      if (head.claimed) {
        pass.claimed.push_back(std::move(*head.claimed));
        pass.epochs.push_back(head.epoch);
      }
      return pass;
    }
  }
  QueuePass first;  // what the one-statement claim of several jobs took
  if (conn->dialect() == sql::Dialect::Postgres && quota > 1 && owner.has_value() && !tasks.filters()) {
    KORVEL_ASSIGN_OR_RETURN(SeveralClaim several,
                            claim_in_one_statement(*conn, queue, now_ms, ns, newest_first, *owner, quota));
    first.claimed = std::move(several.claimed);
    first.epochs = std::move(several.epochs);
    if (several.undecided == 0) return first;
    quota -= first.claimed.size();
  }
  KORVEL_ASSIGN_OR_RETURN(bool may_find, may_find_jobs(*conn, tasks));
  if (!may_find) return first;
  Result<QueuePass> rest = in_transaction(*conn, sql::TxnKind::JoiningWrite, [&]() {
    return claim_in_queue(*conn, queue, now_ms, ns, limit, quota, newest_first, owner, tasks);
  });
  if (first.claimed.empty()) return rest;
  if (!rest.ok()) {
    // The jobs the statement claimed are committed: they are handed on, the rest is tried next time.
    KORVEL_LOG_WARN(kLogTarget, "claim in queue '{}' failed after {} of its jobs were claimed: {}", queue,
                    first.claimed.size(), rest.error().to_string());
    return first;
  }
  return merged_in_claim_order(std::move(first), std::move(*rest), newest_first);
}

template <class Out>
void append(Out& out, QueuePass& pass) {
  for (Job& j : pass.expired) out.expired.push_back(std::move(j));
  for (Job& j : pass.dependents_ended) out.dependents_ended.push_back(std::move(j));
}

// A queue failed after earlier queues committed: their work stands and is handed back.
void log_later_queue_failure(const std::string& queue, const CoreError& e) {
  KORVEL_LOG_WARN(kLogTarget, "claim in queue '{}' failed after earlier queues committed: {}", queue,
                  e.to_string());
}

}  // namespace

Result<ClaimedJobs> claim_job(const sql::SqlPool& pool, const std::vector<std::string>& queues, int64_t now_ms,
                              const std::optional<std::string>& ns, uint64_t count,
                              const NewestFirstQueues& newest_first, const std::optional<std::string>& owner,
                              const TaskFilter& tasks) {
  ClaimedJobs out;
  if (count == 0) return out;
  for (const std::string& queue : queues) {
    if (out.claimed.size() >= count) break;
    const uint64_t remaining = count - out.claimed.size();
    const size_t quota = static_cast<size_t>(std::min<uint64_t>(remaining, SIZE_MAX));
    Result<QueuePass> pass = run_queue(pool, queue, now_ms, ns, candidate_limit(remaining), quota,
                                       newest_first.count(queue) != 0, owner, tasks);
    if (!pass.ok()) {
      const bool committed = !out.claimed.empty() || !out.expired.empty() || !out.dependents_ended.empty();
      if (!committed) return std::move(pass).error();
      log_later_queue_failure(queue, pass.error());
      return out;
    }
    for (Job& j : pass->claimed) out.claimed.push_back(std::move(j));
    for (std::optional<int64_t>& e : pass->epochs) out.epochs.push_back(e);
    append(out, *pass);
  }
  return out;
}

Result<ClaimedJob> claim_batch(const sql::SqlPool& pool, const std::vector<std::string>& queues, int64_t now_ms,
                               const std::optional<std::string>& ns, const NewestFirstQueues& newest_first,
                               const std::optional<std::string>& owner, const TaskFilter& tasks) {
  ClaimedJob out;
  for (const std::string& queue : queues) {
    Result<QueuePass> pass =
        run_queue(pool, queue, now_ms, ns, kOneJobCandidates, 1, newest_first.count(queue) != 0, owner, tasks);
    if (!pass.ok()) {
      if (out.expired.empty() && out.dependents_ended.empty()) return std::move(pass).error();
      log_later_queue_failure(queue, pass.error());
      return out;
    }
    append(out, *pass);
    if (!pass->claimed.empty()) {
      out.claimed = std::move(pass->claimed.front());
      if (!pass->epochs.empty()) out.epoch = pass->epochs.front();
      return out;
    }
  }
  return out;
}

// On SQLite a filtered read never walks the other tasks' jobs: it reads the admitted tasks' own
// through the task index, as a claim of only those tasks, sorting them alone. SQLite's planner
// cannot tell how many jobs a task has, so a count of them up to a bound decides: when they are
// more, the first due jobs in claim order are looked at first (a bounded walk), which settles the
// read when the admitted tasks' jobs come first. PostgreSQL does the same in the one candidate
// statement (a lookup of the admitted names first would cost every claim of every task but some
// one more round trip; see `select_jobs_claim_candidates`).
Result<std::vector<Job>> select_claim_candidates(sql::Connection& conn, const std::string& queue,
                                                 int64_t now_ms, const std::optional<std::string>& ns,
                                                 int64_t limit, bool newest_first, const TaskFilter& tasks,
                                                 std::optional<int32_t> band) {
  if (!tasks.filters() || conn.dialect() != sql::Dialect::Sqlite) {
    return read_candidates(conn, queue, now_ms, ns, limit, newest_first, tasks, band);
  }
  return filtered_candidates(conn, queue, now_ms, ns, limit, newest_first, tasks, band, std::string());
}

namespace {

// When the count and the bounded walk leave the read to a sort of every pending job of the admitted
// tasks, the sort keeps up to `kMaxCandidates` of them (it reads them all either way), and the
// claims that follow take from those (CandidateMemory).
Result<std::vector<Job>> filtered_candidates(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                             const std::optional<std::string>& ns, int64_t limit, bool newest_first,
                                             const TaskFilter& tasks, std::optional<int32_t> band,
                                             const std::string& memory_key) {
  if (!memory_key.empty()) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::vector<Job>> recalled,
                            recall_candidates(conn, memory_key, queue, now_ms, ns, tasks, band, newest_first, limit));
    if (recalled.has_value()) return std::move(*recalled);
  }
  if (conn.dialect() == sql::Dialect::Postgres) {
    return pg_filtered_candidates(conn, queue, now_ms, ns, limit, newest_first, tasks, band, memory_key);
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, admitted_task_names(conn, tasks));
  if (names.empty()) return std::vector<Job>{};
  const int64_t window = 2 * limit + kClaimKeyWindow;
  KORVEL_ASSIGN_OR_RETURN(int64_t pending, pending_up_to(conn, names, window));
  if (pending == 0) return std::vector<Job>{};
  if (pending == window && !newest_first) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::vector<Job>> found,
                            candidates_in_window(conn, queue, now_ms, ns, limit, window, tasks, band));
    if (found.has_value()) return std::move(*found);
  }
  if (memory_key.empty() || pending < window) {
    return read_candidates(conn, queue, now_ms, ns, limit, newest_first, TaskFilter::only(std::move(names)), band);
  }
  return sorted_and_kept(conn, queue, now_ms, ns, limit, newest_first, TaskFilter::only(std::move(names)), band,
                         memory_key);
}

// The candidates of one filtered read that reads every pending job of the admitted tasks either way,
// up to `kMaxCandidates` of them kept under `memory_key` for the claims after it: the first `limit`.
Result<std::vector<Job>> sorted_and_kept(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                         const std::optional<std::string>& ns, int64_t limit, bool newest_first,
                                         const TaskFilter& tasks, std::optional<int32_t> band,
                                         const std::string& memory_key) {
  std::string newest;
  KORVEL_ASSIGN_OR_RETURN(sql::Statement max_id, sql::select_jobs_max_id(conn.dialect()));
  KORVEL_TRY(conn.each_row(
      max_id,
      [&](const sql::Row& row) -> Status {
        KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> id, row.opt_text(0));
        newest = id.value_or(std::string());
        return {};
      },
      true));
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> sorted,
                          read_candidates(conn, queue, now_ms, ns, std::max(limit, kMaxCandidates), newest_first,
                                          tasks, band));
  std::vector<Job> out(sorted.begin(), sorted.begin() + std::min<std::ptrdiff_t>(limit, static_cast<std::ptrdiff_t>(sorted.size())));
  // Where the last of them stands in claim order (in this transaction, so no other claimer has moved
  // it yet unless it skipped its lock).
  std::optional<std::pair<int32_t, int64_t>> last;
  if (static_cast<std::ptrdiff_t>(sorted.size()) > limit && !newest_first) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> keys,
                            query_jobs(conn, sql::select_jobs_summary_by_ids_status(conn.dialect(), {sorted.back().id},
                                                                                    JobStatus::Pending, ns),
                                       sql::JobRowList::Summary));
    if (!keys.empty()) last.emplace(keys.front().priority, keys.front().scheduled_at);
  }
  remember_candidates(memory_key, std::move(sorted), std::move(newest), last);
  return out;
}

// PostgreSQL reads a kind's candidates in one statement (see `select_jobs_claim_candidates`), which
// locks them. When they lie behind a backlog of other tasks, that statement passes over the whole
// backlog, so on a queue dispatched oldest first a bounded walk of the claim order (without locks)
// looks first: when it finds them near the head the statement stops there too; otherwise the
// statement reads up to `kMaxCandidates` and keeps them for the claims after it (CandidateMemory).
Result<std::vector<Job>> pg_filtered_candidates(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                                const std::optional<std::string>& ns, int64_t limit,
                                                bool newest_first, const TaskFilter& tasks,
                                                std::optional<int32_t> band, const std::string& memory_key) {
  if (!newest_first && !memory_key.empty()) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::vector<Job>> near,
                            candidates_in_window(conn, queue, now_ms, ns, limit, 2 * limit + kClaimKeyWindow, tasks, band));
    if (!near.has_value()) return sorted_and_kept(conn, queue, now_ms, ns, limit, false, tasks, band, memory_key);
  }
  return read_candidates(conn, queue, now_ms, ns, limit, newest_first, tasks, band);
}

}  // namespace

Result<bool> dependencies_satisfied(sql::Connection& conn, const std::string& job_id) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> deps,
                          query_texts(conn, sql::select_job_dependencies_depends_on_job_id_by_job_id(conn.dialect(), job_id)));
  if (deps.empty()) return true;
  int64_t open = 0;
  for (std::span<const std::string> chunk : sql::chunks(deps, sql::kIdChunk)) {
    std::vector<std::string> ids(chunk.begin(), chunk.end());
    KORVEL_ASSIGN_OR_RETURN(int64_t live,
                            query_count(conn, sql::select_jobs_count_by_id_status(conn.dialect(), ids, JobStatus::Complete)));
    KORVEL_ASSIGN_OR_RETURN(int64_t archived,
                            query_count(conn, sql::select_archived_jobs_count_by_id_status(conn.dialect(), std::move(ids))));
    open += live + archived;
  }
  return open == 0;
}

Result<std::optional<Job>> expire_claimed_job(sql::Connection& conn, const std::string& job_id, int64_t now_ms) {
  // Locked on PostgreSQL until the transaction ends, and read only while Pending: the archive
  // below is a compare-and-set like every other state move.
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> found,
                          query_jobs(conn,
                                     sql::select_jobs_rows_by_ids_status_for_update(conn.dialect(), {job_id},
                                                                                    JobStatus::Pending, std::nullopt),
                                     sql::JobRowList::Full));
  if (found.empty()) return std::optional<Job>();
  Job job = std::move(found.front());
  job.status = JobStatus::Cancelled;
  job.completed_at = now_ms;
  job.error = "expired before execution";
  KORVEL_TRY(archive_job(conn, job));
  return std::optional<Job>(std::move(job));
}

}  // namespace korvel::sql_common
