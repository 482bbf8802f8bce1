/*
 * Takes, checks, moves and drops the claim that marks one owner as running a job. A claim is a
 * string key with an expiry plus an entry in a sorted set scored by claim time; claiming writes
 * the key first and the entry second, and the purge walks the set to find old claims. Decisions
 * that depend on the stored claim or job document run as Lua scripts, so nothing can change
 * between the test and the write. The fence text is shared: `claim_check_script` binds it to an
 * argument slot, and the single and pipelined checks here run the same bound script. A fresh epoch
 * goes into each claim taken or reclaimed here, which tells two claims of the same owner apart.
 */
#include "core/storage/redis_backend/execution_claims.h"

#include <algorithm>

#include "core/clock/clock.h"
#include "core/redis/pipeline.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/zset_page.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;
using redis::Reply;

// A missing claim passes: the document's status, retry count and namespace have then decided
// alone. The owner pattern is greedy, so "a:b:1000.7" gives owner "a:b" and epoch "7"; a value
// without ':' is taken whole as the owner. An empty owner, namespace or epoch argument turns its
// test off, and a claim stored without an epoch passes any expected one. The text ends without a
// return on success, so whatever is appended decides the reply.
const std::string_view kClaimFenceText = R"lua(
local stored_doc = read_stored_job(KEYS[1])
local doc = stored_doc and decode_stored_object(stored_doc)
if not doc then return {'claim_lost'} end
if doc['status'] ~= ARGV[5] or tonumber(doc['retry_count']) ~= tonumber(ARGV[3]) then return {'claim_lost'} end
local job_ns = doc['namespace']
if job_ns == nil or job_ns == cjson.null then job_ns = '' end
if ARGV[6] ~= '' and job_ns ~= ARGV[6] then return {'claim_lost'} end
local claim = redis.call('GET', KEYS[2])
if claim then
  local owner = string.match(claim, '^(.*):[^:]*$') or claim
  if ARGV[2] ~= '' and owner ~= ARGV[2] then return {'claim_lost'} end
  local epoch = string.match(claim, ':%d+%.(%d+)$')
  if epoch and ARGV[EPOCH] ~= '' and epoch ~= ARGV[EPOCH] then return {'claim_lost'} end
end
)lua";

// Needs the local `claim` left by the fence text, so it can only follow it in the same script. No
// NX is needed, since a script runs without other commands in between. With an empty epoch
// argument the value is only "<owner>:<time>", which later fences accept whatever epoch they
// expect. The literal expiry equals kClaimTtlMs and must change with it.
const std::string_view kClaimCreateText = R"lua(
if not claim then
  local value = ARGV[2] .. ':' .. ARGV[4]
  if ARGV[EPOCH] ~= '' then value = value .. '.' .. ARGV[EPOCH] end
  redis.call('SET', KEYS[2], value, 'PX', 86400000)
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
end
)lua";

namespace {

// Bounds one round of the purge: one MGET and one pipeline of at most two deletes per claim.
constexpr size_t kClaimPurgePage = 500;

// Replies 1 only when the claim exists and its owner equals ARGV[2]. With expected owner "w:1",
// new owner "w2", time 2000 and epoch 9, "w:1:1000.5" becomes "w2:2000.9". The ZADD moves the
// existing index entry to the new time, so a purge judges the claim by its reclaim and not by its
// first taking.
constexpr const char* kReclaimScript = R"lua(
local claim = redis.call('GET', KEYS[1])
if not claim then return 0 end
local owner = string.match(claim, '^(.*):[^:]*$') or claim
if owner ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[3] .. ':' .. ARGV[4] .. '.' .. ARGV[5], 'PX', 86400000)
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
return 1
)lua";

// The guards are tried in order and each failure replies 0, leaving the deadline in place. An
// epoch guard needs a live claim carrying exactly that epoch, so a claim without one keeps the
// deadline. The time guard is looked at only when no epoch is given: a stored 5000 is kept for
// guard value 4000 and cleared for 5000. With both empty, only the namespace is tested.
constexpr const char* kSettleClearScript = R"lua(
local deadline = redis.call('GET', KEYS[3])
if not deadline then return 0 end
if ARGV[1] ~= '' then
  local stored_doc = read_stored_job(KEYS[1])
  local doc = stored_doc and decode_stored_object(stored_doc)
  if not doc then return 0 end
  local job_ns = doc['namespace']
  if job_ns == nil or job_ns == cjson.null then job_ns = '' end
  if job_ns ~= ARGV[1] then return 0 end
