/*
 * Deletes archived jobs by expiry, age or row count, and counts ahead what a purge would take. A
 * deleting call first advances the backfill of the expiry or namespace set it is about to read,
 * then walks a sorted set from its lowest score, loads each job's document and lets the document
 * decide. Both walks page by rank while they delete, so their start moves forward only by the
 * entries left in place. An unreadable document counts as such an entry and does not end the walk.
 */
#include "core/storage/redis_backend/retention.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/clock/saturating.h"
#include "core/records/job_error.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/archive.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/history.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {
namespace {

constexpr int64_t kPage = 500;
// Together with kPage this bounds one trim call to 200 * 500 = 100,000 index entries read; the
// rest waits for a later call.
constexpr int kTrimPagesPerCall = 200;

std::string archived_all(const redis::Store& b) { return key(b, {"archived", "all"}); }
std::string archived_expiry(const redis::Store& b) { return key(b, {"archived", "expiry"}); }

// One ZSCAN page of "archived:all" fed to `enter` (the pipeline the page's index writes go to),
// resuming from "<family>:cursor"; finished for good once "<family>:backfilled" exists.
Status backfill_page(const redis::Store& b, Connection& c, std::string_view family,
                     const std::function<void(redis::Pipeline&, const std::string&, const Job&)>& enter) {
  const std::string flag = key(b, {"archived", family, "backfilled"});
  const std::string cursor_key = key(b, {"archived", family, "cursor"});
  KORVEL_ASSIGN_OR_RETURN(Reply done, c.query(Command("GET").arg(flag)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> done_value, done.view().optional_bytes());
  if (done_value) return {};
  KORVEL_ASSIGN_OR_RETURN(Reply stored, c.query(Command("GET").arg(cursor_key)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> from, stored.view().optional_number());
  KORVEL_ASSIGN_OR_RETURN(Reply page_reply,
                          c.query(Command("ZSCAN").arg(archived_all(b)).arg(from.value_or(0)).arg("COUNT").arg(kPage)));
  KORVEL_ASSIGN_OR_RETURN(auto page, page_reply.view().scan_page());
  redis::Pipeline p;
  for (size_t i = 0; i < page.second.size(); i += 2) {  // member, score, member, score...
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(page.second[i], load_archived_job(c, b, page.second[i])));
    if (job) enter(p, page.second[i], *job);
  }
  // The index writes go out before the cursor moves on. After a failure in between, the next call
  // reads the same page again, and repeating a ZADD with the same score changes nothing; saving
  // the cursor first could skip the page for good.
  if (!p.empty()) KORVEL_TRY(p.run(c));
  if (page.first != 0) {
    KORVEL_TRY(c.query(Command("SET").arg(cursor_key).arg(page.first)));
    return {};
  }
  // The flag is set before the cursor is dropped: if the DEL fails, the backfill still counts as
  // finished. In the reverse order a failure could leave neither key, and the scan would start
  // over.
  KORVEL_TRY(c.query(Command("SET").arg(flag).arg("1")));
  KORVEL_TRY(c.query(Command("DEL").arg(cursor_key)));
  return {};
}

Status backfill_expiry(const redis::Store& b, Connection& c) {
  return backfill_page(b, c, "expiry", [&](redis::Pipeline& p, const std::string& id, const Job& job) {
    if (auto at = result_expiry(job)) p.add(Command("ZADD").arg(archived_expiry(b)).arg(*at).arg(id), true);
  });
}

Status backfill_by_ns(const redis::Store& b, Connection& c) {
  return backfill_page(b, c, "by_ns", [&](redis::Pipeline& p, const std::string& id, const Job& job) {
    p.add(Command("ZADD").arg(archived_by_ns_key(b, job.ns)).arg(job.completed_at.value_or(job.created_at)).arg(id),
          true);
  });
}

// Whether `loaded` is an unreadable job, logged (rarely) here: a purge leaves it as stored, its
// index entries with it, and goes on behind it.
bool passed_over(const std::string& id, const Result<std::optional<Job>>& loaded) {
  // Any other load error gives false, so the caller's unwrapping of `loaded` returns it and ends
  // the purge.
  if (loaded.ok() || !sql_common::is_unreadable_job_error(loaded.error())) return false;
  sql_common::note_unreadable_job(id, loaded.error());
  return true;
}

// What to do with one archived job met by a purge.
enum class Verdict { Delete, Keep };
using Judge = std::function<Verdict(const Job&)>;

// Walks `index` from its oldest entry, scores strictly below `below`, page by page; deletes the
// jobs `judge` condemns (their error history stays) and drops entries whose document is gone.
Result<int64_t> purge_index(const redis::Store& b, Connection& c, const std::string& index, int64_t below,
                            const Judge& judge) {
  int64_t deleted = 0;
  // Rank at which the next page starts. Deleted and dropped entries leave the index and the rest
  // move down, so it grows by the kept entries only: if 480 of 500 go and 20 stay, the next page
  // starts at 20. Adding 500 would jump over 480 unread entries; adding nothing would read the
  // kept ones again.
  int64_t offset = 0;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("ZRANGEBYSCORE").arg(index).arg("-inf").arg("(" + std::to_string(below))
                                                 .arg("LIMIT").arg(offset).arg(kPage)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
    int64_t kept = 0;
    for (const std::string& id : ids) {
      Result<std::optional<Job>> loaded = load_archived_job(c, b, id);
      if (passed_over(id, loaded)) {
        ++kept;
        continue;
      }
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, std::move(loaded));
      if (!job) {
        KORVEL_TRY(c.query(Command("ZREM").arg(index).arg(id)));
      } else if (judge(*job) == Verdict::Delete) {
        KORVEL_TRY(delete_archived_job(c, b, *job, /*with_errors=*/false));
        ++deleted;
      } else {
        ++kept;
      }
    }
    if (static_cast<int64_t>(ids.size()) < kPage) return deleted;
    offset += kept;
  }
}

