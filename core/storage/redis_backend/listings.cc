#include "core/storage/redis_backend/listings.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/clock/saturating.h"
#include "core/records/listing_order.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/archive.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/documents.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/set_scan.h"
#include "core/storage/redis_backend/zset_page.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Reply;

namespace {

constexpr size_t kPage = 500;
// "jobs:all" scores are -created_at as doubles: exact for every time below 2^53 ms in magnitude.
constexpr int64_t kExactScore = int64_t{1} << 53;

// A lean job with its position among the candidates (the tie-break of offset pages).
struct Ranked {
  Job job;
  uint64_t seq = 0;
};
using RankedBefore = bool (*)(const Ranked&, const Ranked&);

bool offset_before(const Ranked& a, const Ranked& b) {
  if (a.job.created_at != b.job.created_at) return a.job.created_at > b.job.created_at;
  return a.seq < b.seq;
}

// The order of "archived:by_created:<code>": created_at descending, then id ascending.
bool index_before(const Ranked& a, const Ranked& b) {
  if (a.job.created_at != b.job.created_at) return a.job.created_at > b.job.created_at;
  return records::text_less(a.job.id, b.job.id);
}

bool keyset_before(const Ranked& a, const Ranked& b) {
  if (a.job.created_at != b.job.created_at) return a.job.created_at > b.job.created_at;
  return records::text_less(b.job.id, a.job.id);
}

// The best `keep` jobs offered so far in an order, each id once: memory grows with `keep` and the
// jobs offered, never with the candidates passed over. A job offered again (read twice by a scan,
// or live and then archived) keeps its first place: its later offers never sort before it.
class BestJobs {
 public:
  BestJobs(uint64_t keep, RankedBefore before) : keep_(keep), before_(before) {}

  bool full() const { return heap_.size() >= keep_; }
  uint64_t size() const { return heap_.size(); }
  uint64_t keep() const { return keep_; }
  // The last kept job in the order; only when some job is kept.
  const Job& worst() const { return heap_.front().job; }

  void offer(Job job, uint64_t seq) {
    if (keep_ == 0 || ids_.contains(job.id)) return;
    Ranked entry{std::move(job), seq};
    if (full()) {
      if (!before_(entry, heap_.front())) return;
      std::pop_heap(heap_.begin(), heap_.end(), before_);
      ids_.erase(heap_.back().job.id);
      heap_.pop_back();
    }
    ids_.insert(entry.job.id);
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), before_);
  }

  // The kept jobs, best first.
  std::vector<Ranked> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), before_);
    ids_.clear();
    return std::move(heap_);
  }

 private:
  uint64_t keep_;
  RankedBefore before_;
  std::vector<Ranked> heap_;  // a heap in `before_`: its front is the worst kept job
  std::unordered_set<std::string> ids_;
};

using LeanVisitor = std::function<Status(Job)>;
// Whether a job created at the given time can still make the page; a document that cannot is not
// decoded.
using Admits = std::function<bool(int64_t created_at)>;

// The created_at of a document as the engine writes it (compact, keys in field order, the payload
// an array of numbers before it), found without decoding it; none for any other text. Quotes
// inside the texts before it are escaped, so its key is the first match.
std::optional<int64_t> written_created_at(std::string_view doc) {
  constexpr std::string_view kKey = "\"created_at\":";
  const size_t at = doc.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const char* end = doc.data() + doc.size();
  int64_t value = 0;
  const auto [next, error] = std::from_chars(doc.data() + at + kKey.size(), end, value);
  if (error != std::errc() || next == end || (*next != ',' && *next != '}')) return std::nullopt;
  return value;
}

// `doc` with its payload array emptied, when it is written as the engine writes it (the payload the
// first array, of byte values, after texts whose quotes are escaped); none otherwise. A listing
// drops the payload, so it need not decode it.
std::optional<std::string> without_payload(std::string_view doc) {
  constexpr std::string_view kKey = "\"payload\":[";
  const size_t open = doc.find(kKey);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t first = open + kKey.size();
  const size_t close = doc.find(']', first);
  if (close == std::string_view::npos) return std::nullopt;
  int value = 0;
  int digits = 0;
  for (size_t i = first; i <= close; ++i) {
    const char c = doc[i];
    if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return std::nullopt;  // a leading zero is no JSON number
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return std::nullopt;
    } else if ((c == ',' || c == ']') && (digits > 0 || (c == ']' && i == first))) {
      value = digits = 0;
    } else {
      return std::nullopt;
    }
  }
  std::string slim;
  slim.reserve(doc.size() - (close - first));
  slim.append(doc.substr(0, first)).append(doc.substr(close));
  return slim;
}

