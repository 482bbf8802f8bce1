#include "core/storage/redis_backend/locks.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/keyspace_backfill.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;
using redis::Connection;
using redis::Reply;

// Every lock key is entered in "locks:by_expiry", scored by its `expires_at`, by the script that
// writes that time, and leaves it with its key (release, reap). A key the server expired leaves a
// stale entry, which the reap drops once its time has come.
constexpr const char* kAcquireScript = R"lua(
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) and tonumber(expires) > tonumber(ARGV[4]) then return 0 end
redis.call('HSET', KEYS[1], 'lock_name', ARGV[5], 'owner_id', ARGV[1], 'acquired_at', ARGV[2], 'expires_at', ARGV[3])
redis.call('PEXPIREAT', KEYS[1], ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[3], KEYS[1])
return 1
)lua";

constexpr const char* kExtendScript = R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
redis.call('PEXPIREAT', KEYS[1], ARGV[2])
redis.call('ZADD', KEYS[2], ARGV[2], KEYS[1])
return 1
)lua";

constexpr const char* kReleaseScript = R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], KEYS[1])
return 1
)lua";

// KEYS: the index, then lock keys its entries named as due. Each lock is judged by what it stores
// now: deleted when its `expires_at` is at or before ARGV[1], entered again at a later time it
// holds, or dropped from the index when it is gone or has no time to reap it by.
constexpr const char* kReapScript = R"lua(
local now = tonumber(ARGV[1])
local reaped = 0
for i = 2, #KEYS do
  local at = tonumber(redis.call('HGET', KEYS[i], 'expires_at') or '')
  if at and at <= now then
    redis.call('DEL', KEYS[i])
    redis.call('ZREM', KEYS[1], KEYS[i])
    reaped = reaped + 1
  elseif at and at == at then
    redis.call('ZADD', KEYS[1], at, KEYS[i])
  else
    redis.call('ZREM', KEYS[1], KEYS[i])
  end
end
return reaped
)lua";

// KEYS: the index, then lock keys found by a scan; enters each that holds a time.
constexpr const char* kEnterScript = R"lua(
for i = 2, #KEYS do
  local at = tonumber(redis.call('HGET', KEYS[i], 'expires_at') or '')
  if at and at == at then redis.call('ZADD', KEYS[1], at, KEYS[i]) end
end
return 0
)lua";

constexpr int64_t kPage = 100;

std::string index_key(const redis::Store& b) { return key(b, {"locks", "by_expiry"}); }

Result<int64_t> run_script(Connection& c, const char* text, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  return redis::invoke_script_int(c, redis::Script(text), keys, args);
}

// A stored time: a signed decimal integer with an optional '+', else 0.
int64_t stored_time(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end()) return 0;
  std::string_view t = it->second;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty() ? v : 0;
}

// Enters the locks of a store written before the index existed, once.
Status backfill_lock_index(const redis::Store& b, Connection& c) {
  return backfill_once(c, key(b, {"locks", "by_expiry", "backfilled"}), key(b, {"lock", "*"}),
                       [&](const std::vector<std::string>& locks) -> Status {
                         std::vector<std::string> keys{index_key(b)};
                         keys.insert(keys.end(), locks.begin(), locks.end());
                         KORVEL_TRY(run_script(c, kEnterScript, keys, {}));
                         return {};
                       });
}

}  // namespace

Result<bool> acquire_lock(const redis::Store& b, const std::string& name, const std::string& owner, int64_t ttl_ms) {
  // A lease that ends before it starts is never held: nothing to write.
  if (ttl_ms <= 0) return false;
  const int64_t now = clock::now_ms();
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(int64_t r, run_script(c, kAcquireScript, {key(b, {"lock", name}), index_key(b)},
                                                  {owner, std::to_string(now), std::to_string(saturating_add(now, ttl_ms)),
                                                   std::to_string(now), name}));
    return r == 1;
  });
}

Result<bool> extend_lock(const redis::Store& b, const std::string& name, const std::string& owner, int64_t ttl_ms) {
  const int64_t now = clock::now_ms();
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(int64_t r,
                            run_script(c, kExtendScript, {key(b, {"lock", name}), index_key(b)}, {owner, std::to_string(saturating_add(now, ttl_ms))}));
    return r == 1;
  });
}

Result<bool> release_lock(const redis::Store& b, const std::string& name, const std::string& owner) {
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(int64_t r, run_script(c, kReleaseScript, {key(b, {"lock", name}), index_key(b)}, {owner}));
    return r == 1;
  });
}

Result<std::optional<LockInfo>> get_lock_info(const redis::Store& b, const std::string& name) {
  return with_connection(b, [&](Connection& c) -> Result<std::optional<LockInfo>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGETALL").arg(key(b, {"lock", name}))));
    KORVEL_ASSIGN_OR_RETURN(auto fields, r.view().text_map());
    if (fields.empty()) return std::optional<LockInfo>();
    LockInfo info;
    auto lock_name = fields.find("lock_name");
    info.lock_name = lock_name != fields.end() ? lock_name->second : name;
    auto owner = fields.find("owner_id");
    if (owner != fields.end()) info.owner_id = owner->second;
    info.acquired_at = stored_time(fields, "acquired_at");
    info.expires_at = stored_time(fields, "expires_at");
    return std::optional<LockInfo>(std::move(info));
  });
}

Result<int64_t> reap_expired_locks(const redis::Store& b, int64_t now_ms) {
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    KORVEL_TRY(backfill_lock_index(b, c));
    const std::string now = std::to_string(now_ms);
    int64_t total = 0;
    // Every entry of a page leaves the due range (deleted, dropped or entered later), so the next
    // page starts at the first entry not yet judged.
    for (;;) {
      KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("ZRANGEBYSCORE").arg(index_key(b)).arg("-inf").arg(now)
                                                   .arg("LIMIT").arg(0).arg(kPage)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> due, r.view().bytes_list());
      if (due.empty()) break;
      const bool last = static_cast<int64_t>(due.size()) < kPage;
      due.insert(due.begin(), index_key(b));
      KORVEL_ASSIGN_OR_RETURN(int64_t reaped, run_script(c, kReapScript, due, {now}));
      total += reaped;
      if (last) break;
    }
    return total;
  });
}

}  // namespace korvel::storage::redis_backend
