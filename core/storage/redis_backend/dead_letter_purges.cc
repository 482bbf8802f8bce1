// Bulk removal of dead-letter entries on Redis: purges by age and by task, the retention purge and
// its count, and the per-namespace trim with the namespace-index backfill.
#include <functional>

#include "core/clock/saturating.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/documents.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;
using redis::Reply;

namespace {

// A reply shorter than this tells purge_dead that the index is exhausted, so its LIMIT and its end
// check must use the same value.
constexpr int64_t kPurgeRound = 500;
constexpr int64_t kScanCount = 500;
constexpr int64_t kTrimBatch = 500;
constexpr int kTrimBatchesPerCall = 200;

// Walks dlq:all with ZSCAN from `cursor` (one step when `one_step`), calling `visit` with the
// members of each step; returns the cursor where the walk stopped (0 at the end).
Result<uint64_t> scan_index(Connection& conn, const redis::Store& b, uint64_t cursor, bool one_step,
                            const std::function<Status(const std::vector<std::string>&)>& visit) {
  // The body runs before the cursor is tested, because 0 is both the cursor that starts a walk and
  // the one Redis returns at its end.
  do {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZSCAN").arg(dlq_all_key(b)).arg(cursor).arg("COUNT")
                                                    .arg(kScanCount)));
    KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
    cursor = page.first;
    std::vector<std::string> members;
    for (size_t i = 0; i < page.second.size(); i += 2) members.push_back(std::move(page.second[i]));
    // An error from the visit ends the walk. A step may bring no members while the cursor is not
    // yet 0, so an empty list is not the end.
    KORVEL_TRY(visit(members));
  } while (cursor != 0 && !one_step);
  return cursor;
}

Status run_unless_empty(Connection& conn, const Pipeline& pipeline) {
  if (pipeline.empty()) return {};
  KORVEL_TRY(pipeline.run(conn));
  return {};
}

}  // namespace

Result<uint64_t> purge_dead(const redis::Store& b, int64_t cutoff, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    uint64_t total = 0;
    // Counts the entries this call leaves in place. The range is queried afresh each round and
    // removed members have dropped out of it, so only those left at its head need skipping: if 480
    // of the first 500 are removed, the next round starts at offset 20, not 500.
    int64_t offset = 0;
    while (true) {
      KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZRANGEBYSCORE").arg(dlq_all_key(b)).arg("-inf")
                                                      .arg("(" + std::to_string(cutoff)).arg("LIMIT").arg(offset)
                                                      .arg(kPurgeRound)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
      if (ids.empty()) return total;
      Pipeline pipeline;
      KORVEL_TRY(read_documents(conn, b, "dlq", kDeadLetter, ids, [&](const std::string& id, Result<std::optional<std::string>> doc) -> Status {
        std::optional<DeadJobEntry> entry = dead_entry_passing_over(id, doc);
        if (entry && (!ns || entry->ns == ns)) {
          delete_dead_entry(b, pipeline, id, *entry);
          ++total;
        } else if (!ns && doc.ok() && !*doc) {  // a member whose document is gone
          // Without its document an entry's namespace is unknown, so a purge limited to one
          // namespace leaves the member alone. The doc.ok() test keeps a failed read from passing
          // for a missing document.
          pipeline.add(Command("ZREM").arg(dlq_all_key(b)).arg(id), true);
          ++total;
        } else {
          ++offset;
        }
        return {};
      }));
      // The removals must reach the server before the next range query, since offset counts on
      // them being gone.
      KORVEL_TRY(run_unless_empty(conn, pipeline));
      if (static_cast<int64_t>(ids.size()) < kPurgeRound) return total;
    }
  });
}

Result<uint64_t> purge_dead_by_task(const redis::Store& b, const std::string& task_name,
                                    const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    // Takes all ids in one reply, then loads one document at a time. Removals are only queued
    // meanwhile, so a load that fails the call leaves every entry in place.
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZREVRANGE").arg(dlq_all_key(b)).arg(0).arg(-1)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
    Pipeline pipeline;
    uint64_t kept = 0;
    for (const std::string& id : ids) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, load_dead_entry_passing_over(conn, b, id));
      if (!entry || entry->task_name != task_name || (ns && entry->ns != ns)) continue;
      delete_dead_entry(b, pipeline, id, *entry);
      ++kept;
    }
    KORVEL_TRY(run_unless_empty(conn, pipeline));
    return kept;
  });
}

bool dead_entry_due(const DeadJobEntry& entry, std::optional<int64_t> cutoff, int64_t now) {
  // An entry's own TTL replaces the window. With failed_at 1000 and a TTL of 500 it expires at
  // 1500, so it is not due when now is 1500 but is at 1501, whatever the cutoff says.
  if (entry.result_ttl_ms) {
    int64_t expires = 0;
    // Guards against a huge TTL whose sum would wrap to a negative time and make the entry look
    // long expired.
    if (__builtin_add_overflow(entry.failed_at, *entry.result_ttl_ms, &expires)) return false;
    return expires < now;
  }
  return cutoff && entry.failed_at < *cutoff;
}