// Reads the documents of `ids` under `family` ("job" or "archived") in batches and hands each lean
// job to `visit`, in the order of the ids; missing and unreadable documents are passed over, and
// so are those `admits` turns away by their time.
Status visit_lean(Connection& conn, const redis::Store& b, std::string_view family,
                  const std::vector<std::string>& ids, const LeanVisitor& visit, const Admits& admits = {}) {
  const bool archived = family == "archived";
  return read_documents(conn, b, family, "job", ids, [&](const std::string& id, Result<std::optional<std::string>> read) -> Status {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, pass_over_unreadable_record("job", id, std::move(read)));
    if (!doc) return {};
    if (admits) {
      const std::optional<int64_t> created = written_created_at(*doc);
      if (created && !admits(*created)) return {};
    }
    const std::optional<std::string> slim = without_payload(*doc);
    Result<Job> job = decode_job_document(id, slim ? *slim : *doc);
    if (!job.ok()) {
      if (!sql_common::is_unreadable_job_error(job.error())) return std::move(job).error();
      sql_common::note_unreadable_job(id, job.error());
      return {};
    }
    make_lean(*job);
    if (archived) job->debounce_key.reset();
    return visit(std::move(*job));
  });
}

Result<std::vector<Job>> load_lean(Connection& conn, const redis::Store& b, std::string_view family,
                                   const std::vector<std::string>& ids) {
  std::vector<Job> out;
  KORVEL_TRY(visit_lean(conn, b, family, ids, [&](Job job) -> Status {
    out.push_back(std::move(job));
    return {};
  }));
  return out;
}

// A job's time in "jobs:all"; none where the score cannot stand for it exactly.
std::optional<int64_t> live_created_at(int64_t score) {
  if (score <= -kExactScore || score >= kExactScore) return std::nullopt;
  return -score;
}

// Walks a sorted set from the lowest score (after `from` when given) a page at a time, handing each
// page's members with their scores to `step`, until `step` answers false or the set ends. A page
// holds `wanted()` members, 1 to 500.
using ZsetStep = std::function<Result<bool>(ScoredMembers&)>;
using PageSize = std::function<size_t()>;
Status walk_zset(Connection& conn, const std::string& key, std::optional<ScoredMember> from, const PageSize& wanted,
                 const ZsetStep& step) {
  for (;;) {
    const size_t count = std::clamp<size_t>(wanted(), 1, kPage);
    KORVEL_ASSIGN_OR_RETURN(ScoredMembers page,
                            zset_page_up_to(conn, key, from, std::numeric_limits<int64_t>::max(), count));
    if (page.empty()) return {};
    ScoredMember last = page.back();
    const bool last_page = page.size() < count;
    KORVEL_ASSIGN_OR_RETURN(const bool more, step(page));
    if (!more || last_page) return {};
    from = std::move(last);
  }
}

size_t full_pages() { return kPage; }

// Hands the lean documents of every member of the sorted set `index` ("jobs:all", "archived:all")
// to `visit` in the set's order.
Status visit_zset_jobs(Connection& conn, const redis::Store& b, std::string_view index, std::string_view family,
                       const LeanVisitor& visit, const Admits& admits = {}) {
  return walk_zset(conn, key(b, {index, "all"}), std::nullopt, &full_pages, [&](ScoredMembers& page) -> Result<bool> {
    std::vector<std::string> ids;
    ids.reserve(page.size());
    for (ScoredMember& m : page) ids.push_back(std::move(m.first));
    KORVEL_TRY(visit_lean(conn, b, family, ids, visit, admits));
    return true;
  });
}

bool is_live(JobStatus status) { return status == JobStatus::Pending || status == JobStatus::Running; }

// How far an archived job's created_at may lie above its score in "archived:all" (see
// pipe_archive_entries).
Result<int64_t> archive_reach(Connection& conn, const redis::Store& b) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> lead, member_score(conn, archived_lead_key(b), "lead"));
  return std::max<int64_t>(lead.value_or(0), 0);
}

// Which of `ids` are members of the set `set`, in order.
Result<std::vector<bool>> set_members(Connection& conn, const std::string& set, const std::vector<std::string>& ids) {
  std::vector<bool> member(ids.size(), false);
  if (ids.empty()) return member;
  KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("SMISMEMBER").arg(set).args(ids)));
  const redis::ReplyView answers = r.view();
  for (size_t i = 0; i < ids.size() && i < answers.size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(const int64_t one, answers[i].integer());
    member[i] = one != 0;
  }
  return member;
}

