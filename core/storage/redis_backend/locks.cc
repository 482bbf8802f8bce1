#include "core/storage/redis_backend/locks.h"

#include <charconv>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;
using redis::Connection;
using redis::Reply;

constexpr const char* kAcquireScript = R"lua(
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) and tonumber(expires) > tonumber(ARGV[4]) then return 0 end
redis.call('HSET', KEYS[1], 'lock_name', KEYS[2], 'owner_id', ARGV[1], 'acquired_at', ARGV[2], 'expires_at', ARGV[3])
redis.call('PEXPIREAT', KEYS[1], ARGV[3])
return 1
)lua";

constexpr const char* kExtendScript = R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
redis.call('PEXPIREAT', KEYS[1], ARGV[2])
return 1
)lua";

constexpr const char* kReleaseScript = R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
return 1
)lua";

constexpr const char* kReapScript = R"lua(
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) and tonumber(expires) <= tonumber(ARGV[1]) then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua";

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

}  // namespace

Result<bool> acquire_lock(const redis::Store& b, const std::string& name, const std::string& owner, int64_t ttl_ms) {
  // A lease that ends before it starts is never held: nothing to write.
  if (ttl_ms <= 0) return false;
  const int64_t now = clock::now_ms();
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(int64_t r, run_script(c, kAcquireScript, {key(b, {"lock", name}), name},
                                                  {owner, std::to_string(now), std::to_string(saturating_add(now, ttl_ms)),
                                                   std::to_string(now)}));
    return r == 1;
  });
}

Result<bool> extend_lock(const redis::Store& b, const std::string& name, const std::string& owner, int64_t ttl_ms) {
  const int64_t now = clock::now_ms();
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(int64_t r,
                            run_script(c, kExtendScript, {key(b, {"lock", name})}, {owner, std::to_string(saturating_add(now, ttl_ms))}));
    return r == 1;
  });
}

Result<bool> release_lock(const redis::Store& b, const std::string& name, const std::string& owner) {
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(int64_t r, run_script(c, kReleaseScript, {key(b, {"lock", name})}, {owner}));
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
    const std::string pattern = key(b, {"lock", "*"});
    uint64_t cursor = 0;
    int64_t total = 0;
    do {
      KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("SCAN").arg(cursor).arg("MATCH").arg(pattern).arg("COUNT").arg(100)));
      KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
      cursor = page.first;
      for (const std::string& k : page.second) {
        KORVEL_ASSIGN_OR_RETURN(int64_t deleted, run_script(c, kReapScript, {k}, {std::to_string(now_ms)}));
        total += deleted == 1 ? 1 : 0;
      }
    } while (cursor != 0);
    return total;
  });
}

}  // namespace korvel::storage::redis_backend
