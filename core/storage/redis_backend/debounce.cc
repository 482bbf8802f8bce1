#include "core/storage/redis_backend/debounce.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/enqueue.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Connection;

namespace {

// A lost slide means another caller's slide or a claim landed on the burst's job, so every lost
// round is progress for the key; a caller goes on until its own slide or insert lands. Past a few
// losses in a row it waits a short random while first, so callers that keep meeting stop doing so
// in step. The limit is for contention that never lets one caller through, far beyond the time any
// answering server takes for the rounds.
constexpr int kPlainRounds = 3;
constexpr int64_t kMaxPauseMs = 8;
constexpr int64_t kContentionLimitMs = 30'000;

void pause_after_losses(int losses) {
  if (losses < kPlainRounds) return;
  thread_local std::minstd_rand draw{std::random_device{}()};
  const int64_t bound = std::min<int64_t>(kMaxPauseMs, int64_t{1} << std::min(losses - kPlainRounds, 3));
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, bound * 1000)(draw)));
}

// The search for a burst's pending job. KEYS[1]: the debounce index. ARGV: the job key prefix, the
// execution-claim key prefix, "Pending", the number of oldest entries to look at. `pick()` returns
// the document of the first usable job, else nil. Entries whose job is gone or no longer Pending
// leave the index; a claimed job is skipped and stays. A job whose document cannot be read is never
// slid (its data stays as stored, and no claim takes it, so the burst's new job is the one that
// runs): it leaves the index and its id and reason go to `passed_over`.
constexpr std::string_view kPickBody = R"lua(local index = KEYS[1]
local job_prefix, claim_prefix, pending_status = ARGV[1], ARGV[2], ARGV[3]
local passed_over = {}
local function pick()
  for _, candidate in ipairs(redis.call('ZRANGE', index, 0, tonumber(ARGV[4]) - 1)) do
    local stored, why = read_stored_job(job_prefix .. candidate)
    local job = stored
    if stored then job, why = decode_stored_job(stored) end
    if job == false then
      table.insert(passed_over, candidate)
      table.insert(passed_over, why)
    end
    if not job or job['status'] ~= pending_status then
      redis.call('ZREM', index, candidate)
    elseif redis.call('EXISTS', claim_prefix .. candidate) == 0 then
      if stored.whole then return stored.tail end
      return redis.call('GET', job_prefix .. candidate)
    end
  end
  return nil
end
)lua";

// The pick, then the insert of a new burst job when it found none. KEYS[2..8]: job, Pending set,
// pending set, by-queue, by-task, all-jobs, by-namespace; KEYS[9], for a subscription's job, the
// subscription's pending set. ARGV[5..]: id, document, pending score, created_at, number of
// dependencies n, max_pending (-1: no cap), n dependency triples, notify channel, due time, the
// expiry index, expires_at ('': none).
// Replies like the pick alone (pick_script), with the pending count third when the cap refuses
// the insert.
constexpr std::string_view kInsertBody = R"lua(
local picked = pick()
if picked then return {picked, passed_over} end
local id = ARGV[5]
local max_pending = tonumber(ARGV[10])
if max_pending >= 0 then
  local pending = redis.call('SINTERCARD', 2, KEYS[5], KEYS[3])
  if pending + 1 > max_pending then return {false, passed_over, pending} end
end
insert_live_job(id, ARGV[6], ARGV[7], ARGV[8])
redis.call('ZADD', index, ARGV[8], id)
index_subscription_job(9, id, ARGV[8])
local n = tonumber(ARGV[9])
link_dependencies(id, 11, n)
publish_wake(11 + 3 * n)
index_expiry(ARGV[13 + 3 * n], id, ARGV[14 + 3 * n])
return {false, passed_over}
)lua";

// Replies {the picked document or nil, the passed-over id and reason pairs}.
const redis::Script& pick_script() {
  static const redis::Script script(stored_job_lua() + std::string(kPickBody) +
                                    "return {pick() or false, passed_over}\n");
  return script;
}

const redis::Script& enqueue_script() {
  static const redis::Script script(stored_job_lua() + std::string(kPickBody) + std::string(kInsertJobLua) +
                                    std::string(kIndexExpiryLua) + std::string(kInsertBody));
  return script;
}

// KEYS: job, pending set, execution claim. ARGV: id, document as picked, new document, new pending
// score, notify channel, new due time. 1 when slid, 0 when the job changed or was claimed.
const redis::Script& slide_script() {
  static const redis::Script script(std::string(kPendingExitLua) + R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[3])
local moved_from = redis.call('ZSCORE', KEYS[2], ARGV[1])
if moved_from then note_pending_exit(KEYS[2], moved_from) end
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
if ARGV[5] then redis.pcall('PUBLISH', ARGV[5], ARGV[6]) end
return 1
)lua");
  return script;
}

std::vector<std::string> pick_args(const redis::Store& b) {
  return {key(b, {"job", ""}), key(b, {"exec_claim", ""}), "Pending", "8"};
}