// The newest time a job must reach to still make a page: none while any job can.
using Floor = std::function<std::optional<int64_t>()>;

// Whether a member scored `score` in "archived:all" can still make the page: its created_at lies at
// most `reach` above its score.
bool archived_can_enter(int64_t score, int64_t reach, const std::optional<int64_t>& lowest) {
  return !lowest || score >= saturating_sub(*lowest, reach);
}

// Hands `visit` the lean jobs of the status set the filter names (SSCAN a page at a time) with
// their positions in scan order: the set of a live status, or of a finished one while its index is
// incomplete (archive.h). The documents read are those of members that can still make the page by
// their place in "jobs:all" (their time) or in "archived:all" (how new they can be, against
// `floor()`). Those places are asked for while they spare documents: after a page where they spared
// fewer than an eighth, that many pages go without them, twice as many each time it happens again.
using RankedVisitor = std::function<void(Job, uint64_t)>;
Status visit_status_set(Connection& conn, const redis::Store& b, const sql::JobListFilter& filter,
                        const RankedVisitor& visit, const Admits& admits, const Floor& floor) {
  const bool live = is_live(*filter.status);
  const std::string set = live ? status_key(b, *filter.status)
                               : key(b, {"archived", "status", std::to_string(job_status_code(*filter.status))});
  const std::string index = key(b, {live ? "jobs" : "archived", "all"});
  int64_t reach = 0;
  if (!live) {
    KORVEL_ASSIGN_OR_RETURN(reach, archive_reach(conn, b));
  }
  uint64_t seq = 0;
  uint64_t unscored = 0;
  uint64_t next_unscored = 1;
  return visit_set_pages(conn, set, [&](std::vector<std::string>& members) -> Status {
    std::vector<std::string> ids;
    if (unscored > 0) {
      --unscored;
      ids = std::move(members);
    } else {
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<int64_t>> scores, member_scores(conn, index, members));
      const std::optional<int64_t> lowest = live ? std::nullopt : floor();
      for (size_t i = 0; i < members.size(); ++i) {
        // A member missing from the index is read: nothing tells how new it is.
        if (scores[i]) {
          const std::optional<int64_t> created = live ? live_created_at(*scores[i]) : std::nullopt;
          if (created ? !admits(*created) : !live && !archived_can_enter(*scores[i], reach, lowest)) continue;
        }
        ids.push_back(std::move(members[i]));
      }
      if ((members.size() - ids.size()) * 8 < members.size()) {
        unscored = next_unscored;
        next_unscored *= 2;
      } else {
        next_unscored = 1;
      }
    }
    return visit_lean(conn, b, live ? "job" : "archived", ids, [&](Job job) -> Status {
      visit(std::move(job), seq++);
      return {};
    }, admits);
  });
}

// Hands `visit` the lean archived jobs, the latest settled first, each with its position after
// every live one (positions in "archived:all" order), until the walk reaches jobs settled before
// `floor()`: an archived job's created_at lies above its score by no more than the archive's lead
// (see pipe_archive_entries), so none of those can be newer, and their documents are not read.
// Reads as many members as `keep` first, then more a page, at most 500. With `members_of`, only
// the members of that set are handed over, and the walk gives up (answers false) once it has read
// `budget` members without reaching its end.
Result<bool> visit_archive(Connection& conn, const redis::Store& b, uint64_t keep, const RankedVisitor& visit,
                           const Admits& admits, const Floor& floor, const std::string* members_of = nullptr,
                           uint64_t budget = std::numeric_limits<uint64_t>::max()) {
  const std::string index = key(b, {"archived", "all"});
  KORVEL_ASSIGN_OR_RETURN(const int64_t reach, archive_reach(conn, b));
  uint64_t seq = std::numeric_limits<uint64_t>::max();
  size_t count = static_cast<size_t>(std::clamp<uint64_t>(keep, 1, kPage));
  std::optional<records::KeysetCursor> position;
  for (;;) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, zset_page_after(conn, index, position, static_cast<int64_t>(count)));
    if (ids.empty()) return true;
    const size_t read = ids.size();
    // The scores of the read once some members can be passed over by them; else only the score of
    // the last member still in the set, where the next read goes on from.
    const std::optional<int64_t> lowest = floor();
    std::vector<std::optional<int64_t>> scores(read);
    if (lowest) {
      KORVEL_ASSIGN_OR_RETURN(scores, member_scores(conn, index, ids));
    }
    std::optional<records::KeysetCursor> next;
    for (size_t i = read; i-- > 0 && !next;) {
      if (!lowest) {
        KORVEL_ASSIGN_OR_RETURN(scores[i], member_score(conn, index, ids[i]));
      }
      if (scores[i]) next = records::KeysetCursor{*scores[i], ids[i]};
    }
    std::vector<bool> member;
    if (members_of) {
      KORVEL_ASSIGN_OR_RETURN(member, set_members(conn, *members_of, ids));
    }
    std::vector<std::string> wanted;
    for (size_t i = 0; i < read; ++i) {
      if ((!lowest || (scores[i] && archived_can_enter(*scores[i], reach, lowest))) && (!members_of || member[i])) {
        wanted.push_back(std::move(ids[i]));
      }
    }
    KORVEL_TRY(visit_lean(conn, b, "archived", wanted, [&](Job job) -> Status {
      visit(std::move(job), seq--);
      return {};
    }, admits));
    if (read < count || !next || !archived_can_enter(next->value, reach, floor())) return true;
    budget -= std::min<uint64_t>(budget, read);
    if (budget == 0) return false;
    position = std::move(next);
    count = std::min(kPage, count * 4);
  }
}

