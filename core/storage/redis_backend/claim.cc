#include "core/storage/redis_backend/claim.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <thread>

#include "core/error/retry_scope.h"
#include "core/log/log.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/completion.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/execution_claims.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Connection;

namespace {

constexpr const char* kTarget = "korvel_core::storage::redis_backend";
constexpr std::string_view kExpiredError = "expired before execution";

// `doc` with the one occurrence of `from` replaced by `to`; nil when `from` is absent or repeated.
constexpr std::string_view kSwapOnceLua = R"lua(
local function swap_once(doc, from, to)
  local at = string.find(doc, from, 1, true)
  if not at then return nil end
  if string.find(doc, from, at + #from, true) then return nil end
  return string.sub(doc, 1, at - 1) .. to .. string.sub(doc, at + #from)
end
)lua";

// KEYS: pending set, Pending set, Running set. ARGV: job prefix, archive prefix, debounce prefix,
// "Pending", "Running", "Complete", now, "1"/"0" namespace wanted, namespace, max, window, owner
// ('' for none), execution-claim prefix, claims-by-time key, the task filter ('' for every task,
// "only" or "except"), the task-index prefix, the number of task names k, the k names, then one
// fresh epoch per job wanted.
// Replies {claimed documents ('' for a document too large to send back: the caller reads it),
// claimed ids, expired ids, deferred ids, epochs ('' where another owner's claim was there),
// unreadable jobs as id and reason pairs}: a job is never Running without its execution claim.
//
// A large document is read as its head and tail around the payload array, which the script never
// reads or decodes; its claim patches the tail in place (SETRANGE). A document that cannot be read
// (not a text, not JSON, a field missing or of the wrong type, an unknown status included) is left
// as stored and reported, and the walk goes on to the jobs behind it; a dependency that cannot be
// read keeps its dependents waiting and is reported too.
//
// With a task filter, a job of a task the claim does not take is passed over before its document
// is read (its id looked up in the task indexes of the named tasks), and its decoded task name is
// checked again; it stays as stored, in its place.
const redis::Script& claim_script() {
  static const redis::Script script(stored_job_lua() + std::string(kSwapOnceLua) + R"lua(
local job_prefix, archived_prefix, debounce_prefix = ARGV[1], ARGV[2], ARGV[3]
local now = tonumber(ARGV[7])
local want_ns = ARGV[8] == '1'
local wanted_ns = ARGV[9]
local max = tonumber(ARGV[10])
local window = tonumber(ARGV[11])
local pending_token = '"status":"' .. ARGV[4] .. '"'
local running_token = '"status":"' .. ARGV[5] .. '"'
local unreadable = {}

local function present(v) return v ~= nil and v ~= cjson.null end

local function report(id, reason)
  table.insert(unreadable, id)
  table.insert(unreadable, reason)
end

local function deps_complete(id)
  for _, dep in ipairs(redis.call('SMEMBERS', job_prefix .. id .. ':depends_on')) do
    local stored, why = read_stored_job(job_prefix .. dep)
    if stored == nil then stored, why = read_stored_job(archived_prefix .. dep) end
    local job = stored
    if stored then job, why = decode_stored_job(stored) end
    if job == false then
      report(dep, why)
      return false
    end
    if job and job['status'] ~= ARGV[6] then return false end
  end
  return true
end

-- Whether a candidate is decoded: one that is due and of the caller's namespace, and every document
-- without the Pending token, which only damage (reported below) or a hand-written layout explains,
-- as the jobs of a pending set are Pending.
local function worth_decoding(doc)
  if not string.find(doc, pending_token, 1, true) then return true end
  local due = string.match(doc, '"scheduled_at":(%-?%d+)')
  if due and tonumber(due) > now then return false end
  if want_ns then return not string.find(doc, '"namespace":null', 1, true) end
  return not string.find(doc, '"namespace":"', 1, true)
end

local owner, claim_prefix, claims_by_time = ARGV[12], ARGV[13], ARGV[14]
local task_filter, task_index_prefix, named = ARGV[15], ARGV[16], tonumber(ARGV[17])
local first_epoch = 17 + named
local named_tasks = {}
for i = 18, 17 + named do named_tasks[ARGV[i]] = true end

-- Whether a job of task `name` (or, by the task indexes, the job `id`) is one this claim takes.
local function task_taken(name)
  if task_filter == '' then return true end
  return (named_tasks[name] == true) == (task_filter == 'only')
end
local function indexed_as_taken(id)
  if task_filter == '' then return true end
  local listed = false
  for i = 18, 17 + named do
    if redis.call('SISMEMBER', task_index_prefix .. ARGV[i], id) == 1 then
      listed = true
      break
    end
  end
  return listed == (task_filter == 'only')
end

-- The execution claim of a job claimed for an owner: its epoch, or '' when another claim exists.
local function take_claim(id, epoch)
  if owner == '' then return '' end
  if not redis.call('SET', claim_prefix .. id, owner .. ':' .. ARGV[7] .. '.' .. epoch, 'NX', 'PX', 86400000) then
    return ''
  end
  redis.call('ZADD', claims_by_time, ARGV[7], id)
  return epoch
end

-- The stored document moved to Running: the patched text when it was read whole, '' when only its
-- tail was patched in place; nil when the patch does not apply (the job is deferred).
local function patch(key, stored)
  if not stored_once(stored.tail, '"status":') or not stored_once(stored.tail, '"started_at":') then return nil end
  local tail = swap_once(stored.tail, pending_token, running_token)
  if tail then tail = swap_once(tail, '"started_at":null', '"started_at":' .. ARGV[7]) end
  if not tail then return nil end
  if stored.whole then
    redis.call('SET', key, tail)
    return tail
  end
  if #tail < #stored.tail then return nil end
  redis.call('SETRANGE', key, stored.tail_at, tail)
  return ''
end

local claimed, claimed_ids, expired, deferred, epochs = {}, {}, {}, {}, {}
local offset = 0
while #claimed + #deferred < max do
  local ids = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', '+inf', 'LIMIT', offset, window)
  local removed = 0
  for _, id in ipairs(ids) do
    if #claimed + #deferred >= max then break end
    local key = job_prefix .. id
    local passed_over = not indexed_as_taken(id)
    local stored, why
    if not passed_over then stored, why = read_stored_job(key) end
    if passed_over then
      -- a job of a task this claim does not take
    elseif stored == nil then
      redis.call('ZREM', KEYS[1], id)
      removed = removed + 1
    elseif stored == false then
      report(id, why)
    elseif worth_decoding(stored.slim) then
      local job
      job, why = decode_stored_job(stored)
      if not job then
        report(id, why)
      else
        local job_ns = nil
        if present(job['namespace']) then job_ns = job['namespace'] end
        local ns_ok = (want_ns and job_ns == wanted_ns) or (not want_ns and job_ns == nil)
        if job['status'] == ARGV[4] and job['scheduled_at'] <= now and ns_ok and task_taken(job['task_name']) then
          if present(job['expires_at']) and now > job['expires_at'] then
            table.insert(expired, id)
          elseif (job['has_deps'] == true and not deps_complete(id)) or redis.call('SISMEMBER', KEYS[2], id) == 0 then
            -- waits for a dependency, or is not Pending in the index
          else
            local patched = patch(key, stored)
            if not patched then
              table.insert(deferred, id)
            else
              redis.call('SREM', KEYS[2], id)
              redis.call('SADD', KEYS[3], id)
              redis.call('ZREM', KEYS[1], id)
              removed = removed + 1
              if present(job['debounce_key']) then
                local segment = '-'
                if job_ns ~= nil then segment = string.len(job_ns) .. ':' .. job_ns end
                redis.call('ZREM', debounce_prefix .. segment .. ':' .. job['debounce_key'], id)
              end
              table.insert(claimed, patched)
              table.insert(claimed_ids, id)
              table.insert(epochs, take_claim(id, ARGV[first_epoch + #claimed]))
            end
          end
        end
      end
    end
  end
  if #ids < window then break end
  offset = offset + #ids - removed
end
return {claimed, claimed_ids, expired, deferred, epochs, unreadable}
)lua");
  return script;
}

// KEYS: job, Pending set, Running set, pending set[, debounce index]. ARGV: id, document, owner
// ('' for none), execution-claim key, claims-by-time key, now, epoch. Replies 0 when the job was
// taken meanwhile, 1 when claimed, 2 when claimed while another owner's execution claim was there.
const redis::Script& deferred_claim_script() {
  static const redis::Script script(R"lua(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
local answer = 1
if ARGV[3] ~= '' then
  if redis.call('SET', ARGV[4], ARGV[3] .. ':' .. ARGV[6] .. '.' .. ARGV[7], 'NX', 'PX', 86400000) then
    redis.call('ZADD', ARGV[5], ARGV[6], ARGV[1])
  else
    answer = 2
  end
end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end
return answer
)lua");
  return script;
}

// Undoes the claim of a job the claimer will not run. KEYS: job, execution claim, claims-by-time
// key, Running set, Pending set, the queue's pending set. ARGV: id, the execution claim's value
// ('' when the claim took none), "1" to put the job back in its queue's claim order or "0" to keep
// it out of it, the debounce prefix. The job is Pending again, its document as stored but for the
// claim's own marks (status, started_at), and the claim taken with it is released; with "1" it
// takes its place in the queue and its debounce index again. Replies 1 when undone, 0 when the job
// is no longer Running under that claim (another party settled or took it meanwhile).
//
// The score is the one `pending_score` gives: both sums are one rounding of the same exact value.
const redis::Script& undo_claim_script() {
  static const redis::Script script(stored_job_lua() + std::string(kSwapOnceLua) + R"lua(
local id = ARGV[1]
if ARGV[2] ~= '' and redis.call('GET', KEYS[2]) ~= ARGV[2] then return 0 end
if redis.call('SISMEMBER', KEYS[4], id) == 0 then return 0 end
local stored = read_stored_job(KEYS[1])
local job = stored and decode_stored_job(stored)
if not job or job['status'] ~= 'Running' then return 0 end
local tail = swap_once(stored.tail, '"status":"Running"', '"status":"Pending"')
local started = string.match(stored.tail, '"started_at":%-?%d+')
if tail and started then tail = swap_once(tail, started, '"started_at":null') end
if not tail then return 0 end
if stored.whole then
  redis.call('SET', KEYS[1], tail)
else
  redis.call('SET', KEYS[1], redis.call('GETRANGE', KEYS[1], 0, stored.tail_at - 1) .. tail)
end
redis.call('SREM', KEYS[4], id)
redis.call('SADD', KEYS[5], id)
if ARGV[2] ~= '' then
  redis.call('DEL', KEYS[2])
  redis.call('ZREM', KEYS[3], id)
end
if ARGV[3] == '1' then
  local priority = math.min(math.max(job['priority'], 0), 999)
  redis.call('ZADD', KEYS[6], job['scheduled_at'] + (1000 - priority) * 1e13, id)
  local debounce = job['debounce_key']
  if debounce ~= nil and debounce ~= cjson.null then
    local segment = '-'
    local ns = job['namespace']
    if ns ~= nil and ns ~= cjson.null then segment = string.len(ns) .. ':' .. ns end
    redis.call('ZADD', ARGV[4] .. segment .. ':' .. debounce, job['created_at'], id)
  end
end
return 1
)lua");
  return script;
}

uint64_t scan_window(uint64_t max) {
  const uint64_t wanted = max > UINT64_MAX / 4 ? UINT64_MAX : max * 4;
  return std::clamp<uint64_t>(wanted, 100, 400);
}

struct QueueClaim {
  std::vector<Job> claimed;
  std::vector<std::optional<int64_t>> epochs;  // per claimed job when claimed for an owner
  std::vector<Job> expired;
  std::vector<Job> dependents_ended;
};

std::optional<int64_t> epoch_of(std::string_view text) {
  int64_t v = 0;
  if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

// The server is asked again for about ten seconds while it cannot be reached.
constexpr int kUnreachableRounds = 40;
constexpr auto kUnreachablePause = std::chrono::milliseconds(250);

// `op` on a connection of the pool, run again while the server cannot be reached, for a while
// (unless this thread's storage calls may not retry: see RetryScope).
template <class Op>
auto while_unreachable(const redis::Store& b, Op&& op) -> decltype(op(std::declval<Connection&>())) {
  for (int round = 1;; ++round) {
    auto done = with_connection(b, op);
    if (done.ok() || !done.error().is_unreachable() || round == kUnreachableRounds || !retries_allowed()) return done;
    std::this_thread::sleep_for(kUnreachablePause);
  }
}

// Where the jobs of one claim script call came from: its queue's pending set and its claim time.
struct ClaimCall {
  const std::string& pending_set;
  int64_t now;
  const std::optional<std::string>& owner;
};

// Undoes the claim of job `id` (undo_claim_script); `claim_epoch` is the epoch the claim script
// replied for it ('' when it took no execution claim).
Status undo_claim(Connection& conn, const redis::Store& b, const ClaimCall& call, const std::string& id,
                  const std::string& claim_epoch, bool back_in_queue) {
  const std::string claim_value =
      call.owner && !claim_epoch.empty() ? *call.owner + ":" + std::to_string(call.now) + "." + claim_epoch : "";
  KORVEL_ASSIGN_OR_RETURN(
      const int64_t undone,
      redis::invoke_script_int(conn, undo_claim_script(),
                               {job_key(b, id), key(b, {"exec_claim", id}), key(b, {"exec_claims", "by_time"}),
                                status_key(b, JobStatus::Running), status_key(b, JobStatus::Pending), call.pending_set},
                               {id, claim_value, back_in_queue ? "1" : "0", key(b, {"jobs", "debounce", ""})}));
  if (undone == 0) KORVEL_LOG_WARN(kTarget, "job {} left its claim before the claim could be undone", id);
  return {};
}

// The jobs the claim script moved to Running, with their epochs when claimed for an owner. A
// document the script left out of its reply (too large to send back) is read here. No job the
// claimer will not run is left Running under its claim, where nothing would take it while the
// claimer lives:
// - a document that does not decode (a fault the script's checks cannot see, such as a damaged
//   byte in a large payload) is put back to Pending as stored, out of its queue's claim order, and
//   logged like every unreadable job: it is never claimed again, and its data stays for the user;
// - a document that cannot be read back (the connection failed) is read again on another
//   connection, and when that fails too the job is given back to its queue for another claim. When
//   even that fails (the server stays away) the job is logged and stays Running under the claim,
//   as the other outage paths leave theirs.
// The other claimed jobs are returned whatever becomes of one.
Status take_claimed(Connection& conn, const redis::Store& b, const ClaimCall& call, const std::vector<std::string>& docs,
                    const std::vector<std::string>& ids, const std::vector<std::string>& epochs, QueueClaim& out) {
  if (docs.size() != ids.size() || (call.owner && epochs.size() != ids.size())) {
    return CoreError::redis(RedisError{"Response was of incompatible type - the lists of a claim differ in length"});
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const std::string epoch = call.owner ? epochs[i] : std::string();
    Result<std::optional<Job>> job = std::optional<Job>();
    if (docs[i].empty()) {
      job = load_job(conn, b, id);
      if (!job.ok() && !sql_common::is_unreadable_job_error(job.error()) && retries_allowed()) {
        job = with_connection(b, [&](Connection& again) { return load_job(again, b, id); });
      }
    } else if (Result<Job> decoded = decode_job_document(id, docs[i]); decoded.ok()) {
      job = std::optional<Job>(std::move(decoded).value());
    } else {
      job = std::move(decoded).error();
    }
    if (job.ok() && *job) {
      out.claimed.push_back(std::move(**job));
      if (call.owner) out.epochs.push_back(epoch_of(epoch));
      continue;
    }
    if (job.ok()) {
      KORVEL_LOG_WARN(kTarget, "job {} was claimed but its document is gone; it is not run", id);
      continue;
    }
    const bool unreadable = sql_common::is_unreadable_job_error(job.error());
    if (unreadable) sql_common::note_unreadable_job(id, job.error());
    Status undone = while_unreachable(b, [&](Connection& c) { return undo_claim(c, b, call, id, epoch, !unreadable); });
    if (!undone.ok()) {
      KORVEL_LOG_ERROR(kTarget, "job {} was claimed but {}, and putting it back failed: {}; it stays Running under its claim",
                       id, unreadable ? "cannot be read" : "could not be read back", undone.error().to_string());
    } else if (!unreadable) {
      KORVEL_LOG_WARN(kTarget, "job {} was claimed but could not be read back ({}); it is given back to its queue", id,
                      job.error().to_string());
    }
  }
  return {};
}

// Ends an expired candidate when it is still Pending; none when another claimer got there first.
Result<std::optional<Job>> expire(Connection& conn, const redis::Store& b, const std::string& id, int64_t now) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_job(conn, b, id)));
  if (!job || job->status != JobStatus::Pending) return std::optional<Job>();
  job->status = JobStatus::Cancelled;
  job->completed_at = now;
  job->error = std::string(kExpiredError);
  KORVEL_ASSIGN_OR_RETURN(const bool stored, write_job_state(conn, b, *job, JobStatus::Pending));
  if (!stored) return std::optional<Job>();
  return job;
}

Status run_claim(Connection& conn, const redis::Store& b, const std::string& queue, int64_t now,
                 const std::optional<std::string>& ns, uint64_t max, const std::optional<std::string>& owner,
                 const TaskFilter& tasks, QueueClaim& out);

Result<QueueClaim> claim_pending(const redis::Store& b, const std::string& queue, int64_t now,
                                 const std::optional<std::string>& ns, uint64_t max,
                                 const std::optional<std::string>& owner, const TaskFilter& tasks) {
  QueueClaim out;
  if (max == 0) return out;
  KORVEL_TRY(with_connection(b, [&](Connection& conn) -> Status {
    KORVEL_TRY(run_claim(conn, b, queue, now, ns, max, owner, tasks, out));
    reindex_job_logged(b, conn, out.claimed, JobStatus::Running);
    return {};
  }));
  for (const Job& ended : out.expired) {
    Result<std::vector<Job>> dependents = cascade_dependents(b, ended.id, kDependencyCancelledReason, ended.ns);
    if (!dependents.ok()) {
      KORVEL_LOG_WARN(kTarget, "ending the dependents of expired job {} failed: {}", ended.id,
                      dependents.error().to_string());
      continue;
    }
    for (Job& d : *dependents) out.dependents_ended.push_back(std::move(d));
  }
  return out;
}

// The claim script may have run although its answer was lost with the connection (the server went
// away after running it): the jobs it claimed would stay Running under this owner's claims, which
// no orphan recovery takes while the owner lives. They are recognised by their claim values, made
// of this owner, this claim time and one of the epochs this call passed, and put back to Pending.
// The server is asked again for a few seconds; what cannot be put back is logged.
void give_back_unanswered(const redis::Store& b, const std::string& owner, int64_t now,
                          const std::vector<std::string>& epochs) {
  if (!retries_allowed()) {
    KORVEL_LOG_WARN(kTarget, "not looking for jobs claimed at {} whose claim answer was lost: the server did not "
                    "answer and this worker is stopping; orphan recovery takes them", now);
    return;
  }
  std::set<std::string> ours;
  for (const std::string& e : epochs) ours.insert(owner + ":" + std::to_string(now) + "." + e);
  Result<std::vector<std::string>> found = while_unreachable(b, [&](Connection& conn) -> Result<std::vector<std::string>> {
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(redis::Command("ZRANGEBYSCORE")
                                                           .arg(key(b, {"exec_claims", "by_time"}))
                                                           .arg(now)
                                                           .arg(now)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
    std::vector<std::string> mine;
    if (ids.empty()) return mine;
    KORVEL_ASSIGN_OR_RETURN(redis::Reply values, conn.query(redis::Command("MGET").args(keys_for_ids(b, "exec_claim", ids))));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> claims, values.view().optional_text_list());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (claims[i] && ours.contains(*claims[i])) mine.push_back(ids[i]);
    }
    return mine;
  });
  if (!found.ok()) {
    KORVEL_LOG_WARN(kTarget, "could not look for jobs claimed at {} whose claim answer was lost", now);
    return;
  }
  for (const std::string& id : *found) {
    Status back = reschedule_job(b, id, now, std::nullopt);
    Status cleared = back.ok() ? clear_execution_claim(b, id, std::nullopt) : back;
    if (!cleared.ok()) KORVEL_LOG_WARN(kTarget, "putting back job {} after a lost claim answer failed: {}", id, cleared.error().to_string());
  }
}

// After the claim script: ends the expired candidates and claims the deferred ones. The jobs the
// script claimed stay claimed whatever happens here, so a failure is logged, not returned.
Status finish_claim(Connection& conn, const redis::Store& b, const std::vector<std::string>& keys, int64_t now,
                    uint64_t max, const std::optional<std::string>& owner, const std::vector<std::string>& expired_ids,
                    const std::vector<std::string>& deferred_ids, QueueClaim& out) {
  for (const std::string& id : expired_ids) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> ended, expire(conn, b, id, now));
    if (ended) out.expired.push_back(std::move(*ended));
  }
  for (const std::string& id : deferred_ids) {
    if (out.claimed.size() >= max) break;
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> found, pass_over_unreadable(id, load_job(conn, b, id)));
    if (!found || found->status != JobStatus::Pending) continue;
    Job job = std::move(*found);
    job.status = JobStatus::Running;
    job.started_at = now;
    std::vector<std::string> dkeys{job_key(b, job.id), keys[1], keys[2], keys[0]};
    if (std::optional<std::string> dk = job_debounce_key(b, job)) dkeys.push_back(*dk);
    const int64_t epoch = sql_common::new_epoch();
    KORVEL_ASSIGN_OR_RETURN(const int64_t moved,
                            redis::invoke_script_int(conn, deferred_claim_script(), dkeys,
                                                     {job.id, job.write_json(), owner.value_or(""),
                                                      key(b, {"exec_claim", job.id}), key(b, {"exec_claims", "by_time"}),
                                                      std::to_string(now), std::to_string(epoch)}));
    if (moved == 0) continue;
    out.claimed.push_back(std::move(job));
    if (owner) out.epochs.push_back(moved == 1 ? std::optional<int64_t>(epoch) : std::nullopt);
  }
  return {};
}