end
if ARGV[2] ~= '' then
  local claim = redis.call('GET', KEYS[2])
  if not claim then return 0 end
  local epoch = string.match(claim, ':%d+%.(%d+)$')
  if epoch ~= ARGV[2] then return 0 end
elseif ARGV[3] ~= '' then
  if tonumber(deadline) > tonumber(ARGV[3]) then return 0 end
end
redis.call('DEL', KEYS[3])
return 1
)lua";

std::string claim_key(const redis::Store& b, const std::string& id) { return key(b, {"exec_claim", id}); }
std::string by_time_key(const redis::Store& b) { return key(b, {"exec_claims", "by_time"}); }

// Value, NX and expiry go in one SET, so a new claim never exists without its expiry and a held
// one is left as it is; Redis then answers nil, which the callers read as "already claimed". Owner
// "w:1" at 1000 with epoch 5 is stored as "w:1:1000.5".
Command claim_set(const redis::Store& b, const std::string& id, const std::string& owner, int64_t now, int64_t epoch) {
  return Command("SET")
      .arg(claim_key(b, id))
      .arg(owner + ":" + std::to_string(now) + "." + std::to_string(epoch))
      .arg("NX")
      .arg("PX")
      .arg(kClaimTtlMs);
}

// Slot 7 must stay the position of the epoch in `fence_args`. The text is built once, on first
// use, and shared by all later checks.
const redis::Script& fence_script() {
  static const redis::Script script(claim_check_script(false, 7) + "\nreturn {'ok'}\n");
  return script;
}

// The check itself does not use the third key; it is passed to keep the KEYS numbering shared with
// scripts that also create the claim.
std::vector<std::string> fence_keys(const redis::Store& b, const FenceQuery& q) {
  return {key(b, {"job", q.job_id}), claim_key(b, q.job_id), by_time_key(b)};
}

// The order is the ARGV numbering of the fence text. An absent namespace or epoch becomes an empty
// string, which the script takes as "do not test".
std::vector<std::string> fence_args(const FenceQuery& q, const std::optional<std::string>& ns, int64_t now) {
  return {q.job_id, q.owner, std::to_string(q.expected_retry_count), std::to_string(now), "Running", ns.value_or(""),
          q.expected_epoch ? std::to_string(*q.expected_epoch) : std::string()};
}

// Anything but a first element "ok" counts as lost, an empty array included, so an unexpected
// answer never lets a caller go on as the holder. A reply that is not an array is an error
// instead.
Result<bool> fence_reply_lost(redis::ReplyView v) {
  KORVEL_TRY(v.as_status());
  if (!v.is_array()) return CoreError::redis(RedisError{"Response was of incompatible type - expected a fence reply"});
  return v.size() == 0 || v[0].raw_text() != "ok";
}

Result<bool> fence_lost(const redis::Store& b, Connection& c, const FenceQuery& q, const std::optional<std::string>& ns,
                        int64_t now) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, redis::invoke_script(c, fence_script(), fence_keys(b, q), fence_args(q, ns, now)));
  return fence_reply_lost(r.view());
}

}  // namespace

// The search resumes after each placeholder in the source text, so inserted text is never scanned
// again and a replacement holding the placeholder cannot loop.
std::string bind_epoch_placeholder(std::string_view text, std::string_view replacement) {
  static constexpr std::string_view kPlaceholder = "ARGV[EPOCH]";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    const size_t hit = text.find(kPlaceholder, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at)).append(replacement);
    at = hit + kPlaceholder.size();
  }
  // Copies the tail after the last hit, or the whole text when there was none.
  out.append(text.substr(at));
  return out;
}

// The stored-read functions come first because the fence text calls them, and the creation comes
// last because it reads the fence's `claim`. Slot 7 turns each placeholder into "ARGV[7]".
std::string claim_check_script(bool create, int slot) {
  const std::string bound = "ARGV[" + std::to_string(slot) + "]";
  std::string text = std::string(kStoredReadLua) + bind_epoch_placeholder(kClaimFenceText, bound);
  if (create) text += bind_epoch_placeholder(kClaimCreateText, bound);
  return text;
}

