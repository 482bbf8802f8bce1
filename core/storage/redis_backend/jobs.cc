/*
 * Stores job documents on Redis and keeps the sets and sorted sets that find a job by status,
 * queue, task, namespace, age or expiry in step with them. The pipe_ functions only queue commands
 * on a pipeline the caller runs, so whether a group of them is atomic depends on that pipeline. A
 * change that depends on what is stored goes through update_job_watched, which watches the
 * document, reads it, lets a plan queue the writes and starts again when another writer got in
 * first. A settled job moves from its live key and entries to archived ones, and lookup_job reads
 * the two in that order. The Lua strings are fragments of local functions for server-side scripts,
 * and must agree with the C++ code on key names, bands and document layout.
 */
#include "core/storage/redis_backend/jobs.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/log/log.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/documents.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;

namespace {

constexpr const char* kTarget = "korvel_core::storage::redis_backend";
constexpr int64_t kPriorityBand = 10000000000000;  // 10^13 ms per priority step
// Optimistic transactions give up after this many rounds lost to other writers in a row.
constexpr int kMaxWatchRounds = 64;

// Compares and deletes inside one script, so a key that passes to another job between the GET and
// the DEL cannot be removed by mistake. A missing key reads as false in Lua, which equals no id,
// so the script returns 0.
const redis::Script& compare_and_delete_script() {
  static const redis::Script script(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua");
  return script;
}

// A missing document is an empty optional, not an error. One that does not decode is the
// unreadable-job error, which pass_over_unreadable can tell from a failed command.
Result<std::optional<Job>> load_document(Connection& conn, const std::string& k, std::string_view id) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, get_stored_document(conn, k, "job", id));
  if (!doc) return std::optional<Job>();
  KORVEL_ASSIGN_OR_RETURN(Job job, decode_job_document(id, *doc));
  return std::optional<Job>(std::move(job));
}

}  // namespace

// Drops watches left by an abandoned transaction; left in place, they could abort a later,
// unrelated EXEC on the same connection. A failure here is only logged, so the caller can still
// return the error that brought it here.
void unwatch_quietly(Connection& conn) {
  if (!conn.watching() || conn.broken()) return;
  Result<redis::Reply> r = conn.query(Command("UNWATCH"));
  if (!r.ok()) KORVEL_LOG_DEBUG(kTarget, "redis UNWATCH after a failed transaction: {}", r.error().to_string());
}

// read_stored_job returns nil for a missing key, false and a reason for a value of another type,
// else a table. GETRANGE includes its end offset, so 65537 bytes come back exactly when the value
// is over the limit. Then only the first 4096 and last 65536 bytes are used: for 100000 bytes the
// tail starts at 34464, and a closing bracket at Lua position 101 in it gives tail_at 34564. If
// the payload's markers are not found there, the whole value is read. GETRANGE gives '' for a
// missing key too, hence the EXISTS.
const std::string_view kStoredReadLua = R"lua(
local stored_whole_limit, stored_head_limit = 65536, 4096

-- A document read as its `head` and its `tail` (which begins at offset `tail_at`, 0-based, of the
-- stored value; a whole read passes the text as both): the slim form (the document with an empty
-- payload), the tail from the payload's closing bracket on, and that tail's offset. Nil when the
-- payload is not where the engine writes it. The payload itself is never read.
local function stored_around_payload(head, tail, tail_at)
  local opens = string.find(head, '"payload":[', 1, true)
  local closes = opens and string.find(tail, '],"status":', tail == head and opens or 1, true)
  if not closes then return nil end
  tail = string.sub(tail, closes)
  return string.sub(head, 1, opens + 10) .. tail, tail, tail_at + closes - 1
end

local function read_stored_job(key)
  local text = redis.pcall('GETRANGE', key, 0, stored_whole_limit)
  if type(text) ~= 'string' then return false, 'the stored value is not a text' end
  if text == '' and redis.call('EXISTS', key) == 0 then return nil end
  if #text > stored_whole_limit then
    local tail_at = redis.call('STRLEN', key) - stored_whole_limit
    local slim, tail, at = stored_around_payload(string.sub(text, 1, stored_head_limit),
                                                 redis.call('GETRANGE', key, tail_at, -1), tail_at)
    if slim then return {slim = slim, tail = tail, tail_at = at, whole = false} end
    text = redis.call('GET', key)
  end
  local slim = #text > stored_head_limit and stored_around_payload(text, text, 0)
  return {slim = slim or text, tail = text, tail_at = 0, whole = true}