// The claim script on one queue, then the expiries and the deferred claims it reported.
Status run_claim(Connection& conn, const redis::Store& b, const std::string& queue, int64_t now,
                 const std::optional<std::string>& ns, uint64_t max, const std::optional<std::string>& owner,
                 const TaskFilter& tasks, QueueClaim& out) {
  const std::vector<std::string> keys{pending_key(b, queue), status_key(b, JobStatus::Pending),
                                      status_key(b, JobStatus::Running)};
  const bool filtered = tasks.filters();
  std::vector<std::string> args{key(b, {"job", ""}), key(b, {"archived", ""}), key(b, {"jobs", "debounce", ""}),
                                "Pending", "Running", "Complete", std::to_string(now), ns ? "1" : "0", ns.value_or(""),
                                std::to_string(max), std::to_string(scan_window(max)), owner.value_or(""),
                                key(b, {"exec_claim", ""}), key(b, {"exec_claims", "by_time"}),
                                !filtered ? "" : tasks.mode == TaskFilter::Mode::Only ? "only" : "except",
                                key(b, {"jobs", "by_task", ""}), std::to_string(filtered ? tasks.names.size() : 0)};
  if (filtered) args.insert(args.end(), tasks.names.begin(), tasks.names.end());
  if (owner) {
    for (uint64_t i = 0; i < max; ++i) args.push_back(std::to_string(sql_common::new_epoch()));
  }
  Result<redis::Reply> sent = redis::invoke_script(conn, claim_script(), keys, args);
  if (!sent.ok()) {
    if (owner && sent.error().is_unreachable()) {
      std::vector<std::string> epochs(args.end() - static_cast<std::ptrdiff_t>(max), args.end());
      give_back_unanswered(b, *owner, now, epochs);
    }
    return std::move(sent).error();
  }
  redis::Reply reply = std::move(sent).value();
  redis::ReplyView v = reply.view();
  if (!v.is_array() || v.size() != 6) {
    return CoreError::redis(RedisError{"Response was of incompatible type - expected the six lists of a claim"});
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> claimed_docs, v[0].bytes_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> claimed_ids, v[1].text_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> expired_ids, v[2].text_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> deferred_ids, v[3].text_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> epochs, v[4].text_list());
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> unreadable, v[5].text_list());
  for (size_t i = 0; i + 1 < unreadable.size(); i += 2) sql_common::note_unreadable_job(unreadable[i], unreadable[i + 1]);
  KORVEL_TRY(take_claimed(conn, b, ClaimCall{keys[0], now, owner}, claimed_docs, claimed_ids, epochs, out));
  Status rest = finish_claim(conn, b, keys, now, max, owner, expired_ids, deferred_ids, out);
  if (!rest.ok()) {
    KORVEL_LOG_WARN(kTarget, "ending expired or claiming deferred jobs of queue {} failed: {}", queue,
                    rest.error().to_string());
  }
  return {};
}

