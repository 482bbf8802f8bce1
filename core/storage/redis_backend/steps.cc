/*
 * Commits a job's steps and reads them back, leaving the decisions to Lua scripts so that claim
 * check, step rules and writes happen as one atomic unit. Each script is the claim check followed
 * by a run or sleep body, with the shared slot checks spliced in. The C++ side lays out KEYS and
 * ARGV by position and turns the first word of the reply into a result or an error. A run commit
 * makes one script call; a sleep commit first reads the stored row and the job, so its script can
 * ask for another try. Loading decodes the rows those scripts write.
 */
#include "core/storage/redis_backend/steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "core/clock/clock.h"
#include "core/records/fanout.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/execution_claims.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/topics_internal.h"

namespace korvel::storage::redis_backend {
namespace {

// ARGV position of the expected epoch in the run script: six claim arguments and eight step
// arguments come before it. An argument inserted ahead of it in commit_run moves this number as
// well.
constexpr int kRunEpochSlot = 15;
// The same for the sleep script, where the epoch follows ARGV 7 to 19. The expiry index key and
// the job's expires_at come after it, so it is not the last argument.
constexpr int kSleepEpochSlot = 20;
// Upper bound on the rounds of reading the stored row and running the script before commit_sleep
// gives up with an error.
constexpr int kSleepTries = 3;

// The checks of a new step at position ARGV[7] with key ARGV[8] in the hash `steps`: its key unused,
// the previous position stored, the count within the limit ARGV[COUNT_LIMIT].
constexpr std::string_view kSlotChecksText = R"lua(
local taken = redis.call('HGET', steps, 'k:' .. ARGV[8])
if taken then return {'key_taken', taken} end
local n = tonumber(ARGV[7])
if n > 0 and redis.call('HEXISTS', steps, string.format('%d', n - 1)) == 0 then
  return {'gap', string.format('%d', n)}
end
if n + 1 > tonumber(ARGV[COUNT_LIMIT]) then return {'too_many', string.format('%d', n + 1)} end
)lua";

// After the claim check. KEYS[4] the step hash; ARGV 7 position, 8 step key, 9 the step document,
// 10 result bytes, 11 step-count limit, 12 total-bytes limit, 13 kind, 14 now. A stored step with
// the same key and kind whose result is equal (an absent result counts as empty) is "already".
constexpr std::string_view kRunStepText = R"lua(
local steps = KEYS[4]
local stored = redis.call('HGET', steps, ARGV[7])
if stored then
  local nl = string.find(stored, '\n', 1, true)
  local doc_text = nl and string.sub(stored, nl + 1) or stored
  if doc_text == ARGV[9] then return {'already'} end
  local old = cjson.decode(doc_text)
  local new = cjson.decode(ARGV[9])
  if old['step_key'] ~= ARGV[8] or old['kind'] ~= ARGV[13] then
    return {'diverged', tostring(old['kind']), tostring(old['step_key'])}
  end
  local function result_of(d)
    if d['result'] == nil or d['result'] == cjson.null then return '' end
    return d['result']
  end
  if result_of(old) == result_of(new) then return {'already'} end
  return {'diverged_result', tostring(old['kind']), tostring(old['step_key'])}
end
-- SLOT CHECKS
local grown = tonumber(redis.call('HGET', steps, '__total') or '0') + tonumber(ARGV[10])
if grown > tonumber(ARGV[12]) then return {'too_big', string.format('%d', grown)} end
redis.call('HSET', steps, ARGV[7], ARGV[14] .. '\n' .. ARGV[9])
redis.call('HSET', steps, 'k:' .. ARGV[8], ARGV[7])
redis.call('HSET', steps, '__total', string.format('%d', grown))
redis.call('HSETNX', steps, '__ns', job_ns)
local wake = tonumber(redis.call('HGET', steps, '__wake') or '0')
redis.call('PEXPIREAT', steps, string.format('%d', math.max(tonumber(ARGV[4]), wake) + 604800000))
return {'ok'}
)lua";

