#include "core/storage/redis_backend/sweeps.h"

#include <charconv>
#include <string_view>
#include <unordered_set>

#include "core/clock/clock.h"
#include "core/redis/command.h"
#include "core/storage/redis_backend/archive.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/documents.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/set_scan.h"
#include "core/storage/sql_common/revoke_purge_expiry.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;
using redis::Reply;

namespace {

constexpr size_t kEndedBatch = 500;

using Selects = std::function<bool(const Job&)>;

// The ids among `ids` whose live document is Pending and selected, read in MGETs (a sweep runs on
// every maintenance pass, so it must not cost a round trip per pending job).
Result<std::vector<std::string>> select_pending(Connection& conn, const redis::Store& b,
                                                const std::vector<std::string>& ids, const Selects& selects) {
  std::vector<std::string> out;
  KORVEL_TRY(read_documents(conn, b, "job", "job", ids, [&](const std::string& id, Result<std::optional<std::string>> read) -> Status {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, pass_over_unreadable_record("job", id, std::move(read)));
    if (!doc) return {};
    Result<Job> job = decode_job_document(id, *doc);
    if (!job.ok()) {
      sql_common::note_unreadable_job(id, job.error());
      return {};
    }
    if (job->status == JobStatus::Pending && selects(*job)) out.push_back(id);
    return {};
  }));
  return out;
}

// Ends each of `ids` that is still Pending and selected with `error`, each in one transaction
// watched on its document, from the document as it stands then.
Result<std::vector<Job>> end_jobs(Connection& conn, const redis::Store& b, const std::vector<std::string>& ids,
                                  const Selects& selects, std::string_view error, int64_t now) {
  std::vector<Job> ended;
  for (const std::string& id : ids) {
    std::optional<Job> written;
    KORVEL_TRY(update_job_watched(conn, b, id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
      written.reset();
      if (!current || current->status != JobStatus::Pending || !selects(*current)) return false;
      Job job = *current;
      job.status = JobStatus::Cancelled;
      job.completed_at = now;
      job.error = std::string(error);
      pipe_archive_job(b, tx, job, JobStatus::Pending, job.write_json());
      written = std::move(job);
      return true;
    }));
    if (written) ended.push_back(std::move(*written));
  }
  return ended;
}

// Ends the dependents of the `ended` jobs, then hands the jobs to `on_batch` in batches.
Status hand_over(const redis::Store& b, const std::vector<Job>& ended, const EndedJobsFn& on_batch) {
  for (const Job& job : ended) {
    KORVEL_TRY(cascade_dependents(b, job.id, kDependencyCancelledReason, job.ns));
  }
  if (!on_batch) return {};
  for (size_t at = 0; at < ended.size(); at += kEndedBatch) {
    const size_t end = std::min(ended.size(), at + kEndedBatch);
    on_batch(std::vector<Job>(ended.begin() + static_cast<std::ptrdiff_t>(at), ended.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return {};
}

// Ends the selected pending members of `source` with `error`, then runs their dependents cascade
// and hands them to `on_batch`, one SSCAN page of the set at a time: a sweep holds a page of ids
// and documents whatever the set holds. A member a scan hands over twice is no longer Pending the
// second time and is passed over.
Result<uint64_t> end_pending(const redis::Store& b, const std::string& source, const Selects& selects,
                             std::string_view error, int64_t now, const EndedJobsFn& on_batch) {
  uint64_t count = 0;
  uint64_t cursor = 0;
  do {
    std::vector<Job> ended;
    KORVEL_TRY(with_connection(b, [&](Connection& conn) -> Status {
      KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(set_scan_page(source, cursor)));
      KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
      cursor = page.first;
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> selected, select_pending(conn, b, page.second, selects));
      KORVEL_ASSIGN_OR_RETURN(ended, end_jobs(conn, b, selected, selects, error, now));
      return {};
    }));
    KORVEL_TRY(hand_over(b, ended, on_batch));
    count += ended.size();
  } while (cursor != 0);
  return count;
}

// What the expiry sweep finds behind an entry of the expiry index.
enum class Entry { Due, Stale, Kept };

// A job that is no longer Pending, or carries no expiry, has a stale entry; an unreadable document,
// or one not yet due, keeps its entry (an unreadable job is never ended by a sweep).
Entry judge_entry(const std::string& id, Result<std::optional<std::string>> read, int64_t now) {
  Result<std::optional<std::string>> doc = pass_over_unreadable_record("job", id, std::move(read));
  if (!doc.ok()) return Entry::Kept;
  if (!*doc) return Entry::Stale;
  Result<Job> job = decode_job_document(id, **doc);
  if (!job.ok()) {
    sql_common::note_unreadable_job(id, job.error());
    return Entry::Kept;
  }
  if (job->status != JobStatus::Pending || !job->expires_at) return Entry::Stale;
  return *job->expires_at < now ? Entry::Due : Entry::Kept;
}

// Takes the stale entries `ids` out of the expiry index, judged again under a WATCH of their
// documents, so an entry its job took again meanwhile stays. The number left in.
Result<size_t> drop_stale(Connection& conn, const redis::Store& b, const std::vector<std::string>& ids, int64_t now) {
  if (ids.empty()) return size_t{0};
  const std::vector<std::string> keys = job_keys(b, ids);
  KORVEL_TRY(conn.query(Command("WATCH").args(keys)));
  std::vector<std::string> stale;
  Status judged = read_documents(conn, b, "job", "job", ids, [&](const std::string& id, Result<std::optional<std::string>> read) -> Status {
    if (judge_entry(id, std::move(read), now) == Entry::Stale) stale.push_back(id);
    return {};
  });
  if (!judged.ok() || stale.empty()) {
    unwatch_quietly(conn);
    KORVEL_TRY(std::move(judged));
    return ids.size();
  }
  Pipeline tx(true);
  tx.add(Command("ZREM").arg(expiry_index_key(b)).args(stale), true);
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies done, tx.run(conn));
  return done.applied ? ids.size() - stale.size() : ids.size();
}