end

local function decode_stored_object(stored)
  local ok, job = pcall(cjson.decode, stored.slim)
  if not ok or type(job) ~= 'table' then return false, 'the stored document is not a JSON object' end
  return job
end

)lua";

namespace {

// The UTF-8 check narrows the first continuation byte after E0, ED, F0 and F4, which rules out
// overlong forms, surrogates and code points above U+10FFFF, then goes back to 80-BF. stored_int
// takes -bound up to but not including bound, so 2147483647 passes as a priority and 2147483648
// does not; NaN fails because it differs from itself. JSON null counts as absent: allowed for the
// optional fields, reported as a missing field for the others. stored_once is also true when the
// token does not occur.
constexpr std::string_view kStoredCheckLua = R"lua(
-- Whether the bytes of `s` are UTF-8 (only the bytes above 127 are looked at).
local function stored_utf8(s)
  local at = string.find(s, '[\128-\255]')
  while at do
    local c, n = string.byte(s, at), 0
    if c >= 0xC2 and c <= 0xDF then n = 1 elseif c >= 0xE0 and c <= 0xEF then n = 2
    elseif c >= 0xF0 and c <= 0xF4 then n = 3 else return false end
    local low, high = 0x80, 0xBF
    if c == 0xE0 then low = 0xA0 elseif c == 0xED then high = 0x9F
    elseif c == 0xF0 then low = 0x90 elseif c == 0xF4 then high = 0x8F end
    for k = 1, n do
      local d = string.byte(s, at + k)
      if not d or d < low or d > high then return false end
      low, high = 0x80, 0xBF
    end
    at = string.find(s, '[\128-\255]', at + n + 1)
  end
  return true
end

local function stored_text(v) return type(v) == 'string' and (not string.find(v, '[\128-\255]') or stored_utf8(v)) end
local function stored_int(v, bound) return type(v) == 'number' and v == math.floor(v) and v >= -bound and v < bound end
local function stored_absent(v) return v == nil or v == cjson.null end

-- The name of the first field the scripts act on that is missing or of the wrong type. The other
-- fields, and the payload's bytes, are left to the engine's decoder, which reads every claimed job.
local function stored_wrong_field(job)
  if not stored_text(job['id']) then return 'id' end
  if not stored_text(job['queue']) then return 'queue' end
  if not stored_text(job['task_name']) then return 'task_name' end
  if type(job['payload']) ~= 'table' then return 'payload' end
  local status = job['status']
  if status ~= 'Pending' and status ~= 'Running' and status ~= 'Complete' and status ~= 'Failed'
      and status ~= 'Dead' and status ~= 'Cancelled' then
    return 'status'
  end
  if not stored_int(job['priority'], 2 ^ 31) then return 'priority' end
  if not stored_int(job['retry_count'], 2 ^ 31) then return 'retry_count' end
  if not stored_int(job['created_at'], 2 ^ 63) then return 'created_at' end
  if not stored_int(job['scheduled_at'], 2 ^ 63) then return 'scheduled_at' end
  local v = job['expires_at']
  if not stored_absent(v) and not stored_int(v, 2 ^ 63) then return 'expires_at' end
  v = job['namespace']
  if not stored_absent(v) and not stored_text(v) then return 'namespace' end
  v = job['debounce_key']
  if not stored_absent(v) and not stored_text(v) then return 'debounce_key' end
  v = job['has_deps']
  if not stored_absent(v) and type(v) ~= 'boolean' then return 'has_deps' end
  return nil
end

local function decode_stored_job(stored)
  local job, why = decode_stored_object(stored)
  if not job then return false, why end
  local wrong = stored_wrong_field(job)
  if wrong and stored_absent(job[wrong]) then return false, 'the stored document has no `' .. wrong .. '`' end
  if wrong then return false, 'the stored document has a wrong `' .. wrong .. '`' end
  return job
end

-- Whether `token` occurs at most once in `text`.
local function stored_once(text, token)
  local at = string.find(text, token, 1, true)
  return not at or not string.find(text, token, at + #token, true)
end
)lua";

}  // namespace