// After the claim check. KEYS 4 the step hash, 5 the job's status set, 6 the Pending status set, 7
// its queue's pending set, then the optional debounce and subscription keys; ARGV 7 position, 8
// step key, 9 the step document, 10 step-count limit, 11 now, 12 "1" to confirm a stored sleep or
// "0" to write a new one, 13 the parked job document, 14 its pending score, 15 the deadline, 16
// created_at, 17/18/19 the KEYS positions of the debounce, subscription pending and running keys
// (0: none), 20 the epoch, 21 the expiry index, 22 the job's expires_at ('': none).
constexpr std::string_view kSleepStepText = R"lua(
local steps = KEYS[4]
local stored = redis.call('HGET', steps, ARGV[7])
if ARGV[12] == '1' then
  if not stored then return {'retry'} end
  local nl = string.find(stored, '\n', 1, true)
  local old = cjson.decode(nl and string.sub(stored, nl + 1) or stored)
  if old['step_key'] ~= ARGV[8] or old['kind'] ~= 'sleep' then
    return {'diverged', tostring(old['kind']), tostring(old['step_key'])}
  end
  if old['wake_at'] == cjson.null or tonumber(old['wake_at']) ~= tonumber(ARGV[15]) then return {'retry'} end
else
  if stored then return {'retry'} end
  -- SLOT CHECKS
  redis.call('HSET', steps, ARGV[7], ARGV[11] .. '\n' .. ARGV[9])
  redis.call('HSET', steps, 'k:' .. ARGV[8], ARGV[7])
  redis.call('HSETNX', steps, '__ns', job_ns)
  local wake = tonumber(redis.call('HGET', steps, '__wake') or '0')
  if tonumber(ARGV[15]) > wake then redis.call('HSET', steps, '__wake', ARGV[15]) end
end
local wake = tonumber(redis.call('HGET', steps, '__wake') or '0')
redis.call('PEXPIREAT', steps, string.format('%d', math.max(tonumber(ARGV[4]), wake) + 604800000))
redis.call('SET', KEYS[1], ARGV[13])
redis.call('SREM', KEYS[5], ARGV[1])
redis.call('SADD', KEYS[6], ARGV[1])
redis.call('ZADD', KEYS[7], ARGV[14], ARGV[1])
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], ARGV[1])
if tonumber(ARGV[17]) > 0 then redis.call('ZADD', KEYS[tonumber(ARGV[17])], ARGV[16], ARGV[1]) end
if tonumber(ARGV[18]) > 0 then redis.call('ZADD', KEYS[tonumber(ARGV[18])], ARGV[16], ARGV[1]) end
if tonumber(ARGV[19]) > 0 then redis.call('SREM', KEYS[tonumber(ARGV[19])], ARGV[1]) end
index_expiry(ARGV[21], ARGV[1], ARGV[22])
return {'ok'}
)lua";

// The claim check, then `body` with its "-- SLOT CHECKS" line replaced by the slot checks reading
// the step-count limit from ARGV[<count_slot>].
std::string step_script(int epoch_slot, std::string_view body, int count_slot) {
  std::string checks(kSlotChecksText);
  const std::string limit = "ARGV[COUNT_LIMIT]";
  // The limit sits at ARGV[11] for a run and ARGV[10] for a sleep, so the shared text carries a
  // placeholder that is not valid as it stands. Only the first occurrence is replaced; a second
  // one in the checks would stay in the script.
  checks.replace(checks.find(limit), limit.size(), "ARGV[" + std::to_string(count_slot) + "]");
  std::string text(body);
  const std::string marker = "-- SLOT CHECKS\n";
  // The body must contain the marker line, newline included: without it find gives npos and
  // replace throws std::out_of_range. The checks land after the body's own lookup of the position,
  // so they run only when that position is still free.
  text.replace(text.find(marker), marker.size(), checks);
  // The claim check goes first so that a caller without the claim is refused before any step is
  // compared or written. It also has to supply job_ns, which both bodies store as "__ns".
  return claim_check_script(true, epoch_slot) + text;
}

const redis::Script& run_script() {
  // Built once, on the first call, and shared from then on; the initialization of a function-local
  // static is thread-safe.
  static const redis::Script script(step_script(kRunEpochSlot, kRunStepText, 11));
  return script;
}

const redis::Script& sleep_script() {
  // The sleep body calls index_expiry and the run body does not, so this script alone carries the
  // extra Lua, placed ahead of the code that uses it.
  static const redis::Script script(std::string(kIndexExpiryLua) + step_script(kSleepEpochSlot, kSleepStepText, 10));
  return script;
}

std::string steps_key(const redis::Store& b, const std::string& job_id) { return key(b, {"job_steps", job_id}); }

