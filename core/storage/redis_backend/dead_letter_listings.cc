// The dead-letter listings on Redis: dlq:all is the only index; namespace, queue and task filters
// run on the decoded documents.
#include <functional>

#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/zset_page.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Reply;

namespace {

using EntryFilter = std::function<bool(const DeadJobEntry&)>;

// Reads `ids` in order, keeping the entries that pass `keep`, until `offset` + `limit` are kept;
// returns the kept entries after the first `offset`.
Result<std::vector<DeadJobSummary>> read_filtered(Connection& conn, const redis::Store& b,
                                                  const std::vector<std::string>& ids, int64_t limit, int64_t offset,
                                                  const EntryFilter& keep) {
  const auto skip = static_cast<size_t>(std::max<int64_t>(offset, 0));
  const auto want = static_cast<size_t>(limit);
  std::vector<DeadJobSummary> out;
  size_t kept = 0;
  for (const std::string& id : ids) {
    if (out.size() >= want) break;
    KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, load_dead_entry_passing_over(conn, b, id));
    if (!entry || !keep(*entry)) continue;
    if (kept++ >= skip) out.push_back(dead_summary_of(*entry));
  }
  return out;
}

Result<std::vector<DeadJobSummary>> filtered_offset_page(const redis::Store& b, int64_t limit, int64_t offset,
                                                         const EntryFilter& keep) {
  if (limit < 1) return std::vector<DeadJobSummary>{};
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<DeadJobSummary>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZREVRANGE").arg(dlq_all_key(b)).arg(0).arg(-1)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
    return read_filtered(conn, b, ids, limit, offset, keep);
  });
}

bool in_namespace(const DeadJobEntry& e, const std::optional<std::string>& ns) { return !ns || e.ns == ns; }

}  // namespace

Result<std::vector<DeadJobSummary>> dead_letters(const redis::Store& b, int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns) {
  if (ns) return filtered_offset_page(b, limit, offset, [&](const DeadJobEntry& e) { return e.ns == ns; });
  if (limit < 1) return std::vector<DeadJobSummary>{};
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<DeadJobSummary>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZREVRANGEBYSCORE").arg(dlq_all_key(b)).arg("+inf").arg("-inf")
                                                    .arg("LIMIT").arg(std::max<int64_t>(offset, 0)).arg(limit)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
    return read_filtered(conn, b, ids, limit, 0, [](const DeadJobEntry&) { return true; });
  });
}

Result<std::vector<DeadJobSummary>> dead_letters_by_task(const redis::Store& b, const std::string& task_name,
                                                         int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns) {
  return filtered_offset_page(b, limit, offset, [&](const DeadJobEntry& e) {
    return e.task_name == task_name && in_namespace(e, ns);
  });
}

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
    return std::move(out);
  });
}

}  // namespace korvel::storage::redis_backend