// The jobs of a finished status while its index is incomplete: the archive from the latest settled
// down, the members of the status's set only, while that reads no more than a few pages beyond
// the page (jobs settle soon after they are created); the status set otherwise.
Status visit_unindexed_status(Connection& conn, const redis::Store& b, const sql::JobListFilter& filter, uint64_t keep,
                              const RankedVisitor& visit, const Admits& admits, const Floor& floor) {
  const std::string set = key(b, {"archived", "status", std::to_string(job_status_code(*filter.status))});
  KORVEL_ASSIGN_OR_RETURN(const bool whole, visit_archive(conn, b, keep, visit, admits, floor, &set, keep + 2000));
  if (whole) return {};
  return visit_status_set(conn, b, filter, visit, admits, floor);
}

// `lowest` raised to the filter's created_after: no job created before that passes.
std::optional<int64_t> raised(std::optional<int64_t> lowest, const sql::JobListFilter& f) {
  if (!f.created_after) return lowest;
  return std::max(lowest.value_or(*f.created_after), *f.created_after);
}

bool in_created_range(int64_t created_at, const sql::JobListFilter& f) {
  return (!f.created_after || created_at >= *f.created_after) && (!f.created_before || created_at <= *f.created_before);
}

// Whether a filter tests fields only the documents hold ("jobs:all" holds the times).
bool needs_documents(const sql::JobListFilter& f) {
  return f.queue || f.task_name || f.metadata_like || f.error_like || f.ns;
}

// An index of jobs scored -created_at and the family of their documents: "jobs:all" (live, "job") or
// "archived:by_created:<code>" (an archived status, "archived").
struct CreatedIndex {
  std::string key;
  std::string_view family;
};

CreatedIndex live_index(const redis::Store& b) { return CreatedIndex{key(b, {"jobs", "all"}), "job"}; }

// The index of the jobs of `status`: "jobs:all" for a live status (a superset: the set of the
// status picks its members), "archived:by_created:<code>" for a finished one.
CreatedIndex status_index(const redis::Store& b, JobStatus status) {
  if (is_live(status)) return live_index(b);
  return CreatedIndex{archived_by_created_key(b, status), "archived"};
}

// An index scored -created_at from the newest job created at or before `newest` (from the newest
// of all without).
std::optional<ScoredMember> live_start(std::optional<int64_t> newest) {
  if (!newest) return std::nullopt;
  return ScoredMember{"", saturating_sub(0, *newest)};  // no id is empty: every job of that time follows
}

// Walks the jobs of `index` newest first (created_at descending, then id ascending), from the
// newest the filter lets through, handing `step` each page of entries the filter's
// created range can keep, `wanted()` entries a page, until `step` answers false or no older job
// can pass.
struct LiveEntry {
  std::string id;
  std::optional<int64_t> created_at;  // none where the score cannot stand for it
};
using LiveStep = std::function<Result<bool>(std::vector<LiveEntry>&)>;
Status walk_live(Connection& conn, const std::string& index, const sql::JobListFilter& filter,
                 std::optional<int64_t> newest, const PageSize& wanted, const LiveStep& step) {
  if (filter.created_before) newest = newest ? std::min(*newest, *filter.created_before) : *filter.created_before;
  return walk_zset(conn, index, live_start(newest), wanted, [&](ScoredMembers& page) -> Result<bool> {
    std::vector<LiveEntry> entries;
    bool older_than_range = false;
    for (ScoredMember& m : page) {
      const std::optional<int64_t> created = live_created_at(m.second);
      if (created && filter.created_after && *created < *filter.created_after) {
        older_than_range = true;
        break;
      }
      entries.push_back(LiveEntry{std::move(m.first), created});
    }
    KORVEL_ASSIGN_OR_RETURN(const bool more, step(entries));
    return more && !older_than_range;
  });
}