template <class I>
std::optional<I> signed_decimal(std::string_view t) {
  // std::from_chars does not accept a leading '+', so it is taken off here. The check after it
  // keeps "+-5" from being read as -5.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-') return std::nullopt;
  }
  I v{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be the number: "12" gives 12, while "12x", "", "k:12" and a value too
  // large for the type give none. load_steps relies on this to tell positions from the other
  // fields of the hash.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// A reply shorter than expected yields empty text, so building an error message cannot read past
// its end.
std::string nth(const std::vector<std::string>& reply, size_t i) { return i < reply.size() ? reply[i] : std::string(); }

// The claim-check arguments 1 to 6 every commit script starts with.
std::vector<std::string> fence_args(const StepFence& fence, const PendingStep& step, int64_t now) {
  // The order is fixed by the scripts, which read these by number: the bodies use ARGV[1] as the
  // job id and ARGV[4] as the current time when they set the hash's expiry. A missing namespace is
  // sent as an empty string.
  return {step.job_id, fence.owner, std::to_string(fence.expected_retry_count), std::to_string(now), "Running",
          fence.ns.value_or("")};
}

std::vector<std::string> fence_keys(const redis::Store& b, const std::string& job_id) {
  // These become KEYS 1 to 4 in this order. The sleep body overwrites KEYS[1] with the parked job,
  // deletes the claim at KEYS[2] and removes the job from KEYS[3], so a swap here would damage
  // other data.
  return {job_key(b, job_id), key(b, {"exec_claim", job_id}), key(b, {"exec_claims", "by_time"}), steps_key(b, job_id)};
}

std::string epoch_arg(const StepFence& fence) {
  return fence.expected_epoch ? std::to_string(*fence.expected_epoch) : std::string();
}

Result<std::vector<std::string>> invoke(Connection& c, const redis::Script& script,
                                        const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, redis::invoke_script(c, script, keys, args));
  return r.view().text_list();
}

// One try of a sleep commit: the commit, or none when a concurrent writer asks for another try.
Result<std::optional<SleepCommit>> try_sleep(const redis::Store& b, Connection& c, const StepFence& fence,
                                             const PendingStep& step, int64_t wake_at, const StepLimits& limits) {
  const std::string position = std::to_string(step.seq);
  // A sleep committed earlier keeps its first deadline. If 5000 is stored and the caller now asks
  // for 9000, the result is {true, 5000} and the job is parked until 5000. This read is outside
  // the script, which therefore checks again that the row is as seen here.
  KORVEL_ASSIGN_OR_RETURN(Reply stored_reply, c.query(Command("HGET").arg(steps_key(b, step.job_id)).arg(position)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> stored, stored_reply.view().optional_bytes());
  const std::string_view sleep = step_kind_text(StepKind::Sleep);
  SleepCommit out{false, wake_at};
  if (stored) {
    KORVEL_ASSIGN_OR_RETURN(RecordedStep row, decode_step_row(step.job_id, step.seq, *stored));
    if (row.step_key != step.step_key || row.kind != StepKind::Sleep) {
      return CoreError::step_divergence(step.job_id, step.seq,
                                        fmt::format("a {} step '{}'", step_kind_text(row.kind), row.step_key),
                                        fmt::format("a {} step '{}'", sleep, step.step_key));
    }
    if (!row.wake_at) {
      return CoreError::step_divergence(step.job_id, step.seq, "a sleep step with a deadline",
                                        fmt::format("'{}' with none", row.step_key));
    }
    out = SleepCommit{true, *row.wake_at};
  }
  // A job gone or outside the fence's namespace no longer belongs to this attempt.
  Result<Job> live = load_live_job(c, b, step.job_id, fence.ns);
  if (!live.ok() && live.error().kind() == ErrorKind::JobNotFound) return CoreError::claim_lost(step.job_id);
  KORVEL_ASSIGN_OR_RETURN(Job job, std::move(live));
  // Kept before the status is overwritten, because the script must remove the job from the set of
  // the status it had.
  const JobStatus current = job.status;
  // Only this copy changes here. It reaches the store as ARGV[13], after the script's checks have
  // passed, so a refused or retried commit leaves the stored job document alone.
  job.status = JobStatus::Pending;
  job.scheduled_at = out.wake_at;
  job.started_at.reset();
  job.completed_at.reset();
  job.error.reset();

  const int64_t now = clock::now_ms();
  std::vector<std::string> keys = fence_keys(b, step.job_id);
  keys.push_back(status_key(b, current));
  keys.push_back(status_key(b, JobStatus::Pending));
  keys.push_back(pending_key(b, job.queue));
  // Adds an optional key and returns its 1-based place in KEYS, or "0", which makes the script
  // skip that write. With seven fixed keys, a debounce key becomes 8 and the subscription keys 9
  // and 10; without a debounce key they are 8 and 9. It must run after the fixed keys are in
  // place.
  auto slot_of = [&](std::optional<std::string> k) -> std::string {
    if (!k) return "0";
    keys.push_back(std::move(*k));
    return std::to_string(keys.size());
  };
  const std::string debounce_slot = slot_of(job_debounce_key(b, job));
  std::string pending_slot = "0";
  std::string running_slot = "0";
  if (auto owner = records::notes_topic_subscription(job.notes)) {
    pending_slot = slot_of(job_set_key(b, "pending", owner->first, owner->second));
    running_slot = slot_of(job_set_key(b, "running", owner->first, owner->second));
  }
  std::vector<std::string> args = fence_args(fence, step, now);
  const StepDoc doc{step.step_key, std::string(sleep), std::nullopt, out.wake_at};
  // These are ARGV 7 to 22, in the order the sleep body reads them. The deadline in the document,
  // the job, the pending score and ARGV[15] all come from out.wake_at, so on a replay they agree
  // with the stored row.
  args.insert(args.end(),
              {position, step.step_key, doc.write_json(), std::to_string(limits.step_count), std::to_string(now),
               out.already ? "1" : "0", job.write_json(),
               redis::number_text(static_cast<double>(pending_score(job.priority, out.wake_at))),
               std::to_string(out.wake_at), std::to_string(job.created_at), debounce_slot, pending_slot, running_slot,
               epoch_arg(fence), expiry_index_key(b), job.expires_at ? std::to_string(*job.expires_at) : ""});
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> reply, invoke(c, sleep_script(), keys, args));
  if (!reply.empty() && reply[0] == "ok") return std::optional<SleepCommit>(out);
  // The row changed between the read above and the script: one appeared where none was seen, or
  // the one seen is gone or has another deadline. The empty optional makes commit_sleep start over
  // from a fresh read.
  if (!reply.empty() && reply[0] == "retry") return std::optional<SleepCommit>();
  return step_guard_error(step, limits.total_bytes, limits.step_count, reply);
}

}  // namespace