// The read half must come first: decode_stored_job calls decode_stored_object, and a Lua local is
// visible only to code after its declaration. The text is joined once, on the first call.
const std::string& stored_job_lua() {
  static const std::string text = std::string(kStoredReadLua) + std::string(kStoredCheckLua);
  return text;
}

// Counts a removal from the pending set in the hash beside it, under 'removes:<band>', but only if
// the band has a mark there and the score is not above it. Adding half a band before the division
// puts a score in the nearest band, so times up to 5e12 ms either side of a multiple of 1e13 share
// its number.
const std::string_view kPendingExitLua = R"lua(
local function note_pending_exit(pending, score)
  local walks = pending .. ':walks'
  score = tonumber(score)
  local band = string.format('%d', math.floor((score + 5e12) / 1e13))
  local mark = redis.call('HGET', walks, band)
  if mark and score <= tonumber(mark) then redis.call('HINCRBY', walks, 'removes:' .. band, 1) end
end
)lua";

// Queues the count that note_pending_exit makes in Lua. A queued command cannot use another's
// reply, so the band's mark is not consulted and the increment is unconditional. `job` must carry
// the priority, scheduled_at and queue its pending entry was made with, or the wrong band is
// counted.
void pipe_note_pending_exit(const redis::Store& b, Pipeline& p, const Job& job) {
  // The band as note_pending_exit numbers it, from the score as the server holds it.
  const double score = static_cast<double>(pending_score(job.priority, job.scheduled_at));
  // Priority 5 scheduled at 1700000000000 scores 9951700000000000; with half a band added and
  // divided by 10^13 that is 995.67, so band 995. The cast to an integer below makes the field
  // "removes:995", spelled as the Lua '%d' spells it.
  const double band = std::floor((score + static_cast<double>(kPriorityBand / 2)) / static_cast<double>(kPriorityBand));
  p.add(Command("HINCRBY").arg(pending_walks_key(b, job.queue)).arg(fmt::format("removes:{}", static_cast<int64_t>(band))).arg(1),
        true);
}

// A higher priority gives a lower score: at the same time, priority 6 scores 10^13 less than
// priority 5. Within one priority the earlier scheduled_at is lower, and a time can outweigh a
// priority step only when the two times lie 10^13 ms or more apart. Priorities below 0 count as 0
// and those above 999 as 999, which keeps the factor between 1 and 1000; the addition saturates,
// so an extreme scheduled_at cannot wrap round to the other end.
int64_t pending_score(int32_t priority, int64_t scheduled_at) {
  const int64_t factor = 1000 - std::clamp<int64_t>(priority, 0, 999);
  return saturating_add(scheduled_at, factor * kPriorityBand);
}

std::string job_key(const redis::Store& b, std::string_view id) { return key(b, {"job", id}); }
std::string archived_key(const redis::Store& b, std::string_view id) { return key(b, {"archived", id}); }
std::string status_key(const redis::Store& b, JobStatus status) {
  return key(b, {"jobs", "status", std::to_string(job_status_code(status))});
}
std::string pending_key(const redis::Store& b, std::string_view queue) { return key(b, {"queue", queue, "pending"}); }
std::string expiry_index_key(const redis::Store& b) { return key(b, {"jobs", "expiry"}); }
std::string expiry_index_complete_key(const redis::Store& b) { return key(b, {"jobs", "expiry", "complete"}); }

// Only adds or moves an entry: a job that is not pending or has no expiry is left as the index has
// it. pipe_archive_job queues the removal.
void pipe_index_expiry(const redis::Store& b, Pipeline& p, const Job& job) {
  if (job.status != JobStatus::Pending || !job.expires_at) return;
  p.add(Command("ZADD").arg(expiry_index_key(b)).arg(*job.expires_at).arg(job.id), true);
}

// An absent expiry, nil or cjson.null, becomes nil in tonumber and writes nothing. Seventeen
// significant digits carry a double through text unchanged.
const std::string_view kIndexExpiryLua = R"lua(
local function index_expiry(index, id, expires_at)
  local at = tonumber(expires_at)
  if at then redis.call('ZADD', index, string.format('%.17g', at), id) end