Result<uint64_t> purge_dead_with_ttl(const redis::Store& b, std::optional<int64_t> cutoff, int64_t now,
                                     const std::optional<std::optional<std::string>>& scope) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    uint64_t total = 0;
    // The whole index is walked, since an entry's TTL can make it due at any position. Each step's
    // removals are sent before the next step is read, so they stay done when a later one fails.
    KORVEL_TRY(scan_index(conn, b, 0, false, [&](const std::vector<std::string>& ids) -> Status {
      KORVEL_ASSIGN_OR_RETURN(auto entries, read_dead_entries(conn, b, ids));
      Pipeline pipeline;
      for (const auto& [id, entry] : entries) {
        if ((scope && entry.ns != *scope) || !dead_entry_due(entry, cutoff, now)) continue;
        delete_dead_entry(b, pipeline, id, entry);
        ++total;
      }
      return run_unless_empty(conn, pipeline);
    }));
    return total;
  });
}

Result<uint64_t> count_dead_before(const redis::Store& b, std::optional<int64_t> cutoff, int64_t now) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    uint64_t total = 0;
    KORVEL_TRY(scan_index(conn, b, 0, false, [&](const std::vector<std::string>& ids) -> Status {
      KORVEL_ASSIGN_OR_RETURN(auto entries, read_dead_entries(conn, b, ids));
      for (const auto& [id, entry] : entries) total += dead_entry_due(entry, cutoff, now) ? 1 : 0;
      return {};
    }));
    return total;
  });
}

namespace {

// One step of entering the entries written before the namespace index existed into it.
Status backfill_step(Connection& conn, const redis::Store& b) {
  const std::string flag = key(b, {"dlq", "by_ns", "backfilled"});
  const std::string cursor_key = key(b, {"dlq", "by_ns", "cursor"});
  KORVEL_ASSIGN_OR_RETURN(Reply done, conn.query(Command("GET").arg(flag)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> done_value, done.view().optional_bytes());
  if (done_value) return {};
  KORVEL_ASSIGN_OR_RETURN(Reply stored, conn.query(Command("GET").arg(cursor_key)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> from, stored.view().optional_number());
  KORVEL_ASSIGN_OR_RETURN(
      const uint64_t next,
      scan_index(conn, b, static_cast<uint64_t>(from.value_or(0)), true, [&](const std::vector<std::string>& ids) -> Status {
        KORVEL_ASSIGN_OR_RETURN(auto entries, read_dead_entries(conn, b, ids));
        Pipeline pipeline;
        for (const auto& [id, entry] : entries) {
          // ZADD of a member already present with the same score changes nothing, so an entry
          // indexed when written or scanned twice does no harm.
          pipeline.add(Command("ZADD").arg(dlq_by_ns_key(b, entry.ns)).arg(entry.failed_at).arg(id), true);
        }
        return run_unless_empty(conn, pipeline);
      }));
  if (next != 0) {
    // Stored only after the step's members are in the index: after an earlier failure the next
    // call repeats the step instead of skipping its entries.
    KORVEL_TRY(conn.query(Command("SET").arg(cursor_key).arg(next)));
    return {};
  }
  // The flag is set before the cursor is dropped. If the call stops in between, the leftover
  // cursor is never read, because the flag is checked first; the other order could restart the
  // whole scan.
  KORVEL_TRY(conn.query(Command("SET").arg(flag).arg("1")));
  KORVEL_TRY(conn.query(Command("DEL").arg(cursor_key)));
  return {};
}

}  // namespace

Result<uint64_t> trim_dead_over(const redis::Store& b, const std::optional<std::string>& ns, int64_t cap) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    // Runs before the count, so that ZCARD includes the old entries this step has just entered.
    KORVEL_TRY(backfill_step(conn, b));
    const std::string index = dlq_by_ns_key(b, ns);
    KORVEL_ASSIGN_OR_RETURN(Reply counted, conn.query(Command("ZCARD").arg(index)));
    KORVEL_ASSIGN_OR_RETURN(const int64_t count, counted.view().integer());
    int64_t excess = saturating_sub(count, std::max<int64_t>(cap, 0));
    uint64_t removed = 0;
    int64_t kept = 0;  // entries passed over, at the head of the index
    for (int batch = 0; excess > 0 && batch < kTrimBatchesPerCall; ++batch) {
      const int64_t take = std::min(excess, kTrimBatch);
      // ZRANGE includes both ends, hence the - 1: with 3 entries kept and 500 to take it reads
      // ranks 3 to 502. The ranks below hold entries that earlier batches passed over.
      KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZRANGE").arg(index).arg(kept).arg(kept + take - 1)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
      if (ids.empty()) break;
      Pipeline pipeline;
      KORVEL_TRY(read_documents(conn, b, "dlq", kDeadLetter, ids, [&](const std::string& id, Result<std::optional<std::string>> doc) -> Status {
        if (std::optional<DeadJobEntry> entry = dead_entry_passing_over(id, doc)) {
          delete_dead_entry(b, pipeline, id, *entry);
          ++removed;
        } else if (doc.ok() && !*doc) {  // a member whose document is gone
          // Cleans only this namespace's index and, unlike purge_dead, leaves the dropped member
          // out of the returned number.
          pipeline.add(Command("ZREM").arg(index).arg(id), true);
        } else {
          ++kept;
        }
        return {};
      }));
      KORVEL_TRY(run_unless_empty(conn, pipeline));
      excess -= static_cast<int64_t>(ids.size());
    }
    return removed;
  });
}

}  // namespace korvel::storage::redis_backend
