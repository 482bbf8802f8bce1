/*
 * Keeps operator settings, paused queues, token buckets and circuit-breaker records in Redis, each
 * call working on one pooled connection. Plain reads and writes are single commands. Where a write
 * depends on the value read, as in the conditional setting and the token bucket, both happen
 * inside a Lua script, which Redis runs without letting other commands in between. A breaker is
 * spread over its own document and a set of names, and the listing goes from the set to the
 * documents.
 */
#include "core/storage/redis_backend/control.h"

#include "core/clock/clock.h"
#include "core/redis/pipeline.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;
using redis::Connection;
using redis::Reply;

// ARGV is the field, a flag telling whether a value is expected, that value, and the new value.
// The flag keeps "expected unset" apart from "expected empty", which look the same in ARGV[3].
// HGET yields false in Lua for a missing field, so `not current` means unset. With "a" stored,
// expecting "b" or expecting unset both return 0 and write nothing.
constexpr const char* kSettingCasScript = R"lua(
local current = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  if not current or current ~= ARGV[3] then return 0 end
elseif current then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])
return 1
)lua";

// Refills by elapsed time, then takes `count` tokens or none. A bucket without a stored document
// starts full. Example: max 10, rate 2 per second, 1 token stored 1500 ms ago gives 1 + 1.5 * 2 =
// 4; a request for 3 is granted and leaves 1, while a request for 5 is refused and 4 is stored.
// The refusal is written too, because the refilled tokens and the new last_refill must move
// together or the same time would be credited twice. A `now` earlier than last_refill adds
// nothing.
constexpr const char* kRateLimitScript = R"lua(
local now = tonumber(ARGV[1])
local max_tokens = tonumber(ARGV[2])
local refill_rate = tonumber(ARGV[3])
local count = tonumber(ARGV[5])
local tokens = max_tokens
local last_refill = now
local stored = redis.call('GET', KEYS[1])
if stored then
  local doc = cjson.decode(stored)
  tokens = tonumber(doc['tokens'])
  last_refill = tonumber(doc['last_refill'])
end
local elapsed = math.max(0, now - last_refill)
tokens = math.min(max_tokens, tokens + elapsed / 1000.0 * refill_rate)
local answer = 0
if tokens >= count then
  tokens = tokens - count
  answer = 1
end
redis.call('SET', KEYS[1], cjson.encode({key = ARGV[4], tokens = tokens, max_tokens = max_tokens,
                                         refill_rate = refill_rate, last_refill = now}))
return answer
)lua";

std::string settings_key(const redis::Store& b) { return key(b, {"dashboard", "settings"}); }

// Both scripts answer 1 for done and 0 for refused; a failing script comes back as an error, so
// false always means a refusal.
Result<bool> script_flag(Connection& conn, const char* text, const std::vector<std::string>& keys,
                         const std::vector<std::string>& args) {
  KORVEL_ASSIGN_OR_RETURN(int64_t v, redis::invoke_script_int(conn, redis::Script(text), keys, args));
  return v == 1;
}

}  // namespace

Result<std::optional<std::string>> get_setting(const redis::Store& b, const std::string& name) {
  return with_connection(b, [&](Connection& c) -> Result<std::optional<std::string>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGET").arg(settings_key(b)).arg(name)));
    return r.view().optional_text();
  });
}

// Overwrites whatever is stored. HSET's reply only tells whether the field was new, so it is not
// passed on.
Status set_setting(const redis::Store& b, const std::string& name, const std::string& value) {
  return with_connection(b, [&](Connection& c) -> Status {
    KORVEL_TRY(c.query(Command("HSET").arg(settings_key(b)).arg(name).arg(value)));
    return {};
  });
}

Result<std::unordered_map<std::string, std::string>> list_settings(const redis::Store& b) {
  return with_connection(b, [&](Connection& c) -> Result<std::unordered_map<std::string, std::string>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGETALL").arg(settings_key(b))));
    KORVEL_ASSIGN_OR_RETURN(auto fields, r.view().text_map());
    return std::unordered_map<std::string, std::string>(fields.begin(), fields.end());
  });
}

// HDEL counts the fields it removed: 1 when the setting existed, 0 when it did not, which gives
// false rather than an error.
Result<bool> delete_setting(const redis::Store& b, const std::string& name) {
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HDEL").arg(settings_key(b)).arg(name)));
    KORVEL_ASSIGN_OR_RETURN(int64_t removed, r.view().integer());
    return removed > 0;
  });
}