end
)lua";

// The suffix must stay the one note_pending_exit appends to the pending key in Lua, or the two
// would count exits in different hashes.
std::string pending_walks_key(const redis::Store& b, std::string_view queue) { return pending_key(b, queue) + ":walks"; }
std::string unique_key(const redis::Store& b, const std::optional<std::string>& ns, std::string_view unique) {
  return key(b, {"jobs", "unique", namespace_segment(ns), unique});
}
std::string debounce_key(const redis::Store& b, const std::optional<std::string>& ns, std::string_view debounce) {
  return key(b, {"jobs", "debounce", namespace_segment(ns), debounce});
}
std::string jobs_by_ns_key(const redis::Store& b, const std::optional<std::string>& ns) {
  return key(b, {"jobs", "by_ns", namespace_segment(ns)});
}
std::string archived_by_ns_key(const redis::Store& b, const std::optional<std::string>& ns) {
  return key(b, {"archived", "by_ns", namespace_segment(ns)});
}
std::string dlq_by_ns_key(const redis::Store& b, const std::optional<std::string>& ns) {
  return key(b, {"dlq", "by_ns", namespace_segment(ns)});
}
std::optional<std::string> job_debounce_key(const redis::Store& b, const Job& job) {
  if (!job.debounce_key) return std::nullopt;
  return debounce_key(b, job.ns, *job.debounce_key);
}

// Gives each decoding failure the one error kind that names the job, so callers going through many
// jobs can pass over a bad document and still stop on a Redis failure.
Result<Job> decode_job_document(std::string_view id, std::string_view document) {
  Result<Job> job = Job::read_json(document);
  if (!job.ok()) return sql_common::unreadable_job_error(id, job.error().to_string());
  return job;
}

Result<std::optional<Job>> load_job(Connection& conn, const redis::Store& b, std::string_view id) {
  return load_document(conn, job_key(b, id), id);
}

Result<std::optional<Job>> load_archived_job(Connection& conn, const redis::Store& b, std::string_view id) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, load_document(conn, archived_key(b, id), id));
  // Archiving takes the job out of its debounce set, so the key a stored document may still carry
  // is not handed on.
  if (job) job->debounce_key.reset();
  return job;
}

// Turns only the unreadable-job error into an empty result, after noting it; other errors pass
// through unchanged. An empty result therefore means either missing or unreadable.
Result<std::optional<Job>> pass_over_unreadable(std::string_view id, Result<std::optional<Job>> loaded) {
  if (loaded.ok() || !sql_common::is_unreadable_job_error(loaded.error())) return loaded;
  sql_common::note_unreadable_job(id, loaded.error());
  return std::optional<Job>();
}

// Looks at the live document only. A job outside the namespace gives the same job_not_found as one
// that does not exist.
Result<Job> load_live_job(Connection& conn, const redis::Store& b, const std::string& id,
                          const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, load_job(conn, b, id));
  if (!job || !visible_in(job->ns, ns)) return CoreError::job_not_found(id);
  return std::move(*job);
}

Result<std::optional<Job>> lookup_job(Connection& conn, const redis::Store& b, const std::string& id,
                                      const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, load_job(conn, b, id));
  if (!job) {
    // The archive is read second, so a job that a transaction archives between the two reads is
    // still found.
    KORVEL_ASSIGN_OR_RETURN(job, load_archived_job(conn, b, id));
  }
  if (job && !visible_in(job->ns, ns)) return std::optional<Job>();
  return job;
}

