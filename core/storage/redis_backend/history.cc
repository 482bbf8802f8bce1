// Task logs, task metrics and replay history on Redis.
#include "core/storage/redis_backend/history.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "core/clock/clock.h"
#include "core/records/unreadable.h"
#include "core/records/uuid.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/zset_page.h"

namespace korvel::storage::redis_backend {
namespace {

using Docs = std::vector<std::optional<std::string>>;

// Ids taken per round trip by the purges, the filtered log query and the metrics walk. Each of
// them treats a page shorter than this as the last one, so the LIMIT sent and the size compared
// must stay the same number.
constexpr int64_t kPage = 500;

std::string log_key(const redis::Store& b, const std::string& id) { return key(b, {"log", id}); }
std::string metric_key(const redis::Store& b, const std::string& id) { return key(b, {"metric", id}); }

// One MGET of the documents of `ids` under `family`, in id order.
Result<Docs> read_docs(const redis::Store& b, Connection& c, std::string_view family,
                       const std::vector<std::string>& ids) {
  // MGET without keys is an error in Redis, so an empty page is answered here without a command.
  if (ids.empty()) return Docs();
  KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("MGET").args(keys_for_ids(b, family, ids))));
  // A missing key comes back as an empty optional rather than being dropped, which keeps position
  // i of the reply paired with ids[i].
  return r.view().optional_bytes_list();
}

// The exclusive score bound "(<cutoff>": what lies strictly before the cutoff.
std::string below(int64_t cutoff) { return "(" + std::to_string(cutoff); }

Result<std::vector<std::string>> members(Connection& c, const Command& command) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(command));
  return r.view().text_list();
}

// The members of a reply WITHSCORES with their scores (whole milliseconds, saturating), in order.
Result<ScoredMembers> scored_members(redis::ReplyView r) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> flat, r.text_list());
  ScoredMembers out;
  // The flat reply alternates member and score, so entries are taken in pairs; a trailing member
  // without a score is left out.
  for (size_t i = 0; i + 1 < flat.size(); i += 2) {
    // Casting a double outside the int64 range is undefined, and the largest int64 is about
    // 9.223e18, so the score is first clamped to 9.2e18 either way; "inf" ends up at that limit.
    // NaN passes through the clamp unchanged and becomes 0.
    const double score = std::clamp(std::strtod(flat[i + 1].c_str(), nullptr), -9.2e18, 9.2e18);
    out.emplace_back(std::move(flat[i]), std::isnan(score) ? 0 : static_cast<int64_t>(score));
  }
  return out;
}

// The present documents of `ids`, decoded, in id order.
template <class Record>
std::vector<Record> decode_records(std::string_view family, const std::vector<std::string>& ids, const Docs& docs) {
  std::vector<Record> out;
  for (size_t i = 0; i < docs.size() && i < ids.size(); ++i) {
    // An index member can outlive its document; such an id adds nothing to the result.
    if (!docs[i]) continue;
    Result<Record> r = Record::read_json(*docs[i]);
    if (!r.ok()) {
      // One undecodable document is noted with its id and passed over, so it does not fail the
      // whole read.
      records::note_unreadable_record(family == "log" ? "task log" : family, ids[i], r.error().to_string());
      continue;
    }
    out.push_back(std::move(r).value());
  }
  return out;
}

// Fetches and decodes in one step. The result can be shorter than `ids`, so callers that page must
// judge the end by the number of ids, not of records.
template <class Record>
Result<std::vector<Record>> read_records(const redis::Store& b, Connection& c, std::string_view family,
                                         const std::vector<std::string>& ids) {
  KORVEL_ASSIGN_OR_RETURN(Docs docs, read_docs(b, c, family, ids));
  return decode_records<Record>(family, ids, docs);
}

// What the purge needs of one stored document: its second index key and its namespace.
struct Indexed {
  // The full key of the per-job or per-task index, rebuilt from the document because the shared
  // index holds only ids.
  std::string second_index;
  // Empty when the record was stored without a namespace.
  std::optional<std::string> ns;
};
using IndexOf = std::function<std::optional<Indexed>(const redis::Store&, std::string_view)>;