void append(QueueClaim& into, QueueClaim&& from) {
  for (Job& j : from.claimed) into.claimed.push_back(std::move(j));
  for (std::optional<int64_t> e : from.epochs) into.epochs.push_back(e);
  for (Job& j : from.expired) into.expired.push_back(std::move(j));
  for (Job& j : from.dependents_ended) into.dependents_ended.push_back(std::move(j));
}

bool nothing_done(const QueueClaim& c) { return c.claimed.empty() && c.expired.empty() && c.dependents_ended.empty(); }

}  // namespace

Result<ClaimedJobs> claim_job(const redis::Store& b, const std::vector<std::string>& queues, int64_t now_ms,
                              const std::optional<std::string>& ns, uint64_t count,
                              const std::optional<std::string>& owner, const TaskFilter& tasks) {
  QueueClaim all;
  for (const std::string& queue : queues) {
    if (all.claimed.size() >= count) break;
    Result<QueueClaim> one = claim_pending(b, queue, now_ms, ns, count - all.claimed.size(), owner, tasks);
    if (!one.ok()) {
      if (nothing_done(all)) return std::move(one).error();
      KORVEL_LOG_WARN(kTarget, "claiming from queue {} failed after earlier queues claimed jobs: {}", queue,
                      one.error().to_string());
      break;
    }
    append(all, std::move(one).value());
  }
  ClaimedJobs out;
  out.epochs = std::move(all.epochs);
  out.claimed = std::move(all.claimed);
  out.expired = std::move(all.expired);
  out.dependents_ended = std::move(all.dependents_ended);
  return out;
}

Result<ClaimedJob> claim_batch(const redis::Store& b, const std::vector<std::string>& queues, int64_t now_ms,
                               const std::optional<std::string>& ns, const std::optional<std::string>& owner,
                               const TaskFilter& tasks) {
  QueueClaim all;
  for (const std::string& queue : queues) {
    Result<QueueClaim> one = claim_pending(b, queue, now_ms, ns, 1, owner, tasks);
    if (!one.ok()) {
      if (nothing_done(all)) return std::move(one).error();
      KORVEL_LOG_WARN(kTarget, "claiming from queue {} failed after earlier queues ended jobs: {}", queue,
                      one.error().to_string());
      break;
    }
    append(all, std::move(one).value());
    if (!all.claimed.empty()) break;
  }
  ClaimedJob out;
  if (!all.claimed.empty()) {
    out.claimed = std::move(all.claimed.front());
    if (!all.epochs.empty()) out.epoch = all.epochs.front();
  }
  out.expired = std::move(all.expired);
  out.dependents_ended = std::move(all.dependents_ended);
  return out;
}

}  // namespace korvel::storage::redis_backend