// The document goes first, so a reader that follows an index entry while the pipeline is half done
// finds a job behind it. `document` must be the encoding of `job`, since the entries are built
// from the job's fields and later removals rebuild the same keys from the decoded document.
void pipe_insert_job(const redis::Store& b, Pipeline& p, const Job& job, const std::string& document,
                     const std::vector<std::string>& depends_on) {
  p.add(Command("SET").arg(job_key(b, job.id)).arg(document), true);
  // Before the pending entry: a plain pipeline is not atomic, and a claim that finds the entry must
  // find what the job waits for.
  for (const std::string& dep : depends_on) {
    p.add(Command("SADD").arg(key(b, {"job", job.id, "depends_on"})).arg(dep), true);
  }
  p.add(Command("SADD").arg(status_key(b, job.status)).arg(job.id), true);
  if (job.status == JobStatus::Pending) {
    p.add(Command("ZADD").arg(pending_key(b, job.queue)).arg(static_cast<double>(pending_score(job.priority, job.scheduled_at))).arg(job.id), true);
  }
  pipe_index_expiry(b, p, job);
  p.add(Command("SADD").arg(key(b, {"jobs", "by_queue", job.queue})).arg(job.id), true);
  p.add(Command("SADD").arg(key(b, {"jobs", "by_task", job.task_name})).arg(job.id), true);
  p.add(Command("SADD").arg(jobs_by_ns_key(b, job.ns)).arg(job.id), true);
  // The negated creation time makes ascending order newest first: 1700000000000 is stored as
  // -1700000000000, and a later job gets a lower score. The subtraction saturates because the
  // lowest int64 has no positive counterpart.
  p.add(Command("ZADD").arg(key(b, {"jobs", "all"})).arg(saturating_sub(0, job.created_at)).arg(job.id), true);
  if (std::optional<std::string> dk = job_debounce_key(b, job); dk && job.status == JobStatus::Pending) {
    p.add(Command("ZADD").arg(*dk).arg(job.created_at).arg(job.id), true);
  }
  reindex_job(b, p, job, job.status);
  // Last: a cascade that finds the job among a parent's dependents finds it whole.
  for (const std::string& dep : depends_on) {
    p.add(Command("SADD").arg(key(b, {"job", dep, "dependents"})).arg(job.id), true);
  }
}

// `job` is the settled state and `from` the status still stored: removals from the live status set
// use `from`, the archive entries use job.status. Queue, task, namespace, creation fields,
// priority and scheduled_at must be as stored, or entries stay behind under keys built from the
// old values. The dependency sets are kept until delete_archived_job.
void pipe_archive_job(const redis::Store& b, Pipeline& p, const Job& job, JobStatus from,
                      const std::string& document) {
  p.add(Command("DEL").arg(job_key(b, job.id)), true);
  p.add(Command("SREM").arg(status_key(b, from)).arg(job.id), true);
  p.add(Command("SREM").arg(key(b, {"jobs", "by_queue", job.queue})).arg(job.id), true);
  p.add(Command("SREM").arg(key(b, {"jobs", "by_task", job.task_name})).arg(job.id), true);
  p.add(Command("SREM").arg(jobs_by_ns_key(b, job.ns)).arg(job.id), true);
  p.add(Command("ZREM").arg(key(b, {"jobs", "all"})).arg(job.id), true);
  if (from == JobStatus::Pending) {
    // Only a job stored as pending has an entry to leave, so an exit is counted for no other
    // status.
    pipe_note_pending_exit(b, p, job);
    p.add(Command("ZREM").arg(pending_key(b, job.queue)).arg(job.id), true);
  }
  if (job.expires_at) p.add(Command("ZREM").arg(expiry_index_key(b)).arg(job.id), true);
  // Not tied to `from`: removing a member that is not in the set changes nothing.
  if (std::optional<std::string> dk = job_debounce_key(b, job)) p.add(Command("ZREM").arg(*dk).arg(job.id), true);
  p.add(Command("DEL").arg(key(b, {"job_steps", job.id})), true);
  p.add(Command("DEL").arg(key(b, {"exec_claim", job.id})), true);
  p.add(Command("ZREM").arg(key(b, {"exec_claims", "by_time"})).arg(job.id), true);
  reindex_job(b, p, job, job.status);
  pipe_archive_entries(b, p, job, document);
}

std::string archived_lead_key(const redis::Store& b) { return key(b, {"archived", "lead"}); }
std::string archived_by_created_key(const redis::Store& b, JobStatus status) {
  return key(b, {"archived", "by_created", std::to_string(job_status_code(status))});
}
std::string archived_by_created_complete_key(const redis::Store& b) {
  return key(b, {"archived", "by_created", "complete"});
}