constexpr int64_t kIndexPage = 500;

// A store written before the expiry index holds pending jobs with an expiry that the index lacks:
// once, they are entered from the Pending set, a page at a time, and the index is marked complete.
// Every job put in Pending since carries its own entry, so a job the scan misses is indexed.
Status complete_expiry_index(const redis::Store& b) {
  return with_connection(b, [&](Connection& conn) -> Status {
    KORVEL_ASSIGN_OR_RETURN(Reply marked, conn.query(Command("EXISTS").arg(expiry_index_complete_key(b))));
    KORVEL_ASSIGN_OR_RETURN(const int64_t complete, marked.view().integer());
    if (complete == 1) return {};
    uint64_t cursor = 0;
    do {
      KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(set_scan_page(status_key(b, JobStatus::Pending), cursor)));
      KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
      cursor = page.first;
      Pipeline entries;
      KORVEL_TRY(read_documents(conn, b, "job", "job", page.second, [&](const std::string& id, Result<std::optional<std::string>> read) -> Status {
        KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, pass_over_unreadable_record("job", id, std::move(read)));
        if (!doc) return {};
        if (Result<Job> job = decode_job_document(id, *doc); job.ok()) pipe_index_expiry(b, entries, *job);
        return {};
      }));
      if (!entries.empty()) KORVEL_TRY(entries.run(conn));
    } while (cursor != 0);
    KORVEL_TRY(conn.query(Command("SET").arg(expiry_index_complete_key(b)).arg("1")));
    return {};
  });
}

// The running jobs of the namespace (every namespace without one), as stored.
Result<std::vector<Job>> running_jobs(Connection& conn, const redis::Store& b, const std::vector<std::string>& ids,
                                      const std::optional<std::string>& ns) {
  std::vector<Job> out;
  for (const std::string& id : ids) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_job(conn, b, id)));
    if (job && visible_in(job->ns, ns) && job->status == JobStatus::Running) out.push_back(std::move(*job));
  }
  return out;
}

// The epoch of a claim value's "<claim time>.<epoch>" part; none when it has no such epoch.
std::optional<int64_t> claim_epoch(std::string_view stamp) {
  const size_t dot = stamp.find('.');
  if (dot == std::string_view::npos || dot + 1 == stamp.size()) return std::nullopt;
  int64_t epoch = 0;
  const std::string_view digits = stamp.substr(dot + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return epoch;
}

// For every Running job (of the namespace, when given) with an execution claim that `wanted` takes
// (by the claim's owner, the value up to its last ':'), hands the job, the owner and the rest of
// the value after that ':' to `take`.
template <class Wanted, class Take>
Status each_running_claim(Connection& conn, const redis::Store& b, const std::optional<std::string>& ns,
                          Wanted&& wanted, Take&& take) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, set_members(conn, status_key(b, JobStatus::Running)));
  for (const std::string& id : ids) {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("GET").arg(key(b, {"exec_claim", id}))));
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> claim, r.view().optional_bytes());
    if (!claim) continue;
    const size_t colon = claim->rfind(':');
    std::string owner = colon == std::string::npos ? *claim : claim->substr(0, colon);
    const std::string_view stamp =
        colon == std::string::npos ? std::string_view() : std::string_view(*claim).substr(colon + 1);
    if (!wanted(owner)) continue;
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> job, running_jobs(conn, b, {id}, ns));
    if (!job.empty()) take(std::move(job.front()), std::move(owner), stamp);
  }
  return {};
}

}  // namespace