Result<RecordedStep> decode_step_row(const std::string& job_id, int32_t position, std::string_view value) {
  // Only the first newline separates the time from the document, so later newlines belong to the
  // JSON. The row "1700\n{...}" gives a creation time of 1700 and the rest as the document.
  const size_t nl = value.find('\n');
  if (nl == std::string_view::npos) {
    return CoreError::serialization(fmt::format("malformed step row for job {} at {}", job_id, position));
  }
  const std::optional<int64_t> created = signed_decimal<int64_t>(value.substr(0, nl));
  if (!created) {
    return CoreError::serialization(fmt::format("malformed step timestamp for job {} at {}", job_id, position));
  }
  KORVEL_ASSIGN_OR_RETURN(StepDoc doc, StepDoc::read_json(value.substr(nl + 1)));
  // A kind other than the sleep text is read as Run, without an error.
  return RecordedStep{job_id,
                      position,
                      std::move(doc.step_key),
                      doc.kind == step_kind_text(StepKind::Sleep) ? StepKind::Sleep : StepKind::Run,
                      std::move(doc.result),
                      doc.wake_at,
                      *created};
}

CoreError step_guard_error(const PendingStep& step, uint64_t total_bytes_limit, uint64_t step_count_limit,
                           const std::vector<std::string>& reply) {
  const std::string what = nth(reply, 0);
  // Used only for "too_big" and "too_many", whose second element is a number. For "diverged" that
  // element is a kind, which does not parse and leaves 0 here.
  const uint64_t n = signed_decimal<uint64_t>(nth(reply, 1)).value_or(0);
  const std::string_view kind = step_kind_text(step.kind);
  if (what == "gap") {
    return CoreError::step_divergence(step.job_id, step.seq, "the next unused position",
                                      fmt::format("position {}", step.seq));
  }
  // The amount is what the total would have become: 900 stored bytes plus a result of 200 against
  // a limit of 1000 is reported as 1100.
  if (what == "too_big") return CoreError::step_limit_exceeded(step.step_key, "total bytes", n, total_bytes_limit);
  // The amount is position plus one, as positions start at 0. With a limit of 10, position 9 is
  // accepted and position 10 is refused with 11.
  if (what == "too_many") return CoreError::step_limit_exceeded(step.step_key, "step count", n, step_count_limit);
  if (what == "diverged") {
    return CoreError::step_divergence(step.job_id, step.seq,
                                      fmt::format("a {} step '{}'", nth(reply, 1), nth(reply, 2)),
                                      fmt::format("a {} step '{}'", kind, step.step_key));
  }
  if (what == "key_taken") {
    return CoreError::step_divergence(step.job_id, step.seq, "an unused step key",
                                      fmt::format("'{}', already committed at position {}", step.step_key,
                                                  nth(reply, 1)));
  }
  if (what == "diverged_result") {
    return CoreError::step_divergence(step.job_id, step.seq, fmt::format("the stored result of '{}'", nth(reply, 2)),
                                      "a different result for the same step");
  }
  if (what == "claim_lost") return CoreError::claim_lost(step.job_id);
  // Any other word ends here, as does an empty reply. Success words have no branch of their own,
  // so callers must handle them before calling this.
  return CoreError::other(
      fmt::format("unexpected step reply for job {}: {}", step.job_id, reply.empty() ? "<empty>" : what));
}