// The completion time, or the current time when there is none, scores the job both in the list of
// all archived jobs and in its namespace's list. Each later removal needs the same status, queue
// and namespace as used here.
void pipe_archive_entries(const redis::Store& b, Pipeline& p, const Job& job, const std::string& document) {
  const int64_t t = job.completed_at.value_or(clock::now_ms());
  p.add(Command("SET").arg(archived_key(b, job.id)).arg(document), true);
  p.add(Command("SADD").arg(key(b, {"archived", "status", std::to_string(job_status_code(job.status))})).arg(job.id),
        true);
  p.add(Command("SADD").arg(key(b, {"archived", "by_queue", job.queue})).arg(job.id), true);
  p.add(Command("ZADD").arg(key(b, {"archived", "all"})).arg(t).arg(job.id), true);
  p.add(Command("ZADD").arg(archived_by_created_key(b, job.status)).arg(saturating_sub(0, job.created_at)).arg(job.id),
        true);
  p.add(Command("ZADD").arg(archived_by_ns_key(b, job.ns)).arg(t).arg(job.id), true);
  // A job settled at a time before its created_at (clocks that disagree) raises the most any
  // archived job's created_at lies above its time, which a listing newest first reads to know
  // where it may stop.
  if (job.created_at > t) {
    // GT lets the score only rise, and creates it when missing: a job created at 1000500 and
    // settled at 1000000 sets 500, and a later lead of 200 leaves it there. delete_archived_job
    // does not lower it, so it is an upper bound rather than the current maximum.
    p.add(Command("ZADD").arg(archived_lead_key(b)).arg("GT").arg(job.created_at - t).arg("lead"), true);
  }
  if (const std::optional<int64_t> expiry = result_expiry(job)) {
    p.add(Command("ZADD").arg(key(b, {"archived", "expiry"})).arg(*expiry).arg(job.id), true);
  }
}

// Completion at 1700000000000 with a lifetime of 60000 expires at 1700000060000. A sum beyond
// int64 counts as no expiry, so the job gets no expiry entry instead of a wrapped time in the
// past.
std::optional<int64_t> result_expiry(const Job& job) {
  if (!job.completed_at || !job.result_ttl_ms) return std::nullopt;
  int64_t sum = 0;
  if (__builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &sum)) return std::nullopt;
  return sum;
}

// `stored` is the job as it is now and supplies the old status and score; `job` is what replaces
// it. Both must name the same queue, task and namespace, because those entries are not moved.
void pipe_store_pending(const redis::Store& b, Pipeline& p, const Job& job, const Job& stored, bool release_claim) {
  const JobStatus from = stored.status;
  p.add(Command("SET").arg(job_key(b, job.id)).arg(job.write_json()), true);
  if (from != JobStatus::Pending) {
    p.add(Command("SREM").arg(status_key(b, from)).arg(job.id), true);
    p.add(Command("SADD").arg(status_key(b, JobStatus::Pending)).arg(job.id), true);
  }
  // Counted from `stored`, since the new score may lie in another band: raising priority 5 to 7
  // leaves band 995 for 993. The ZADD that follows replaces the old score, so no ZREM is needed.
  if (from == JobStatus::Pending) pipe_note_pending_exit(b, p, stored);
  p.add(Command("ZADD").arg(pending_key(b, job.queue)).arg(static_cast<double>(pending_score(job.priority, job.scheduled_at))).arg(job.id), true);
  pipe_index_expiry(b, p, job);
  if (std::optional<std::string> dk = job_debounce_key(b, job)) {
    p.add(Command("ZADD").arg(*dk).arg(job.created_at).arg(job.id), true);
  }
  // The claim and its entry by time go together, so no entry is left pointing at a claim that is
  // gone.
  if (release_claim) {
    p.add(Command("DEL").arg(key(b, {"exec_claim", job.id})), true);
    p.add(Command("ZREM").arg(key(b, {"exec_claims", "by_time"})).arg(job.id), true);
  }
  reindex_job(b, p, job, JobStatus::Pending);
}

