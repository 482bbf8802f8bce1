/*
 * Purges or counts old entries in the per-job error lists. A purge collects the list keys with
 * SCAN and then handles them one at a time on the same connection: a scoped purge looks up the
 * owning job and passes over lists of other namespaces, and a Lua script filters each remaining
 * list on the server. The scope is a nested optional: empty outside takes every list, empty inside
 * takes those of jobs without a namespace or stored nowhere. Counting reads the lists to the
 * client instead and changes nothing.
 */
#include "core/storage/redis_backend/job_error_purge.h"

#include <string_view>
#include <vector>

#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Reply;

namespace {

// KEYS[1] the list, ARGV[1] the cutoff. Keeps the entries whose failed_at is at or after the
// cutoff, in order; returns the number of decodable entries dropped.
constexpr const char* kPurgeErrorListScript = R"lua(
local items = redis.call('LRANGE', KEYS[1], 0, -1)
local cutoff = tonumber(ARGV[1])
local kept = {}
local removed = 0
for _, text in ipairs(items) do
  local ok, doc = pcall(cjson.decode, text)
  local at = nil
  if ok and type(doc) == 'table' then
    at = doc['failed_at']
    if at == nil then at = doc[5] end
    if type(at) ~= 'number' then at = nil end
  end
  if at ~= nil then
    if at < cutoff then removed = removed + 1 else kept[#kept + 1] = text end
  end
end
if #kept < #items then
  redis.call('DEL', KEYS[1])
  for i = 1, #kept, 1000 do
    redis.call('RPUSH', KEYS[1], unpack(kept, i, math.min(i + 999, #kept)))
  end
end
return removed
)lua";

// The script object is built on first use and shared by all later calls.
const redis::Script& purge_script() {
  static const redis::Script script(kPurgeErrorListScript);
  return script;
}

Result<std::vector<std::string>> error_list_keys(Connection& conn, const redis::Store& b) {
  std::vector<std::string> keys;
  uint64_t cursor = 0;
  // Cursor 0 both starts a scan and marks its end, hence the test after the body. A page may be
  // empty while the cursor is not 0, so an empty page does not end the loop.
  do {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("SCAN").arg(cursor).arg("MATCH")
                                                    .arg(key(b, {"job_errors", "*"})).arg("COUNT").arg(100)));
    KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
    cursor = page.first;
    for (std::string& k : page.second) keys.push_back(std::move(k));
  } while (cursor != 0);
  return keys;
}

// The namespace of the live or archived job a history belongs to; none inside when the job has
// none, none outside when it is stored nowhere.
Result<std::optional<std::optional<std::string>>> owner_namespace(Connection& conn, const redis::Store& b,
                                                                  std::string_view job_id) {
  for (std::string_view family : {"job", "archived"}) {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("GET").arg(key(b, {family, job_id}))));
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.view().optional_bytes());
    if (!doc) continue;
    // A job document that does not decode fails the call; treating it as absent would purge its
    // history with the jobs of no namespace.
    KORVEL_ASSIGN_OR_RETURN(Job job, Job::read_json(*doc));
    return std::optional<std::optional<std::string>>(job.ns);
  }
  return std::optional<std::optional<std::string>>{};
}

Result<uint64_t> purge_lists(const redis::Store& b, int64_t cutoff,
                             const std::optional<std::optional<std::string>>& scope) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, error_list_keys(conn, b));
    // The part of a list key before the job id, cut off below to look up the owner.
    const std::string prefix = key(b, {"job_errors", ""});
    uint64_t removed = 0;
    for (const std::string& list : keys) {
      if (scope) {
        KORVEL_ASSIGN_OR_RETURN(auto owner, owner_namespace(conn, b, std::string_view(list).substr(prefix.size())));
        // A job stored nowhere and a job without a namespace both give an empty value here, so
        // both match a scope that is empty inside.
        const std::optional<std::string> list_ns = owner ? *owner : std::nullopt;
        if (list_ns != *scope) continue;
      }
      // Each list has its own script call, so an error here leaves the lists already handled
      // purged.
      KORVEL_ASSIGN_OR_RETURN(int64_t n, redis::invoke_script_int(conn, purge_script(), {list}, {std::to_string(cutoff)}));
      removed += static_cast<uint64_t>(n);
    }
    return removed;
  });
}

}  // namespace

Result<uint64_t> purge_job_errors(const redis::Store& b, int64_t cutoff) { return purge_lists(b, cutoff, std::nullopt); }

Result<uint64_t> purge_job_errors_in(const redis::Store& b, const std::optional<std::string>& ns, int64_t cutoff) {
  // The outer optional is set even when `ns` is empty; an empty outer one would select every list,
  // as purge_job_errors does.
  return purge_lists(b, cutoff, std::optional<std::optional<std::string>>(std::in_place, ns));
}

Result<uint64_t> count_job_errors_before(const redis::Store& b, int64_t cutoff) {
  return with_connection(b, [&](Connection& conn) -> Result<uint64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, error_list_keys(conn, b));
    uint64_t count = 0;
    for (const std::string& list : keys) {
      KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("LRANGE").arg(list).arg(0).arg(-1)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> items, r.view().text_list());
      for (const std::string& item : items) {
        Result<JobError> e = JobError::read_json(item);
        // Strictly before the cutoff, as in the script: an entry that failed at the cutoff itself
        // is not counted.
        if (e.ok() && e->failed_at < cutoff) ++count;
      }
    }
    return count;
  });
}

}  // namespace korvel::storage::redis_backend