// Slides the picked job; none when it changed or was claimed since the pick.
Result<std::optional<Job>> slide(Connection& conn, const redis::Store& b, const std::string& picked_doc,
                                 const records::DebounceWindow& window, const NewJob& request, int64_t now) {
  KORVEL_ASSIGN_OR_RETURN(Job target, Job::read_json(picked_doc));
  target.scheduled_at = std::min(saturating_add(now, window.window_ms), saturating_add(target.created_at, window.max_wait_ms));
  if (window.replace_payload) target.payload = request.payload;
  KORVEL_ASSIGN_OR_RETURN(
      const int64_t slid,
      redis::invoke_script_int(conn, slide_script(), {job_key(b, target.id), pending_key(b, target.queue), key(b, {"exec_claim", target.id})},
                               {target.id, picked_doc, target.write_json(),
                                redis::number_text(static_cast<double>(pending_score(target.priority, target.scheduled_at))),
                                notify_channel(b, target.ns, target.queue), std::to_string(target.scheduled_at)}));
  if (slid != 1) return std::optional<Job>();
  return std::optional<Job>(std::move(target));
}

// A pick or insert reply: the picked document (none when nothing was picked) and, when the cap
// refused the insert, the pending count. The jobs the pick passed over are logged.
struct Picked {
  std::optional<std::string> document;
  std::optional<int64_t> refused_at;
};

Result<Picked> read_pick_reply(const redis::Reply& reply) {
  redis::ReplyView v = reply.view();
  if (!v.is_array() || v.size() < 2 || v.size() > 3) {
    return CoreError::redis(RedisError{"Response was of incompatible type - expected the lists of a debounce pick"});
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> passed, v[1].text_list());
  for (size_t i = 0; i + 1 < passed.size(); i += 2) sql_common::note_unreadable_job(passed[i], passed[i + 1]);
  Picked out;
  KORVEL_ASSIGN_OR_RETURN(out.document, v[0].optional_bytes());
  if (v.size() == 3) {
    KORVEL_ASSIGN_OR_RETURN(out.refused_at, v[2].integer());
  }
  return out;
}

}  // namespace

Result<Job> enqueue_debounced(const redis::Store& b, NewJob request, const records::DebounceWindow& window) {
  KORVEL_ASSIGN_OR_RETURN(const std::string debounce, records::validate_debounce(request, window));
  const NewJob original = request;
  BuiltJob built = build_job(std::move(request));
  const int64_t now = clock::now_ms();
  Job& job = built.job;
  job.created_at = now;
  job.scheduled_at = saturating_add(now, window.window_ms);
  const std::string index = debounce_key(b, job.ns, debounce);
  return with_connection(b, [&](Connection& conn) -> Result<Job> {
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kContentionLimitMs);
    int losses = 0;
    for (;; ++losses) {
      if (losses > 0 && std::chrono::steady_clock::now() >= give_up_at) break;
      pause_after_losses(losses);
      KORVEL_ASSIGN_OR_RETURN(redis::Reply picked, redis::invoke_script(conn, pick_script(), {index}, pick_args(b)));
      KORVEL_ASSIGN_OR_RETURN(Picked found, read_pick_reply(picked));
      std::optional<std::string> candidate = std::move(found.document);
      if (!candidate) {
        KORVEL_TRY(check_dependencies(conn, b, built.depends_on, job.ns));
        std::vector<std::string> keys{index,
                                      job_key(b, job.id),
                                      status_key(b, JobStatus::Pending),
                                      pending_key(b, job.queue),
                                      key(b, {"jobs", "by_queue", job.queue}),
                                      key(b, {"jobs", "by_task", job.task_name}),
                                      key(b, {"jobs", "all"}),
                                      jobs_by_ns_key(b, job.ns)};
        if (std::optional<std::string> sk = subscription_pending_key(b, job)) keys.push_back(std::move(*sk));
        std::vector<std::string> args = pick_args(b);
        for (std::string a : {job.id, job.write_json(),
                              redis::number_text(static_cast<double>(pending_score(job.priority, job.scheduled_at))),
                              std::to_string(job.created_at), std::to_string(built.depends_on.size()),
                              std::to_string(window.max_pending.value_or(-1))}) {
          args.push_back(std::move(a));
        }
        for (std::string& a : dependency_args(b, built)) args.push_back(std::move(a));
        args.push_back(notify_channel(b, job.ns, job.queue));
        args.push_back(std::to_string(job.scheduled_at));
        args.push_back(expiry_index_key(b));
        args.push_back(job.expires_at ? std::to_string(*job.expires_at) : "");
        KORVEL_ASSIGN_OR_RETURN(redis::Reply inserted, redis::invoke_script(conn, enqueue_script(), keys, args));
        KORVEL_ASSIGN_OR_RETURN(Picked raced, read_pick_reply(inserted));
        if (raced.refused_at) return CoreError::queue_full(job.queue, *raced.refused_at, window.max_pending.value_or(-1));
        if (!raced.document) {
          KORVEL_TRY(settle_against_ended_parents(conn, b, {&built}));
          return job;
        }
        candidate = std::move(raced.document);
      }
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> slid, slide(conn, b, *candidate, window, original, clock::now_ms()));
      if (slid) return std::move(*slid);
    }
    return CoreError::other(fmt::format("debounced enqueue for {} lost its slide target {} times in {} ms", debounce,
                                        losses, kContentionLimitMs));
  });
}

}  // namespace korvel::storage::redis_backend