// Deletes, page by page from the oldest, the documents of `family` indexed in `all` strictly before
// `cutoff`, with their entries in both indexes. With `scope` only those of that namespace (an id
// whose document is gone or unreadable belongs to the default one).
Result<int64_t> purge_indexed(const redis::Store& b, const std::string& all, std::string_view family,
                              const IndexOf& index_of, int64_t cutoff,
                              const std::optional<std::optional<std::string>>& scope) {
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    int64_t total = 0;
    // Counts the entries older than the cutoff that the scope left in place. They stay at the
    // front of the range, so the next page has to start behind them.
    int64_t offset = 0;
    while (true) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                              members(c, Command("ZRANGEBYSCORE").arg(all).arg("-inf").arg(below(cutoff)).arg("LIMIT").arg(
                                             offset).arg(kPage)));
      if (ids.empty()) return total;
      KORVEL_ASSIGN_OR_RETURN(Docs docs, read_docs(b, c, family, ids));
      Pipeline p;
      int64_t removed = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        // Without a readable document the second index key is unknown, so for such an id only the
        // document key and the entry in `all` are removed.
        const std::optional<Indexed> indexed = docs[i] ? index_of(b, *docs[i]) : std::nullopt;
        // With no scope nothing is passed over. A scope holding "a" takes only documents of "a"; a
        // scope holding an empty optional takes documents without a namespace and also ids whose
        // document is gone or unreadable.
        if (scope && (indexed ? indexed->ns != *scope : scope->has_value())) continue;
        if (indexed) p.add(Command("ZREM").arg(indexed->second_index).arg(ids[i]), true);
        p.add(Command("DEL").arg(key(b, {family, ids[i]})), true);
        p.add(Command("ZREM").arg(all).arg(ids[i]), true);
        ++removed;
      }
      // The deletions must be done before the next page is read, since the offset below assumes
      // the removed entries have already left the index. If this fails, earlier pages stay purged.
      if (!p.empty()) KORVEL_TRY(p.run(c));
      total += removed;
      if (static_cast<int64_t>(ids.size()) < kPage) return total;
      // Removed entries shift the rest of the range down, so only the kept ones move the offset.
      // If 120 of 500 ids were removed, the next page starts 380 further on; without a scope the
      // offset stays 0.
      offset += static_cast<int64_t>(ids.size()) - removed;
    }
  });
}

// Uses the same exclusive bound as the purge: an entry scored exactly at the cutoff is not
// counted. Index members are counted without reading their documents, so ids whose document is
// gone are included, as they are in the total of an unscoped purge.
Result<int64_t> zcount_before(const redis::Store& b, const std::string& index, int64_t cutoff) {
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("ZCOUNT").arg(index).arg("-inf").arg(below(cutoff))));
    return r.view().integer();
  });
}

// Task log reads return lines without their namespace: it only filters.
void hide_namespaces(std::vector<LogEntry>& lines) {
  for (LogEntry& l : lines) l.ns.reset();
}

// An empty `wanted` matches every record, including those with a namespace. This differs from the
// purge scope, where an empty inner optional selects only records without one.
bool in_namespace(const std::optional<std::string>& stored, const std::optional<std::string>& wanted) {
  return !wanted || stored == wanted;
}

std::string logs_all(const redis::Store& b) { return key(b, {"logs", "all"}); }
std::string metrics_all(const redis::Store& b) { return key(b, {"metrics", "all"}); }

// The key parts must match those write_task_log uses for the per-job index, or a purge would leave
// its entries behind.
std::optional<Indexed> log_index(const redis::Store& b, std::string_view doc) {
  auto e = LogEntry::read_json(doc);
  if (!e.ok()) return std::nullopt;
  return Indexed{key(b, {"logs", "by_job", e->job_id}), e->ns};
}

// The key parts must match those pipe_metric uses for the per-task index.
std::optional<Indexed> metric_index(const redis::Store& b, std::string_view doc) {
  auto e = MetricEntry::read_json(doc);
  if (!e.ok()) return std::nullopt;
  return Indexed{key(b, {"metrics", "by_task", e->task_name}), e->ns};
}

}  // namespace

// ---- Task logs ----------------------------------------------------------------------------------