std::vector<std::string> ids_of(const std::vector<LiveEntry>& entries, size_t from, size_t to) {
  std::vector<std::string> ids;
  for (size_t i = from; i < to; ++i) ids.push_back(entries[i].id);
  return ids;
}

// `entries` less those that are not members of the set `set`.
Status keep_members(Connection& conn, const std::string& set, std::vector<LiveEntry>& entries) {
  std::vector<std::string> ids = ids_of(entries, 0, entries.size());
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> member, set_members(conn, set, ids));
  std::vector<LiveEntry> members;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (member[i]) members.push_back(std::move(entries[i]));
  }
  entries = std::move(members);
  return {};
}

// A live candidate of an offset page: its place in "jobs:all" and the position of its lean job
// among the kept ones, kept only where the job can still be on the page (read again once the page
// is known otherwise).
constexpr size_t kNotKept = std::numeric_limits<size_t>::max();
struct LivePlace {
  std::string id;
  std::optional<int64_t> created_at;
  size_t job = kNotKept;
};
// The live candidates with their kept jobs, in the order of the places.
struct LiveCandidates {
  std::vector<LivePlace> places;
  std::vector<Job> jobs;
};

// The candidates of an offset page in `index`, newest first, at most `keep` of them: its entries
// (members of the set `members_of` when given) whose documents decode and pass the filter. A
// document that does not decode takes no place. The jobs of the first `drop` places are not kept,
// only their ids and times: for "jobs:all", no more archived jobs than `drop` can come before a
// place, so those places lie before the page unless the archive grows while the listing reads.
Result<LiveCandidates> live_candidates(Connection& conn, const redis::Store& b, const CreatedIndex& index,
                                      const sql::JobListFilter& filter, uint64_t keep, uint64_t drop,
                                      const std::string* members_of = nullptr) {
  LiveCandidates candidates;
  std::vector<LivePlace>& kept = candidates.places;
  const bool by_documents = needs_documents(filter) || members_of;
  const auto wanted = [&] { return by_documents ? kPage : static_cast<size_t>(std::min<uint64_t>(kPage, keep - kept.size())); };
  KORVEL_TRY(walk_live(conn, index.key, filter, std::nullopt, wanted, [&](std::vector<LiveEntry>& entries) -> Result<bool> {
    if (members_of) KORVEL_TRY(keep_members(conn, *members_of, entries));
    // The documents in steps of what is still to be kept, unless the filter needs the documents.
    for (size_t at = 0; at < entries.size() && kept.size() < keep;) {
      const size_t to = needs_documents(filter) ? entries.size()
                                                : std::min<size_t>(entries.size(), at + (keep - kept.size()));
      // The jobs come in the order of the entries; one whose document is gone or does not decode
      // is passed over.
      size_t entry = at;
      KORVEL_TRY(visit_lean(conn, b, index.family, ids_of(entries, at, to), [&](Job job) -> Status {
        while (entry < to && entries[entry].id != job.id) ++entry;
        if (entry == to || kept.size() >= keep || !job_passes(job, filter)) return {};
        LiveEntry& e = entries[entry++];
        LivePlace place{std::move(e.id), e.created_at};
        if (kept.size() >= drop) {
          place.job = candidates.jobs.size();
          candidates.jobs.push_back(std::move(job));
        }
        kept.push_back(std::move(place));
        return {};
      }));
      at = to;
    }
    return kept.size() < keep;
  }));
  return candidates;
}

// Whether a listing of a finished status scans its set: while its index is incomplete.
Result<bool> archived_status_scanned(Connection& conn, const redis::Store& b, const sql::JobListFilter& filter) {
  if (!filter.status || is_live(*filter.status)) return false;
  KORVEL_ASSIGN_OR_RETURN(const bool complete, archived_by_created_complete(conn, b));
  return !complete;
}