Result<uint64_t> expire_pending_jobs(const redis::Store& b, int64_t now_ms, const EndedJobsFn& on_batch) {
  KORVEL_TRY(complete_expiry_index(b));
  KORVEL_TRY(with_connection(b, [&](Connection& conn) -> Status {
    KORVEL_TRY(advance_archived_by_created(conn, b, kMaintenanceBackfillBudget));
    return advance_job_errors_by_ns(conn, b, kJobErrorsBackfillBudget);
  }));
  const Selects due = [&](const Job& j) { return j.expires_at && *j.expires_at < now_ms; };
  uint64_t count = 0;
  int64_t kept = 0;  // entries before the page that stay in the index
  for (bool more = true; more;) {
    std::vector<Job> ended;
    KORVEL_TRY(with_connection(b, [&](Connection& conn) -> Status {
      KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZRANGEBYSCORE")
                                                      .arg(expiry_index_key(b))
                                                      .arg("-inf")
                                                      .arg("(" + std::to_string(now_ms))
                                                      .arg("LIMIT")
                                                      .arg(kept)
                                                      .arg(kIndexPage)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
      more = ids.size() == static_cast<size_t>(kIndexPage);
      std::vector<std::string> selected;
      std::vector<std::string> stale;
      KORVEL_TRY(read_documents(conn, b, "job", "job", ids, [&](const std::string& id, Result<std::optional<std::string>> read) -> Status {
        switch (judge_entry(id, std::move(read), now_ms)) {
          case Entry::Due: selected.push_back(id); break;
          case Entry::Stale: stale.push_back(id); break;
          case Entry::Kept: ++kept; break;
        }
        return {};
      }));
      KORVEL_ASSIGN_OR_RETURN(const size_t left, drop_stale(conn, b, stale, now_ms));
      kept += static_cast<int64_t>(left);
      KORVEL_ASSIGN_OR_RETURN(ended, end_jobs(conn, b, selected, due, sql_common::kExpiredError, now_ms));
      return {};
    }));
    KORVEL_TRY(hand_over(b, ended, on_batch));
    count += ended.size();
  }
  return count;
}

Result<uint64_t> revoke_task(const redis::Store& b, const std::string& task_name) {
  return end_pending(b, key(b, {"jobs", "by_task", task_name}), [](const Job&) { return true; },
                     sql_common::kRevokedError, clock::now_ms(), nullptr);
}

Result<uint64_t> purge_queue(const redis::Store& b, const std::string& queue) {
  return end_pending(b, key(b, {"jobs", "by_queue", queue}), [](const Job&) { return true; }, sql_common::kPurgedError,
                     clock::now_ms(), nullptr);
}

Result<std::vector<OrphanedJob>> list_orphaned_jobs(const redis::Store& b, const std::vector<std::string>& live_owners,
                                                    const std::optional<std::string>& ns) {
  std::vector<OrphanedJob> out;
  if (live_owners.empty()) return out;
  const std::unordered_set<std::string> live(live_owners.begin(), live_owners.end());
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<OrphanedJob>> {
    KORVEL_TRY(each_running_claim(
        conn, b, ns, [&](const std::string& owner) { return !live.contains(owner); },
        [&](Job job, std::string owner, std::string_view) { out.push_back(OrphanedJob{std::move(job), std::move(owner)}); }));
    return std::move(out);
  });
}

Result<std::vector<OwnedJob>> list_owned_jobs(const redis::Store& b, const std::string& owner,
                                             const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<OwnedJob>> {
    std::vector<OwnedJob> out;
    KORVEL_TRY(each_running_claim(
        conn, b, ns, [&](const std::string& holder) { return holder == owner; },
        [&](Job job, std::string, std::string_view stamp) { out.push_back(OwnedJob{std::move(job), claim_epoch(stamp)}); }));
    return out;
  });
}

Result<std::vector<SettleMarker>> list_settle_markers(const redis::Store& b, int64_t now_ms,
                                                      const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<SettleMarker>> {
    std::vector<SettleMarker> out;
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, set_members(conn, status_key(b, JobStatus::Running)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> running, running_jobs(conn, b, ids, ns));
    std::vector<Job> candidates;
    for (Job& j : running) {
      int64_t deadline = 0;
      // A timeout of 0 is no deadline.
      if (j.started_at && j.timeout_ms > 0 &&
          (__builtin_add_overflow(*j.started_at, j.timeout_ms, &deadline) || deadline < now_ms)) {
        candidates.push_back(std::move(j));
      }
    }
    if (candidates.empty()) return out;
    Command mget("MGET");
    for (const Job& j : candidates) mget.arg(key(b, {"claim_settle", j.id}));
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(mget));
    if (!r.view().is_array() || r.view().size() != candidates.size()) {
      return CoreError::redis(RedisError{"MGET of the claim-settle deadlines answered the wrong number of values"});
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> settle, r.view()[i].optional_number());
      if (settle && *settle > now_ms) continue;
      out.push_back(SettleMarker{std::move(candidates[i]), settle.has_value()});
    }
    return out;
  });
}

}  // namespace korvel::storage::redis_backend