Status write_task_log(const redis::Store& b, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& ns) {
  // The fields are initialised by position, so their order must follow LogEntry. The clock is read
  // once, and logged_at serves both as the stored time and as the score in both indexes.
  const LogEntry e{records::new_uuid_v7(), job_id, task_name, level, message, extra, clock::now_ms(), ns};
  std::string doc;
  e.write_json(doc);
  return with_connection(b, [&](Connection& c) -> Status {
    Pipeline p;
    // The document is queued ahead of its index entries, so the id is not listed before the SET
    // has been carried out.
    p.add(Command("SET").arg(log_key(b, e.id)).arg(doc));
    p.add(Command("ZADD").arg(key(b, {"logs", "by_job", job_id})).arg(e.logged_at).arg(e.id));
    p.add(Command("ZADD").arg(logs_all(b)).arg(e.logged_at).arg(e.id));
    KORVEL_TRY(p.run(c));
    return {};
  });
}

Result<std::vector<LogEntry>> get_task_logs(const redis::Store& b, const std::string& job_id,
                                            const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<LogEntry>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            members(c, Command("ZRANGEBYSCORE").arg(key(b, {"logs", "by_job", job_id})).arg("-inf").arg(
                                           "+inf")));
    KORVEL_ASSIGN_OR_RETURN(std::vector<LogEntry> lines, read_records<LogEntry>(b, c, "log", ids));
    // The filter needs the stored namespaces, so it has to run before they are cleared.
    std::erase_if(lines, [&](const LogEntry& e) { return !in_namespace(e.ns, ns); });
    hide_namespaces(lines);
    // Orders by the time in the documents; lines of the same millisecond keep the index order,
    // which for equal scores is the byte order of their ids.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const LogEntry& x, const LogEntry& y) { return x.logged_at < y.logged_at; });
    return lines;
  });
}

Result<std::vector<LogEntry>> query_task_logs(const redis::Store& b, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since, int64_t limit,
                                              const std::optional<std::string>& ns) {
  // Redis reads a negative LIMIT count as "no limit", so a limit of -1 would otherwise return
  // every line since `since`.
  if (limit <= 0) return std::vector<LogEntry>();
  return with_connection(b, [&](Connection& c) -> Result<std::vector<LogEntry>> {
    // The reversed range takes the upper bound first; `since` is the inclusive lower one.
    auto newest = [&](int64_t offset, int64_t count) {
      return members(c, Command("ZREVRANGEBYSCORE").arg(logs_all(b)).arg("+inf").arg(since).arg("LIMIT").arg(
                            offset).arg(count));
    };
    // With nothing to filter, the newest `limit` ids are enough and one page answers the query.
    // The limit then applies to ids, so an id without a readable document makes the result
    // shorter.
    if (!task_name && !level && !ns) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, newest(0, limit));
      KORVEL_ASSIGN_OR_RETURN(std::vector<LogEntry> lines, read_records<LogEntry>(b, c, "log", ids));
      hide_namespaces(lines);
      return lines;
    }
    std::vector<LogEntry> out;
    // Matches may be sparse, so the index is walked in whole pages from the newest entry until
    // `limit` lines match or the window ends.
    for (int64_t offset = 0;; offset += kPage) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, newest(offset, kPage));
      KORVEL_ASSIGN_OR_RETURN(std::vector<LogEntry> page, read_records<LogEntry>(b, c, "log", ids));
      for (LogEntry& e : page) {
        if (task_name && e.task_name != *task_name) continue;
        if (level && e.level != *level) continue;
        // `ns` is set here, so a line stored without a namespace does not match.
        if (ns && e.ns != ns) continue;
        e.ns.reset();
        out.push_back(std::move(e));
        if (static_cast<int64_t>(out.size()) >= limit) return out;
      }
      // Compares the ids and not the decoded lines: missing documents shrink `page`, which would
      // end the walk too early.
      if (static_cast<int64_t>(ids.size()) < kPage) return out;
    }
  });
}

Result<int64_t> purge_task_logs(const redis::Store& b, int64_t cutoff) {
  return purge_indexed(b, logs_all(b), "log", log_index, cutoff, std::nullopt);
}