bool in_scope(const Job& job, const NamespaceScope& scope) { return !scope || job.ns == *scope; }

}  // namespace

Result<int64_t> purge_completed_with_ttl(const redis::Store& b, std::optional<int64_t> older_than, int64_t now,
                                         const NamespaceScope& scope) {
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    KORVEL_TRY(backfill_expiry(b, c));
    if (scope) KORVEL_TRY(backfill_by_ns(b, c));
    // The document decides, not the index's score (entries written before the TTL counted only from
    // a completion may score a job that has none).
    KORVEL_ASSIGN_OR_RETURN(int64_t deleted, purge_index(b, c, archived_expiry(b), now, [&](const Job& job) {
                              // The expiry set spans all namespaces, so the scope has to be tested
                              // on each document.
                              const std::optional<int64_t> at = result_expiry(job);
                              return in_scope(job, scope) && at && *at < now ? Verdict::Delete : Verdict::Keep;
                            }));
    if (!older_than) return deleted;
    const std::string index = scope ? archived_by_ns_key(b, *scope) : archived_all(b);
    // With now = 10000 and older_than = 8000, a job completed at 7000 is deleted if it has no TTL
    // and kept with a TTL of 5000, which ends at 12000. With a TTL of 2000, ended at 9000, it is
    // deleted here if the first walk did not meet it, for example because its expiry entry was not
    // backfilled yet.
    KORVEL_ASSIGN_OR_RETURN(int64_t by_window, purge_index(b, c, index, *older_than, [&](const Job& job) {
                              if (!in_scope(job, scope)) return Verdict::Keep;
                              if (!job.result_ttl_ms) return Verdict::Delete;
                              const std::optional<int64_t> at = result_expiry(job);
                              return at && *at < now ? Verdict::Delete : Verdict::Keep;
                            }));
    return deleted + by_window;
  });
}