Result<std::optional<int64_t>> claim_execution(const redis::Store& b, const std::string& job_id,
                                               const std::string& owner) {
  return with_connection(b, [&](Connection& c) -> Result<std::optional<int64_t>> {
    const int64_t now = clock::now_ms();
    const int64_t epoch = sql_common::new_epoch();
    KORVEL_ASSIGN_OR_RETURN(Reply set, c.query(claim_set(b, job_id, owner, now, epoch)));
    // The index is left alone here, so its entry keeps the time of the claim that is already held.
    if (set.view().is_nil()) return std::optional<int64_t>();
    KORVEL_TRY(c.query(Command("ZADD").arg(by_time_key(b)).arg(now).arg(job_id)));
    return std::optional<int64_t>(epoch);
  });
}

// Two pipelines: the index can be written only for ids whose SET succeeded, which is known once
// the first has answered. An id given twice gets an epoch at its first place and none at its
// second, since the first SET already holds the key.
Result<std::vector<std::optional<int64_t>>> claim_execution_batch(const redis::Store& b,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& owner) {
  std::vector<std::optional<int64_t>> out;
  if (job_ids.empty()) return out;
  return with_connection(b, [&](Connection& c) -> Result<std::vector<std::optional<int64_t>>> {
    const int64_t now = clock::now_ms();
    std::vector<int64_t> epochs;
    Pipeline sets;
    for (const std::string& id : job_ids) {
      epochs.push_back(sql_common::new_epoch());
      sets.add(claim_set(b, id, owner, now, epochs.back()));
    }
    KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, sets.run(c));
    Pipeline index;
    for (size_t i = 0; i < job_ids.size(); ++i) {
      // One SET was queued per id, so reply i belongs to job i and epoch i.
      const bool set = !replies.replies[i].is_nil();
      out.push_back(set ? std::optional<int64_t>(epochs[i]) : std::nullopt);
      if (set) index.add(Command("ZADD").arg(by_time_key(b)).arg(now).arg(job_ids[i]), true);
    }
    if (!index.empty()) KORVEL_TRY(index.run(c));
    return out;
  });
}

Status clear_execution_claim(const redis::Store& b, const std::string& job_id, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Status {
    if (ns) {
      KORVEL_ASSIGN_OR_RETURN(Reply doc, c.query(Command("GET").arg(key(b, {"job", job_id}))));
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> text, doc.view().optional_bytes());
      if (!text) return {};
      KORVEL_ASSIGN_OR_RETURN(Job job, Job::read_json(*text));
      // Compares optionals, so a job without a namespace matches no given one, not even an empty
      // string. A mismatch, like a missing document, is a success that deletes nothing.
      if (job.ns != ns) return {};
    }
    Pipeline p;
    p.add(Command("DEL").arg(claim_key(b, job_id)), true);
    p.add(Command("ZREM").arg(by_time_key(b)).arg(job_id), true);
    KORVEL_TRY(p.run(c));
    return {};
  });
}

Result<bool> check_claim_fence(const redis::Store& b, const std::string& job_id, const std::string& owner,
                               int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                               const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) {
    return fence_lost(b, c, FenceQuery{job_id, owner, expected_retry_count, expected_epoch}, ns, clock::now_ms());
  });
}

Result<bool> claim_fence_lost(const redis::Store& b, Connection& c, const FenceQuery& query,
                              const std::optional<std::string>& ns) {
  return fence_lost(b, c, query, ns, clock::now_ms());
}

Result<std::vector<bool>> check_claim_fences(const redis::Store& b, const std::vector<FenceQuery>& queries,
                                             const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<bool>> {
    std::vector<bool> out;
    out.reserve(queries.size());
    const int64_t now = clock::now_ms();
    // One pipeline of EVALSHA; when the server lost the script, it is loaded and the pipeline sent
    // once more.
    Pipeline fences;
    for (const FenceQuery& q : queries) fences.add(redis::evalsha_command(fence_script(), fence_keys(b, q), fence_args(q, ns, now)));
    KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies sent, fences.send(c));
    const bool unloaded = std::any_of(sent.replies.begin(), sent.replies.end(), [](const redis::ReplyView& v) {
      return v.is_error() && redis::is_noscript(v.raw_text());
    });
    // Sending every query again is possible because the check writes nothing; the replies of the
    // first round are all dropped.
    if (unloaded) {
      KORVEL_TRY(redis::script_load(c, fence_script()));
      KORVEL_ASSIGN_OR_RETURN(sent, fences.send(c));
    }
    // The first reply that is an error fails the whole call, so the answers always line up with
    // the queries.
    for (const redis::ReplyView& v : sent.replies) {
      KORVEL_ASSIGN_OR_RETURN(bool lost, fence_reply_lost(v));
      out.push_back(lost);
    }
    return out;
  });
}

