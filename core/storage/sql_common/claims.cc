#include "core/storage/sql_common/claims.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "core/log/log.h"
#include "core/sql/builder/chunk.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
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
// the first one that is expired: the candidate read decides about that one and everything after
// what is returned. Jobs that wait on a dependency are not of the head (the claim order leaves them
// out), and jobs of tasks `tasks` leaves out are passed over: the head's jobs of the other tasks
// still come first in their claim order.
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
    KORVEL_ASSIGN_OR_RETURN(bool waiting, row.boolean(7));
    const bool in_head = row_queue == queue && status == pending && !waiting && priority == *head_priority &&
                         scheduled_at == *head_scheduled_at && row_ns == ns;
    if (!in_head) return true;
    KORVEL_ASSIGN_OR_RETURN(std::string task, row.text(8));
    if (!tasks.admits(task)) return true;
    KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> expires_at, row.opt_i64(6));
    if (expires_at.has_value() && *expires_at < now_ms) return false;
    KORVEL_ASSIGN_OR_RETURN(std::string id, row.text(0));
    out.push_back(std::move(id));
    return out.size() < take;
  }));
  return found;
}

Result<std::vector<Job>> read_candidates(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                         const std::optional<std::string>& ns, int64_t limit, bool newest_first,
                                         const TaskFilter& tasks, std::optional<int32_t> band);
Result<std::vector<std::string>> admitted_task_names(sql::Connection& conn, const TaskFilter& tasks);

// The filter a candidate read takes for `tasks`: SQLite reads "every task but some" as the admitted
// names (each task's jobs through the task claim index), PostgreSQL in one statement as it is.
Result<TaskFilter> read_filter(sql::Connection& conn, const TaskFilter& tasks) {
  if (conn.dialect() != sql::Dialect::Sqlite || !tasks.filters() || tasks.mode != TaskFilter::Mode::Except) {
    return tasks;
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, admitted_task_names(conn, tasks));
  return TaskFilter::only(std::move(names));
}

// The body of one queue's immediate transaction: walks the candidates in claim order until
// `quota` jobs are claimed. Candidates are chosen (expired ones ended; the read holds no job that
// waits on a dependency) until the quota is met, then claimed together; a chosen job that
// another claimer changed meanwhile is made up from the candidates after it. In the oldest-first
// order on SQLite the head found by id is claimed first; the candidates make up the rest.
Result<QueuePass> claim_in_queue(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                 const std::optional<std::string>& ns, int64_t limit, size_t quota,
                                 bool newest_first, const std::optional<std::string>& owner,
                                 const TaskFilter& filter) {
  QueuePass pass;
  KORVEL_ASSIGN_OR_RETURN(const TaskFilter tasks, read_filter(conn, filter));
  if (tasks.mode == TaskFilter::Mode::Only && tasks.names.empty()) return pass;  // no task is admitted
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
  for (const std::optional<int32_t>& band : bands) {
    const int64_t wanted = limit - static_cast<int64_t>(candidates.size());
    if (pass.claimed.size() >= quota || wanted <= 0) break;
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> read,
                            read_candidates(conn, queue, now_ms, ns, wanted, newest_first, tasks, band));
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
      chosen.push_back(candidate.id);
    }
    if (chosen.empty()) break;
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> claimed, claim_ids(conn, chosen, now_ms));
    for (Job& j : claimed) pass.claimed.push_back(std::move(j));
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

// A filtered read visits only the admitted tasks' due jobs, one range of the task claim index per
// task (see `select_jobs_claim_candidates`), so it costs what it takes whatever waits ahead of them
// and sees every job that is due and pending when it runs.
Result<std::vector<Job>> select_claim_candidates(sql::Connection& conn, const std::string& queue,
                                                 int64_t now_ms, const std::optional<std::string>& ns,
                                                 int64_t limit, bool newest_first, const TaskFilter& tasks,
                                                 std::optional<int32_t> band) {
  KORVEL_ASSIGN_OR_RETURN(const TaskFilter read, read_filter(conn, tasks));
  if (read.mode == TaskFilter::Mode::Only && read.names.empty()) return std::vector<Job>{};
  return read_candidates(conn, queue, now_ms, ns, limit, newest_first, read, band);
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