Result<int64_t> purge_task_logs_in(const redis::Store& b, const std::optional<std::string>& ns, int64_t cutoff) {
  // Passing `ns` sets the outer optional even when `ns` itself is empty, so an empty `ns` means
  // the lines without a namespace and not every line.
  return purge_indexed(b, logs_all(b), "log", log_index, cutoff, ns);
}

Result<int64_t> count_task_logs(const redis::Store& b, int64_t cutoff) { return zcount_before(b, logs_all(b), cutoff); }

// ---- Metrics ------------------------------------------------------------------------------------

Status record_metric(const redis::Store& b, const std::string& task_name, const std::string& job_id,
                     int64_t wall_time_ns, int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns) {
  const MetricEntry e{records::new_uuid_v7(), task_name, job_id,         wall_time_ns, memory_bytes,
                      succeeded,             clock::now_ms(), ns};
  return with_connection(b, [&](Connection& c) -> Status {
    Pipeline p;
    // Shares the writes with callers that add a metric to a pipeline of their own, so both paths
    // keep the same keys and scores.
    pipe_metric(b, p, e);
    KORVEL_TRY(p.run(c));
    return {};
  });
}

// Only queues the commands; nothing is stored until the caller runs `p`. Both indexes take
// recorded_at as score, which lets a purge that walks the shared index remove the per-task entry
// too.
void pipe_metric(const redis::Store& b, Pipeline& p, const MetricEntry& e) {
  p.add(Command("SET").arg(metric_key(b, e.id)).arg(e.write_json()), true);
  p.add(Command("ZADD").arg(metrics_all(b)).arg(e.recorded_at).arg(e.id), true);
  p.add(Command("ZADD").arg(key(b, {"metrics", "by_task", e.task_name})).arg(e.recorded_at).arg(e.id), true);
}

Result<std::vector<MetricEntry>> get_job_metrics(const redis::Store& b, int64_t since,
                                                 const std::optional<std::string>& task_name,
                                                 const std::optional<std::string>& ns) {
  // The task filter is settled by the choice of index, while the namespace has no index and is
  // checked on each decoded record.
  const std::string index = task_name ? key(b, {"metrics", "by_task", *task_name}) : metrics_all(b);
  return with_connection(b, [&](Connection& c) -> Result<std::vector<MetricEntry>> {
    std::vector<MetricEntry> rows;
    // The window oldest first, a page at a time, each after the last member of the one before (by
    // its rank). The documents of a page are read with the rank of its last member and the page
    // that follows that rank as the walk expects it, which is the next page when the rank is as
    // expected (nothing before it left or entered meanwhile): a page per round trip.
    KORVEL_ASSIGN_OR_RETURN(Reply first, c.query(Command("ZRANGEBYSCORE").arg(index).arg(since).arg("+inf")
                                                     .arg("WITHSCORES").arg("LIMIT").arg(0).arg(kPage)));
    KORVEL_ASSIGN_OR_RETURN(ScoredMembers page, scored_members(first.view()));
    int64_t next_rank = -1;  // where the page after `page` starts, as expected (-1: not known)
    while (!page.empty()) {
      std::vector<std::string> ids;
      for (const ScoredMember& m : page) ids.push_back(m.first);
      // A full page may have a successor. With exactly 1000 records the second page is full as
      // well, the third comes back empty and ends the loop.
      const bool more = static_cast<int64_t>(page.size()) == kPage;
      // The commands run as one unit, so the rank and the page fetched after it describe the same
      // state of the index; otherwise the rank could not vouch for that page.
      redis::Pipeline p(/*atomic=*/true);
      p.add(Command("MGET").args(keys_for_ids(b, "metric", ids)));
      if (more) p.add(Command("ZRANK").arg(index).arg(ids.back()));
      if (more && next_rank >= 0) p.add(Command("ZRANGE").arg(index).arg(next_rank).arg(next_rank + kPage - 1).arg("WITHSCORES"));
      KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, p.run(c));
      // The replies are picked by position below, and one, two or three commands were queued, so
      // the count is checked first.
      if (replies.replies.size() != p.size()) {
        return CoreError::redis(RedisError{"a metrics page answered the wrong number of replies"});
      }
      KORVEL_ASSIGN_OR_RETURN(Docs docs, replies.replies[0].optional_bytes_list());
      for (MetricEntry& e : decode_records<MetricEntry>("metric", ids, docs)) {
        if (in_namespace(e.ns, ns)) rows.push_back(std::move(e));
      }
      if (!more) break;
      KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> rank, replies.replies[1].optional_number());
      // The guess held. For example, with next_rank 1000 a last member at rank 999 shows that the
      // page fetched from rank 1000 follows it directly.
      if (rank && next_rank >= 0 && *rank + 1 == next_rank) {
        KORVEL_ASSIGN_OR_RETURN(page, scored_members(replies.replies[2]));
      } else if (rank) {
        // The guess was wrong or there was none yet, as after the first page. If ten earlier
        // entries were purged, the last member sits at rank 989 instead of 999, and the next page
        // is read from 990 so that nothing is skipped.
        next_rank = *rank + 1;
        KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("ZRANGE").arg(index).arg(next_rank).arg(next_rank + kPage - 1)
                                                     .arg("WITHSCORES")));
        KORVEL_ASSIGN_OR_RETURN(page, scored_members(r.view()));
      } else {  // the last member left meanwhile
        const ScoredMember after = page.back();
        // A removed member has no rank to continue from, so the walk resumes from its score and
        // id. This is why the pages are read with their scores.
        KORVEL_ASSIGN_OR_RETURN(page, zset_page_up_to(c, index, after, std::numeric_limits<int64_t>::max(),
                                                      static_cast<size_t>(kPage)));
        next_rank = -1;
        // Skips the advance below, since the rank of this page is unknown; the next round finds it
        // through ZRANK.
        continue;
      }
      // Now the expected start of the page after the one just read: a full page from rank 500
      // gives 1000.
      next_rank += static_cast<int64_t>(page.size());
    }
    // The walk collected the records oldest first. Records of the same millisecond keep that
    // ascending index order, as the sort is stable.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const MetricEntry& x, const MetricEntry& y) { return x.recorded_at > y.recorded_at; });
    return rows;
  });
}