Result<bool> set_setting_if(const redis::Store& b, const std::string& name, const std::optional<std::string>& expected,
                            const std::string& value) {
  return with_connection(b, [&](Connection& c) {
    // An absent `expected` is sent as flag "0" with an empty placeholder, which the script does
    // not look at in that case.
    return script_flag(c, kSettingCasScript, {settings_key(b)},
                       {name, expected ? "1" : "0", expected.value_or(""), value});
  });
}

// `ns` selects which set of paused queues is changed. Pausing a queue twice leaves one entry, so a
// single resume undoes both.
Status pause_queue(const redis::Store& b, const std::string& queue, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Status {
    KORVEL_TRY(c.query(Command("SADD").arg(paused_queues_key(b, ns)).arg(queue)));
    return {};
  });
}

// Removing a queue that is not in the set is no error, so resuming a running queue succeeds and
// changes nothing.
Status resume_queue(const redis::Store& b, const std::string& queue, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Status {
    KORVEL_TRY(c.query(Command("SREM").arg(paused_queues_key(b, ns)).arg(queue)));
    return {};
  });
}

// Reads only the set chosen by `ns`; when nothing is paused there the key does not exist and the
// list is empty. Redis sets have no order, so callers must not rely on one.
Result<std::vector<std::string>> list_paused_queues(const redis::Store& b, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<std::string>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("SMEMBERS").arg(paused_queues_key(b, ns))));
    return r.view().text_list();
  });
}

Result<bool> acquire_rate_limit(const redis::Store& b, const std::string& bucket, uint32_t count, double max_tokens,
                                double refill_rate) {
  // Read before the checkout, so a call that waited for its connection may reach the script with
  // an older time than the stored one; the script then counts no time as elapsed.
  const int64_t now = clock::now_ms();
  return with_connection(b, [&](Connection& c) {
    return script_flag(c, kRateLimitScript, {key(b, {"rate_limit", bucket})},
                       {std::to_string(now), redis::number_text(max_tokens), redis::number_text(refill_rate), bucket,
                        std::to_string(count)});
  });
}

Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const redis::Store& b, const std::string& task_name) {
  return with_connection(b, [&](Connection& c) -> Result<std::optional<CircuitBreakerState>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("GET").arg(key(b, {"cb", task_name}))));
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.view().optional_bytes());
    // No document means that nothing is stored for this task; that is an empty answer, not an
    // error.
    if (!doc) return std::optional<CircuitBreakerState>();
    KORVEL_ASSIGN_OR_RETURN(CircuitBreakerState state, CircuitBreakerState::read_json(*doc));
    return std::optional<CircuitBreakerState>(std::move(state));
  });
}

// The names are read first and each document by its own GET, so the list is not a snapshot: a
// breaker saved meanwhile may be missing or show its newer state. One undecodable document fails
// the whole listing.
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(const redis::Store& b) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<CircuitBreakerState>> {
    KORVEL_ASSIGN_OR_RETURN(Reply names_reply, c.query(Command("SMEMBERS").arg(key(b, {"cb", "all"}))));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, names_reply.view().text_list());
    std::vector<CircuitBreakerState> out;
    for (const std::string& name : names) {
      KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("GET").arg(key(b, {"cb", name}))));
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.view().optional_bytes());
      if (!doc) continue;
      KORVEL_ASSIGN_OR_RETURN(CircuitBreakerState state, CircuitBreakerState::read_json(*doc));
      out.push_back(std::move(state));
    }
    return out;
  });
}

Status save_circuit_breaker(const redis::Store& b, const CircuitBreakerState& state) {
  // SET replaces a key of any type, so such a save would overwrite the set of names with a
  // document and break later listings.
  if (state.task_name == "all") {
    return CoreError::config(
        "a circuit breaker for a task named \"all\" cannot be kept on Redis: its key is the breaker index");
  }
  const std::string doc = state.write_json();
  return with_connection(b, [&](Connection& c) -> Status {
    // The document is queued before its name, so the listing does not meet a new name ahead of its
    // document. Saving again replaces the document and leaves the set unchanged.
    redis::Pipeline p;
    p.add(Command("SET").arg(key(b, {"cb", state.task_name})).arg(doc), true);
    p.add(Command("SADD").arg(key(b, {"cb", "all"})).arg(state.task_name), true);
    KORVEL_TRY(p.run(c));
    return {};
  });
}

}  // namespace korvel::storage::redis_backend