// The set of a live status when a listing of it walks "jobs:all" instead of scanning the set:
// while the set holds a quarter of the live jobs or more, the walk checks at most four entries a
// member (and reads only the documents it keeps) where the scan checks every member. None for a
// finished status, whose own index holds only its members.
Result<std::optional<std::string>> live_status_walked(Connection& conn, const redis::Store& b, JobStatus status) {
  if (!is_live(status)) return std::optional<std::string>();
  std::string set = status_key(b, status);
  redis::Pipeline sizes;
  sizes.add(Command("SCARD").arg(set));
  sizes.add(Command("ZCARD").arg(key(b, {"jobs", "all"})));
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, sizes.run(conn));
  if (replies.replies.size() != 2) return std::optional<std::string>();
  KORVEL_ASSIGN_OR_RETURN(const int64_t members, replies.replies[0].integer());
  KORVEL_ASSIGN_OR_RETURN(const int64_t indexed, replies.replies[1].integer());
  if (members == 0 || members * 4 < indexed) return std::optional<std::string>();
  return std::optional<std::string>(std::move(set));
}

// The newest time a job must beat to make the first `end` places of a page that holds the live
// candidates: the time of the last of them when they fill it.
std::optional<int64_t> live_floor(const std::vector<LivePlace>& live, uint64_t end) {
  if (live.size() < end) return std::nullopt;
  return live.back().created_at;
}

// One position of an offset page: a live candidate or an archived job.
struct PagePlace {
  LivePlace* live = nullptr;
  Job* archived = nullptr;
};

// The places of an offset page from the live candidates, in "jobs:all" order, and the best archived
// jobs, in the listing's order; equal times list live first. A job read live and then archived
// (it settled while the listing read) takes its live place once.
std::vector<PagePlace> merge_places(std::vector<LivePlace>& live, std::vector<Ranked>& archived, uint64_t skip,
                                    uint64_t end) {
  std::unordered_set<std::string_view> both;
  if (!archived.empty()) {
    std::unordered_set<std::string_view> archived_ids;
    for (const Ranked& r : archived) archived_ids.insert(r.job.id);
    for (const LivePlace& e : live) {
      if (archived_ids.contains(e.id)) both.insert(e.id);
    }
  }
  std::vector<PagePlace> page;
  uint64_t pos = 0;
  size_t next = 0;
  const auto place = [&](PagePlace p) {
    if (pos++ >= skip) page.push_back(p);
  };
  const auto take_archived = [&] {
    Job& job = archived[next++].job;
    if (!both.contains(job.id)) place(PagePlace{nullptr, &job});
  };
  for (LivePlace& e : live) {
    while (pos < end && next < archived.size() && e.created_at && archived[next].job.created_at > *e.created_at) {
      take_archived();
    }
    if (pos >= end) return page;
    place(PagePlace{&e, nullptr});
  }
  while (pos < end && next < archived.size()) take_archived();
  return page;
}

// The jobs of an offset page's places. A live place whose job was not kept is read now, and from
// the archive when it settled meanwhile (passed over when it is gone from both). A page of live
// places whose jobs were all kept is those jobs, handed over as they are.
Result<std::vector<Job>> read_places(Connection& conn, const redis::Store& b, const sql::JobListFilter& filter,
                                     std::vector<PagePlace>& places, std::vector<Job>& kept) {
  std::vector<std::string> ids;
  bool all_kept = true;
  for (const PagePlace& p : places) {
    if (p.live && p.live->job == kNotKept) ids.push_back(p.live->id);
    all_kept = all_kept && p.live && p.live->job != kNotKept;
  }
  if (all_kept) {
    // Consecutive live places: their jobs were kept one after another.
    if (places.empty()) return std::vector<Job>{};
    const size_t first = places.front().live->job;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first));
    kept.resize(places.size());
    return std::move(kept);
  }
  std::unordered_map<std::string, Job> read;
  if (!ids.empty()) {
    const auto keep = [&](Job job) -> Status {
      if (job_passes(job, filter)) read.emplace(job.id, std::move(job));
      return {};
    };
    KORVEL_TRY(visit_lean(conn, b, "job", ids, keep));
    std::erase_if(ids, [&](const std::string& id) { return read.contains(id); });
    KORVEL_TRY(visit_lean(conn, b, "archived", ids, keep));
  }
  std::vector<Job> out;
  out.reserve(places.size());
  for (PagePlace& p : places) {
    if (p.archived) {
      out.push_back(std::move(*p.archived));
    } else if (p.live->job != kNotKept) {
      out.push_back(std::move(kept[p.live->job]));
    } else if (auto it = read.find(p.live->id); it != read.end()) {
      out.push_back(std::move(it->second));
    }
  }
  return out;
}