Result<Reclaimed> reclaim_execution(const redis::Store& b, const std::string& job_id, const std::string& expected_owner,
                                    const std::string& new_owner) {
  return with_connection(b, [&](Connection& c) -> Result<Reclaimed> {
    const int64_t now = clock::now_ms();
    const int64_t epoch = sql_common::new_epoch();
    KORVEL_ASSIGN_OR_RETURN(Reply r, redis::invoke_script(c, redis::Script(kReclaimScript),
                                                          {claim_key(b, job_id), by_time_key(b)},
                                                          {job_id, expected_owner, new_owner, std::to_string(now),
                                                           std::to_string(epoch)}));
    KORVEL_ASSIGN_OR_RETURN(int64_t done, r.view().integer());
    // The epoch is drawn before the script runs, so when the first field is false it was never
    // stored and identifies no claim.
    return Reclaimed{done == 1, epoch};
  });
}

Result<bool> clear_claim_settle(const redis::Store& b, const std::string& job_id, SettleGuard guard,
                                const std::optional<std::string>& ns) {
  // At most one of the two texts is filled, by the guard's kind; for any other kind both stay
  // empty and the script clears without testing epoch or time.
  const std::string epoch = guard.kind == SettleGuard::Kind::EpochIs ? std::to_string(guard.value) : "";
  const std::string deadline = guard.kind == SettleGuard::Kind::DeadlinePassed ? std::to_string(guard.value) : "";
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(
        Reply r, redis::invoke_script(c, redis::Script(std::string(kStoredReadLua) + kSettleClearScript),
                                      {key(b, {"job", job_id}), claim_key(b, job_id), key(b, {"claim_settle", job_id})},
                                      {ns.value_or(""), epoch, deadline}));
    KORVEL_ASSIGN_OR_RETURN(int64_t cleared, r.view().integer());
    // The script replies 1 for a deleted deadline, while callers are told whether it was kept,
    // hence the inversion.
    return cleared != 1;
  });
}

Result<int64_t> purge_execution_claims(const redis::Store& b, int64_t cutoff) {
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    const int64_t now = clock::now_ms();
    int64_t deleted = 0;
    // Oldest first, a page at a time, each page starting after the last claim kept so far: the
    // claims deleted are gone from the index, and a kept one is still in it to start from.
    std::optional<ScoredMember> last;
    // Ends because each entry of a page is either removed from the index or becomes the new
    // starting point, so no page is read twice.
    for (;;) {
      KORVEL_ASSIGN_OR_RETURN(ScoredMembers page, zset_page_up_to(c, by_time_key(b), last, cutoff, kClaimPurgePage));
      if (page.empty()) return deleted;
      std::vector<std::string> ids;
      ids.reserve(page.size());
      for (const ScoredMember& entry : page) ids.push_back(entry.first);
      KORVEL_ASSIGN_OR_RETURN(Reply d, c.query(Command("MGET").args(claim_settle_keys(b, ids))));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> deadlines, d.view().optional_text_list());
      // The values are matched to the ids by position below, which holds only when the counts
      // agree.
      if (deadlines.size() != ids.size()) return CoreError::redis(RedisError{"MGET answered the wrong number of values"});
      Pipeline p;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (deadlines[i]) {
          char* end = nullptr;
          const long long at = std::strtoll(deadlines[i]->c_str(), &end, 10);
          // Keeps a claim only when the whole text is a number not below `now`. With now at 1000,
          // "1000" is kept, while "999", "12x" and an empty text are purged like a missing
          // deadline.
          if (end != deadlines[i]->c_str() && *end == '\0' && at >= now) {
            last = page[i];
            continue;
          }
        }
        p.add(Command("DEL").arg(claim_key(b, ids[i])), true);
        p.add(Command("ZREM").arg(by_time_key(b)).arg(ids[i]), true);
        // Counts index entries, not keys: a claim whose key has already expired still has its
        // entry, which is removed and counted here.
        ++deleted;
      }
      // Must run before the next page is read, or the entries just chosen would still be in the
      // index and be counted again.
      if (!p.empty()) KORVEL_TRY(p.run(c));
    }
  });
}

}  // namespace korvel::storage::redis_backend
