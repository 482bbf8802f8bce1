/*
 * Stores audit records and deletes old ones through time-scored indexes. append_audit derives a
 * record's document key and index keys from its fields and hands both to one script. prune_audit
 * runs purge_audit_before over two indexes on one connection. That walk reads each document back
 * to rebuild the token and target keys, so both directions must keep using the same key helpers,
 * or deletions would miss entries.
 */
#include "core/storage/redis_backend/audit.h"

#include "core/log/log.h"
#include "core/redis/pipeline.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;
using redis::Connection;
using redis::Pipeline;

constexpr std::string_view kTarget = "korvel_core::storage::redis_backend::audit";
// Ids read and removed per round; a page shorter than this also tells the purge that the index has
// no more old entries.
constexpr int64_t kPurgePage = 500;

// KEYS = [the document key, then the index keys]; ARGV = [the document, the score, the id].
constexpr const char* kInsertScript = R"lua(
if not redis.call('SET', KEYS[1], ARGV[1], 'NX') then return 0 end
for i = 2, #KEYS do redis.call('ZADD', KEYS[i], ARGV[2], ARGV[3]) end
return 1
)lua";

// Built on first use and shared by later calls.
const redis::Script& insert_script() {
  static const redis::Script script(kInsertScript);
  return script;
}

std::string record_key(const redis::Store& b, const std::string& id) { return key(b, {"audit", "rec", id}); }
std::string all_key(const redis::Store& b, const std::string& ns) { return key(b, {"audit", "all", ns}); }
std::string read_key(const redis::Store& b, const std::string& ns) { return key(b, {"audit", "read", ns}); }
std::string token_key(const redis::Store& b, const std::string& ns, const std::string& token) {
  return key(b, {"audit", "token", ns, token});
}
std::string target_key(const redis::Store& b, const std::string& ns, const std::string& kind, const std::string& target) {
  return key(b, {"audit", "target", ns, kind, target});
}

}  // namespace

// Sending a stored id again changes nothing: the script's SET with NX fails and it returns before
// any ZADD.
Status append_audit(const redis::Store& b, const std::vector<AuditRecord>& records) {
  if (records.empty()) return {};
  Pipeline p;
  for (const AuditRecord& r : records) {
    // The document key must come first, since the script SETs KEYS[1] and treats the keys after it
    // as sorted sets. A read record with a target passes five keys, a plain one three.
    std::vector<std::string> keys{record_key(b, r.id), all_key(b, r.ns), token_key(b, r.ns, r.token_id)};
    if (r.target_kind && r.target) keys.push_back(target_key(b, r.ns, *r.target_kind, *r.target));
    if (r.access == "read") keys.push_back(read_key(b, r.ns));
    p.add(redis::eval_command(insert_script(), keys, {r.write_json(), std::to_string(r.at_ms), r.id}), true);
  }
  return with_connection(b, [&](Connection& c) -> Status {
    KORVEL_TRY(p.run(c));
    return {};
  });
}

// A read record the first walk deletes also leaves the read index, so the second walk does not
// count it again. If the second walk fails, the error is returned and the first walk's count is
// lost, though its deletions stand.
Result<int64_t> prune_audit(const redis::Store& b, const std::string& ns, int64_t cutoff, int64_t read_cutoff) {
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(int64_t all, purge_audit_before(c, b, ns, all_key(b, ns), cutoff));
    KORVEL_ASSIGN_OR_RETURN(int64_t read, purge_audit_before(c, b, ns, read_key(b, ns), read_cutoff));
    return all + read;
  });
}

// `index_key` must be the "all" or "read" index of the same `ns`: only those two lose every id of
// a page, and the loop advances by that removal alone. With another index a full page would come
// back unchanged each round.
Result<int64_t> purge_audit_before(Connection& c, const redis::Store& b, const std::string& ns,
                                   const std::string& index_key, int64_t cutoff) {
  int64_t total = 0;
  for (;;) {
    // The offset stays 0 because the previous page is already gone; a growing one would skip
    // entries. The "(" makes the bound exclusive: with cutoff 1000, score 999 goes and 1000 stays.
    KORVEL_ASSIGN_OR_RETURN(redis::Reply page, c.query(Command("ZRANGEBYSCORE")
                                                           .arg(index_key)
                                                           .arg("-inf")
                                                           .arg("(" + std::to_string(cutoff))
                                                           .arg("LIMIT")
                                                           .arg(0)
                                                           .arg(kPurgePage)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, page.view().text_list());
    if (ids.empty()) return total;
    Pipeline gets;
    for (const std::string& id : ids) gets.add(Command("GET").arg(record_key(b, id)));
    // Documents are fetched before the DELs are sent, as the token and target keys can only be
    // built from their fields.
    KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies docs, gets.run(c));
    Pipeline removals;
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, docs.replies[i].optional_bytes());
      if (doc) {
        Result<AuditRecord> record = AuditRecord::read_json(*doc);
        if (record.ok()) {
          removals.add(Command("ZREM").arg(token_key(b, ns, record->token_id)).arg(id), true);
          if (record->target_kind && record->target) {
            removals.add(Command("ZREM").arg(target_key(b, ns, *record->target_kind, *record->target)).arg(id), true);
          }
        } else {
          KORVEL_LOG_WARN(kTarget, "audit purge: unreadable record {}: {}", id, record.error().to_string());
        }
      }
      removals.add(Command("DEL").arg(record_key(b, id)), true);
      removals.add(Command("ZREM").arg(all_key(b, ns)).arg(id), true);
      removals.add(Command("ZREM").arg(read_key(b, ns)).arg(id), true);
    }
    KORVEL_TRY(removals.run(c));
    total += static_cast<int64_t>(ids.size());
    // With 1200 old ids the pages hold 500, 500 and 200, and the third ends the walk. With exactly
    // 500, the next page is empty and ends it above.
    if (static_cast<int64_t>(ids.size()) < kPurgePage) return total;
  }
}

}  // namespace korvel::storage::redis_backend