Result<std::vector<Job>> page_of(std::vector<Ranked> best, uint64_t skip) {
  std::vector<Job> out;
  for (size_t i = skip; i < best.size(); ++i) out.push_back(std::move(best[i].job));
  return out;
}

}  // namespace

void make_lean(Job& job) {
  job.payload.clear();
  job.result.reset();
}

Result<std::vector<Job>> load_jobs(Connection& conn, const redis::Store& b, const std::vector<std::string>& ids) {
  return load_lean(conn, b, "job", ids);
}

Result<std::vector<Job>> load_archived_jobs(Connection& conn, const redis::Store& b,
                                            const std::vector<std::string>& ids) {
  return load_lean(conn, b, "archived", ids);
}

Status visit_all_jobs(Connection& conn, const redis::Store& b, const StoredJobVisitor& visit) {
  KORVEL_TRY(visit_zset_jobs(conn, b, "jobs", "job", [&](Job job) { return visit(std::move(job), false); }));
  return visit_zset_jobs(conn, b, "archived", "archived", [&](Job job) { return visit(std::move(job), true); });
}

bool job_passes(const Job& j, const sql::JobListFilter& f) {
  const auto contains = [](const std::optional<std::string>& field, const std::optional<std::string>& wanted) {
    return !wanted || (field && field->find(*wanted) != std::string::npos);
  };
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
  if (limit < 1) return std::vector<Job>{};
  const auto skip = static_cast<uint64_t>(std::max<int64_t>(offset, 0));
  const auto end = static_cast<uint64_t>(saturating_add(static_cast<int64_t>(skip), limit));
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<Job>> {
    // A finished status's set read while its index is incomplete lists in the index's order, so a
    // listing paged across the end of the backfill neither repeats nor misses a job.
    KORVEL_ASSIGN_OR_RETURN(const bool archived_scan, archived_status_scanned(conn, b, filter));
    BestJobs best(end, archived_scan ? &index_before : &offset_before);
    const auto offer = [&](Job job, uint64_t seq) {
      if (job_passes(job, filter)) best.offer(std::move(job), seq);
    };
    // A live status set's positions only grow as the jobs are read, so a full page takes only newer
    // jobs from it; the archive is read from its end, and a finished status's set is ordered by id
    // among equal times, so a job of the same time can still enter.
    const auto admits = [&](int64_t created_at) {
      return in_created_range(created_at, filter) &&
             (!best.full() || created_at > best.worst().created_at ||
              ((!filter.status || archived_scan) && created_at == best.worst().created_at));
    };
    const auto best_floor = [&]() -> std::optional<int64_t> {
      return raised(best.full() ? std::optional<int64_t>(best.worst().created_at) : std::nullopt, filter);
    };
    if (filter.status) {
      const CreatedIndex index = status_index(b, *filter.status);
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> walked, live_status_walked(conn, b, *filter.status));
      if (walked || (!is_live(*filter.status) && !archived_scan)) {
        // The members of the status in the index's order (of the set `walked` in "jobs:all").
        // Only the jobs of the places from `skip` on are kept: those are the page.
        KORVEL_ASSIGN_OR_RETURN(LiveCandidates listed,
                                live_candidates(conn, b, index, filter, end, skip, walked ? &*walked : nullptr));
        return std::move(listed.jobs);
      }
      if (archived_scan) {
        KORVEL_TRY(visit_unindexed_status(conn, b, filter, end, offer, admits, best_floor));
      } else {
        KORVEL_TRY(visit_status_set(conn, b, filter, offer, admits, best_floor));
      }
      return page_of(std::move(best).take_sorted(), skip);
    }
    // The live jobs first, then the archive: a job that settles while the listing reads is either
    // still live when the live walk passes it or already archived when the archive is read.
    KORVEL_ASSIGN_OR_RETURN(Reply archived_count, conn.query(Command("ZCARD").arg(key(b, {"archived", "all"}))));
    KORVEL_ASSIGN_OR_RETURN(const int64_t archive_size, archived_count.view().integer());
    const uint64_t drop = skip - std::min<uint64_t>(skip, static_cast<uint64_t>(std::max<int64_t>(archive_size, 0)));
    KORVEL_ASSIGN_OR_RETURN(LiveCandidates live, live_candidates(conn, b, live_index(b), filter, end, drop));
    const std::optional<int64_t> live_newest_out = live_floor(live.places, end);
    // An archived job takes a place only when it is newer than the live candidate it would push out
    // (equal times list live first), and no older than the last archived job kept when they fill it.
    const auto archived_admits = [&](int64_t created_at) {
      return admits(created_at) && (!live_newest_out || created_at > *live_newest_out);
    };
    const auto floor = [&]() -> std::optional<int64_t> {
      std::optional<int64_t> lowest = live_newest_out;
      if (best.full()) lowest = std::max(lowest.value_or(best.worst().created_at), best.worst().created_at);
      return raised(lowest, filter);
    };
    KORVEL_TRY(visit_archive(conn, b, end, offer, archived_admits, floor));
    std::vector<Ranked> archived = std::move(best).take_sorted();
    std::vector<PagePlace> places = merge_places(live.places, archived, skip, end);
    return read_places(conn, b, filter, places, live.jobs);
  });
}