Result<std::vector<RecordedStep>> load_steps(const redis::Store& b, const std::string& job_id,
                                             const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<RecordedStep>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGETALL").arg(steps_key(b, job_id))));
    const redis::ReplyView v = r.view();
    if (!v.is_array()) return v.text_list().error();
    // The map holds views, not copies, so the reply they point into has to stay alive until the
    // rows are decoded.
    std::map<std::string_view, std::string_view> fields;
    for (size_t i = 0; i + 1 < v.size(); i += 2) fields.emplace(v[i].raw_text(), v[i + 1].raw_text());
    std::vector<RecordedStep> out;
    if (ns) {
      auto stored_ns = fields.find("__ns");
      // A hash of another namespace, or one without "__ns", gives an empty list and not an error,
      // so the caller cannot tell it from a job without steps.
      if (stored_ns == fields.end() || stored_ns->second != *ns) return out;
    }
    for (const auto& [name, value] : fields) {
      const std::optional<int32_t> position = signed_decimal<int32_t>(name);
      // Skips "__ns", "__total", "__wake" and the "k:" fields. The prefix matters: a step whose
      // key is "3" is stored under "k:3" and is not mistaken for position 3.
      if (!position) continue;
      // One row that does not decode fails the whole load; a list with a silent hole is never
      // returned.
      KORVEL_ASSIGN_OR_RETURN(RecordedStep s, decode_step_row(job_id, *position, value));
      out.push_back(std::move(s));
    }
    // The map orders field names as text, which puts "10" before "2", so the steps are sorted
    // again by their numeric position.
    std::sort(out.begin(), out.end(), [](const RecordedStep& x, const RecordedStep& y) { return x.seq < y.seq; });
    return out;
  });
}

Result<bool> commit_run(const redis::Store& b, const StepFence& fence, const PendingStep& step, StepLimits limits) {
  limits = limits.clamped();
  const uint64_t bytes = step.result ? step.result->size() : 0;
  // Checked before a connection is taken. A result of exactly the limit passes, and an absent
  // result counts as 0 bytes.
  if (bytes > limits.step_bytes) {
    return CoreError::step_limit_exceeded(step.step_key, "step bytes", bytes, limits.step_bytes);
  }
  const std::string_view kind = step_kind_text(step.kind);
  const StepDoc doc{step.step_key, std::string(kind), step.result, std::nullopt};
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    const int64_t now = clock::now_ms();
    std::vector<std::string> args = fence_args(fence, step, now);
    // ARGV 7 to 15, ending with the epoch at kRunEpochSlot. The byte count is sent along because
    // the script adds it to "__total" and refuses the step if the sum exceeds the limit.
    args.insert(args.end(), {std::to_string(step.seq), step.step_key, doc.write_json(), std::to_string(bytes),
                             std::to_string(limits.step_count), std::to_string(limits.total_bytes), std::string(kind),
                             std::to_string(now), epoch_arg(fence)});
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> reply, invoke(c, run_script(), fence_keys(b, step.job_id), args));
    if (!reply.empty() && reply[0] == "ok") return false;
    // Sending the same step again after a lost reply ends here: the script finds an equal result
    // at the position and does not add its bytes a second time.
    if (!reply.empty() && reply[0] == "already") return true;
    return step_guard_error(step, limits.total_bytes, limits.step_count, reply);
  });
}

Result<SleepCommit> commit_sleep(const redis::Store& b, const StepFence& fence, const PendingStep& step,
                                 int64_t wake_at, StepLimits limits) {
  limits = limits.clamped();
  for (int attempt = 0; attempt < kSleepTries; ++attempt) {
    // Every try reads the row and the job again. Repeating only the script call would send the
    // same outdated deadline and get the same answer.
    KORVEL_ASSIGN_OR_RETURN(std::optional<SleepCommit> done, with_connection(b, [&](Connection& c) {
                              return try_sleep(b, c, fence, step, wake_at, limits);
                            }));
    if (done) return *done;
  }
  // Reached only when every try was answered with "retry"; other refusals have already returned as
  // errors from the loop.
  return CoreError::other(fmt::format("sleep for job {} could not settle on a deadline", step.job_id));
}

}  // namespace korvel::storage::redis_backend