// Returns the replies of the applied transaction, or an empty optional when the plan chose not to
// write. The plan may run up to 64 times, each time with a freshly read job (empty if there is
// none) and a new pipeline, so it must decide from its arguments and have no effects that a repeat
// would double. Only the job's document is watched: a writer that touches just an index entry does
// not cause another round.
Result<std::optional<redis::PipelineReplies>> update_job_watched(Connection& conn, const redis::Store& b,
                                                                 const std::string& id, const JobPlan& plan) {
  const std::string k = job_key(b, id);
  for (int round = 0; round < kMaxWatchRounds; ++round) {
    Result<std::optional<redis::PipelineReplies>> attempt = [&]() -> Result<std::optional<redis::PipelineReplies>> {
      // Must come before the read: a change made between a read and a later WATCH would go
      // unnoticed, and the plan's writes would overwrite it.
      KORVEL_TRY(conn.query(Command("WATCH").arg(k)));
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> current, load_job(conn, b, id));
      Pipeline tx(true);
      KORVEL_ASSIGN_OR_RETURN(const bool write, plan(current, tx));
      if (!write) {
        // With no EXEC to end it, the watch would otherwise stay on the connection.
        KORVEL_TRY(conn.query(Command("UNWATCH")));
        return std::optional<redis::PipelineReplies>();
      }
      KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies done, tx.run(conn));
      return std::optional<redis::PipelineReplies>(std::move(done));
    }();
    // Covers failures of the WATCH, the read, the plan and the transaction alike. They are
    // returned at once; only a transaction lost to another writer is tried again.
    if (!attempt.ok()) {
      unwatch_quietly(conn);
      return attempt;
    }
    // An empty result is the plan's refusal and an applied one is success. What falls through is a
    // transaction Redis discarded, which dropped its watch too, so the next round begins with a
    // new WATCH.
    if (!*attempt || (*attempt)->applied) return attempt;
  }
  return CoreError::redis(RedisError{"job " + id + " kept changing under a transaction"});
}

// Moves the job to the archive in the state `job` holds, provided it is still stored with status
// `from`. False means it was gone or had another status, and nothing was written. The document is
// encoded once, ahead of the rounds, as it does not depend on what they read.
Result<bool> write_job_state(Connection& conn, const redis::Store& b, const Job& job, JobStatus from) {
  const std::string document = job.write_json();
  KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                          update_job_watched(conn, b, job.id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                            if (!current || current->status != from) return false;
                            pipe_archive_job(b, tx, job, from, document);
                            return true;
                          }));
  return done.has_value();
}

// `job` must be the archived job as stored, because its status, queue and namespace form the keys
// to clean. The pipeline is a plain one, so a failure part way can leave some entries removed and
// others not; repeating the call is harmless to those already gone.
Status delete_archived_job(Connection& conn, const redis::Store& b, const Job& job, bool with_errors) {
  Pipeline p;
  p.add(Command("DEL").arg(archived_key(b, job.id)), true);
  p.add(Command("SREM").arg(key(b, {"archived", "status", std::to_string(job_status_code(job.status))})).arg(job.id), true);
  p.add(Command("SREM").arg(key(b, {"archived", "by_queue", job.queue})).arg(job.id), true);
  p.add(Command("ZREM").arg(key(b, {"archived", "all"})).arg(job.id), true);
  p.add(Command("ZREM").arg(archived_by_created_key(b, job.status)).arg(job.id), true);
  p.add(Command("ZREM").arg(archived_by_ns_key(b, job.ns)).arg(job.id), true);
  p.add(Command("ZREM").arg(key(b, {"archived", "expiry"})).arg(job.id), true);
  p.add(Command("DEL").arg(key(b, {"job", job.id, "depends_on"})), true);
  p.add(Command("DEL").arg(key(b, {"job", job.id, "dependents"})), true);
  pipe_job_errors_left(b, p, job, with_errors);
  KORVEL_TRY(p.run(conn));
  // Runs only after the pipeline succeeded, and frees the unique key only while it still holds
  // this job's id; a newer job may have taken it.
  if (job.unique_key) return compare_and_delete(conn, b, job.ns, *job.unique_key, job.id);
  return {};
}

// The script's 1 or 0 is dropped: a key that is missing or held by another job is a success as
// well, and only a failed call is an error.
Status compare_and_delete(Connection& conn, const redis::Store& b, const std::optional<std::string>& ns,
                          std::string_view unique, const std::string& job_id) {
  KORVEL_TRY(redis::invoke_script_int(conn, compare_and_delete_script(), {unique_key(b, ns, unique)}, {job_id}));
  return {};
}

}  // namespace korvel::storage::redis_backend