Result<std::vector<Job>> list_jobs_after(const redis::Store& b, const sql::JobListFilter& filter, int64_t limit,
                                         const std::optional<records::KeysetCursor>& cursor) {
  if (limit < 1) return std::vector<Job>{};
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<Job>> {
    BestJobs best(static_cast<uint64_t>(limit), &keyset_before);
    const auto after_cursor = [&](const Job& j) {
      return !cursor || j.created_at < cursor->value || (j.created_at == cursor->value && j.id < cursor->id);
    };
    const auto offer = [&](Job job, uint64_t) {
      if (job_passes(job, filter) && after_cursor(job)) best.offer(std::move(job), 0);
    };
    const auto offer_indexed = [&](Job job) -> Status {
      offer(std::move(job), 0);
      return {};
    };
    const auto admits = [&](int64_t created_at) {
      return in_created_range(created_at, filter) && (!cursor || created_at <= cursor->value) &&
             (!best.full() || created_at >= best.worst().created_at);
    };
    const auto floor = [&]() -> std::optional<int64_t> {
      return raised(best.full() ? std::optional<int64_t>(best.worst().created_at) : std::nullopt, filter);
    };
    // The jobs of `index` (members of the set `members_of` when given) from the cursor on.
    const auto walk_index = [&](const CreatedIndex& index, const std::string* members_of) -> Status {
      const bool by_documents = needs_documents(filter) || members_of;
      const std::optional<int64_t> newest = cursor ? std::optional<int64_t>(cursor->value) : std::nullopt;
      const auto wanted = [&] { return by_documents || best.full() ? kPage : best.keep() - best.size(); };
      return walk_live(conn, index.key, filter, newest, wanted, [&](std::vector<LiveEntry>& entries) -> Result<bool> {
        if (members_of) KORVEL_TRY(keep_members(conn, *members_of, entries));
        for (size_t at = 0; at < entries.size();) {
          // Once the page is full only jobs no older than its last can still enter it.
          size_t to = at;
          if (best.full()) {
            const int64_t oldest = best.worst().created_at;
            while (to < entries.size() && to - at < kPage &&
                   (!entries[to].created_at || *entries[to].created_at >= oldest)) {
              ++to;
            }
            if (to == at) return false;
          } else {
            to = needs_documents(filter) ? entries.size() : std::min(entries.size(), at + (best.keep() - best.size()));
          }
          KORVEL_TRY(visit_lean(conn, b, index.family, ids_of(entries, at, to), offer_indexed));
          at = to;
        }
        return true;
      });
    };
    if (filter.status) {
      const CreatedIndex index = status_index(b, *filter.status);
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> walked, live_status_walked(conn, b, *filter.status));
      KORVEL_ASSIGN_OR_RETURN(const bool archived_scan, archived_status_scanned(conn, b, filter));
      if (walked || (!is_live(*filter.status) && !archived_scan)) {
        KORVEL_TRY(walk_index(index, walked ? &*walked : nullptr));
      } else if (archived_scan) {
        KORVEL_TRY(visit_unindexed_status(conn, b, filter, best.keep(), offer, admits, floor));
      } else {
        KORVEL_TRY(visit_status_set(conn, b, filter, offer, admits, floor));
      }
    } else {
      // The live jobs first, then the archive, as in offset pages.
      KORVEL_TRY(walk_index(live_index(b), nullptr));
      KORVEL_TRY(visit_archive(conn, b, best.keep(), offer, admits, floor));
    }
    std::vector<Job> page;
    for (Ranked& r : std::move(best).take_sorted()) page.push_back(std::move(r.job));
    return page;
  });
}

}  // namespace korvel::storage::redis_backend