Result<int64_t> purge_metrics(const redis::Store& b, int64_t cutoff) {
  return purge_indexed(b, metrics_all(b), "metric", metric_index, cutoff, std::nullopt);
}

Result<int64_t> purge_metrics_in(const redis::Store& b, const std::optional<std::string>& ns, int64_t cutoff) {
  return purge_indexed(b, metrics_all(b), "metric", metric_index, cutoff, ns);
}

Result<int64_t> count_metrics(const redis::Store& b, int64_t cutoff) { return zcount_before(b, metrics_all(b), cutoff); }

// ---- Replay history -----------------------------------------------------------------------------

Status record_replay(const redis::Store& b, const std::string& original_job_id, const std::string& replay_job_id,
                     const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                     const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error) {
  const ReplayHistoryEntry e{records::new_uuid_v7(), original_job_id, replay_job_id, clock::now_ms(),
                             original_result,        replay_result,   original_error, replay_error};
  const std::string doc = e.write_json();
  return with_connection(b, [&](Connection& c) -> Status {
    Pipeline p;
    p.add(Command("SET").arg(key(b, {"replay", e.id})).arg(doc));
    // A list keeps the ids in the order written, which the stable sort in get_replay_history
    // relies on for equal times.
    p.add(Command("RPUSH").arg(key(b, {"replay", "by_original", original_job_id})).arg(e.id));
    KORVEL_TRY(p.run(c));
    return {};
  });
}

Result<std::vector<ReplayHistoryEntry>> get_replay_history(const redis::Store& b, const std::string& original_job_id) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<ReplayHistoryEntry>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            members(c, Command("LRANGE").arg(key(b, {"replay", "by_original", original_job_id})).arg(
                                           0).arg(-1)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<ReplayHistoryEntry> rows, read_records<ReplayHistoryEntry>(b, c, "replay", ids));
    std::stable_sort(rows.begin(), rows.end(), [](const ReplayHistoryEntry& x, const ReplayHistoryEntry& y) {
      return x.replayed_at > y.replayed_at;
    });
    return rows;
  });
}

}  // namespace korvel::storage::redis_backend
