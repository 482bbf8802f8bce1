// The dead-letter listings on Redis: dlq:all is the only index; namespace, queue and task filters
// run on the decoded documents.
#include <algorithm>
#include <functional>

#include "core/clock/saturating.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/zset_page.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Reply;

namespace {

using EntryFilter = std::function<bool(const DeadJobEntry&)>;

// The entries that pass `keep`, newest first, after the first `offset` of them: "dlq:all" is read
// a page at a time, only as far as the page reaches.
Result<std::vector<DeadJobSummary>> filtered_offset_page(const redis::Store& b, int64_t limit, int64_t offset,
                                                         const EntryFilter& keep) {
  // Answered without checking out a connection.
  if (limit < 1) return std::vector<DeadJobSummary>{};
  // A negative offset counts as 0.
  const int64_t skip = std::max<int64_t>(offset, 0);
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<DeadJobSummary>> {
    std::vector<DeadJobSummary> out;
    int64_t kept = 0;
    // Tells the walk one of three things about an id: no usable entry (a default visit without a
    // position), an entry that the filter rejects (position only), or a match (position and
    // `kept`). Matches inside the skipped offset are marked as kept too, since the walk's limit
    // covers them.
    const auto read = [&](const std::string& id) -> Result<ZsetVisit> {
      KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, load_dead_entry_passing_over(conn, b, id));
      if (!entry) return ZsetVisit{};
      ZsetVisit visited{records::KeysetCursor{entry->failed_at, id}};
      if (!keep(*entry)) return visited;
      visited.kept = true;
      // `kept` counts matches, not ids read. With offset 2 and limit 3 the walk is asked for 5
      // matches: the first two are counted but left out, the next three are returned.
      if (kept++ >= skip) out.push_back(dead_summary_of(*entry));
      return visited;
    };
    // The sum saturates, so a huge offset plus limit cannot overflow into a negative count.
    KORVEL_TRY(walk_zset_after(conn, dlq_all_key(b), std::nullopt, saturating_add(skip, limit), read));
    return out;
  });
}

// Without a namespace every entry passes; with one, an entry that has no namespace does not.
bool in_namespace(const DeadJobEntry& e, const std::optional<std::string>& ns) { return !ns || e.ns == ns; }

}  // namespace

Result<std::vector<DeadJobSummary>> dead_letters(const redis::Store& b, int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns) {
  // An offset within a namespace has to count matching entries, which ranks in the shared index
  // cannot give, so this case reads the documents from the newest on.
  if (ns) return filtered_offset_page(b, limit, offset, [&](const DeadJobEntry& e) { return e.ns == ns; });
  if (limit < 1) return std::vector<DeadJobSummary>{};
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<DeadJobSummary>> {
    std::vector<DeadJobSummary> out;
    // Unfiltered, the offset is a rank in the index, so the documents before it are not loaded. An
    // id whose entry cannot be loaded still uses up its rank: with limit 10 and two such ids the
    // page has 8 entries, and a short page does not prove that the list has ended.
    KORVEL_TRY(visit_ranks_newest_first(conn, dlq_all_key(b), offset, limit, [&](const std::vector<std::string>& ids) -> Status {
      for (const std::string& id : ids) {
        KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, load_dead_entry_passing_over(conn, b, id));
        if (entry) out.push_back(dead_summary_of(*entry));
      }
      return {};
    }));
    return out;
  });
}

Result<std::vector<DeadJobSummary>> dead_letters_by_task(const redis::Store& b, const std::string& task_name,
                                                         int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns) {
  return filtered_offset_page(b, limit, offset, [&](const DeadJobEntry& e) {
    return e.task_name == task_name && in_namespace(e, ns);
  });
}

// Continues from `cursor` instead of counting an offset, so the entries of earlier pages are not
// loaded again. Absent filters match everything, and those given must all match.
Result<std::vector<DeadJobSummary>> dead_letters_after(const redis::Store& b, const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, int64_t limit,
                                                       const std::optional<records::KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns) {
  std::vector<DeadJobSummary> out;
  if (limit < 1) return out;
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<DeadJobSummary>> {
    const auto read = [&](const std::string& id) -> Result<ZsetVisit> {
      KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, load_dead_entry_passing_over(conn, b, id));
      if (!entry) return ZsetVisit{};
      // Set before the filter runs, so that a rejected entry still reports its place in the order
      // of failure time and id.
      ZsetVisit visited{records::KeysetCursor{entry->failed_at, id}};
      if ((queue && entry->queue != *queue) || (task_name && entry->task_name != *task_name) ||
          !in_namespace(*entry, ns)) {
        return visited;
      }
      out.push_back(dead_summary_of(*entry));
      visited.kept = true;
      return visited;
    };
    KORVEL_TRY(walk_zset_after(conn, dlq_all_key(b), cursor, limit, read));
    // `out` belongs to the enclosing function and is only captured by reference, so a plain return
    // would copy it; the move avoids that.
    return std::move(out);
  });
}

}  // namespace korvel::storage::redis_backend