Result<int64_t> trim_archived_over(const redis::Store& b, const std::optional<std::string>& ns, int64_t max_rows) {
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    KORVEL_TRY(backfill_by_ns(b, c));
    const std::string index = archived_by_ns_key(b, ns);
    KORVEL_ASSIGN_OR_RETURN(Reply counted, c.query(Command("ZCARD").arg(index)));
    KORVEL_ASSIGN_OR_RETURN(const int64_t count, counted.view().integer());
    // A negative max_rows acts as 0. With 1,300 entries and a limit of 100 the excess is 1,200,
    // read as pages of 500, 500 and 200 when every entry met can go.
    int64_t excess = saturating_sub(count, std::max<int64_t>(max_rows, 0));
    int64_t deleted = 0;
    int64_t kept = 0;
    // Jobs without a completion time go after all others (the index ranks them by the time they
    // were archived): the walk keeps them, and only once it has passed every other job of the
    // namespace are they removed, in index order, for what is still over the quota.
    std::vector<std::string> undated;
    bool walked_all = false;
    for (int page = 0; excess > 0 && !walked_all && page < kTrimPagesPerCall; ++page) {
      const int64_t wanted = std::min(excess, kPage);
      KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("ZRANGE").arg(index).arg(kept).arg(kept + wanted - 1)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
      // A page shorter than asked for means the index has nothing behind it. Stopping at the page
      // cap after full pages leaves this false, and the undated jobs are then not touched.
      walked_all = static_cast<int64_t>(ids.size()) < wanted;
      for (const std::string& id : ids) {
        Result<std::optional<Job>> loaded = load_archived_job(c, b, id);
        if (passed_over(id, loaded)) {
          ++kept;
          // An unreadable job uses up its share of the excess although it stays, so no newer job
          // is deleted in its place.
          --excess;
          continue;
        }
        KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, std::move(loaded));
        if (!job) {
          KORVEL_TRY(c.query(Command("ZREM").arg(index).arg(id)));
        } else if (!job->completed_at) {
          // The excess stays as it is, so the walk looks further for a dated job. Take ten
          // entries, the last five undated, and a limit of 4: the excess is 6, the five dated jobs
          // go, and once the walk has run off the end one undated job follows.
          undated.push_back(id);
          ++kept;
          continue;
        } else {
          KORVEL_TRY(delete_archived_job(c, b, *job, /*with_errors=*/false));
          ++deleted;
        }
        // A dropped entry lowers the excess too, since ZCARD had included it, but it does not
        // count as deleted.
        --excess;
      }
    }
    for (size_t i = 0; walked_all && excess > 0 && i < undated.size(); ++i) {
      // Only ids were collected, so the document is read again; a job gone meanwhile is skipped
      // without lowering the excess.
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, load_archived_job(c, b, undated[i]));
      if (!job) continue;
      KORVEL_TRY(delete_archived_job(c, b, *job, /*with_errors=*/false));
      ++deleted;
      --excess;
    }
    return deleted;
  });
}

Result<RetentionCounts> dry_run_retention(const redis::Store& b, const RetentionCutoffs& cutoffs, int64_t now) {
  RetentionCounts out;
  // Archived jobs and dead letters are counted whatever their cutoffs hold, the three others only
  // with a cutoff. Each count is a separate call, so the totals are not one snapshot.
  KORVEL_ASSIGN_OR_RETURN(const uint64_t archived, count_archived_older_than(b, cutoffs.archived_jobs, now));
  out.archived_jobs = static_cast<int64_t>(archived);
  KORVEL_ASSIGN_OR_RETURN(const uint64_t dead, count_dead_before(b, cutoffs.dead_letter, now));
  out.dead_letter = static_cast<int64_t>(dead);
  if (cutoffs.task_logs) {
    KORVEL_ASSIGN_OR_RETURN(out.task_logs, count_task_logs(b, *cutoffs.task_logs));
  }
  if (cutoffs.task_metrics) {
    KORVEL_ASSIGN_OR_RETURN(out.task_metrics, count_metrics(b, *cutoffs.task_metrics));
  }
  if (cutoffs.job_errors) {
    KORVEL_ASSIGN_OR_RETURN(out.job_errors, count_job_errors_before(b, *cutoffs.job_errors));
  }
  return out;
}

}  // namespace korvel::storage::redis_backend
