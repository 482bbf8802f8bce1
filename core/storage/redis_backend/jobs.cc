#include "core/storage/redis_backend/jobs.h"

#include <algorithm>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/log/log.h"
#include "core/redis/script.h"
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

// A server refusal of GET because the key holds another type (a hash, a list ...) is the job's own
// fault, not the server's: it is reported as an unreadable job like a document that does not decode.
Result<std::optional<Job>> load_document(Connection& conn, const std::string& k, std::string_view id) {
  Result<redis::Reply> r = conn.query(Command("GET").arg(k));
  if (!r.ok()) {
    const RedisError* e = r.error().redis_error();
    if (e && !e->connection_lost && e->text.find("WRONGTYPE") != std::string::npos) {
      return sql_common::unreadable_job_error(id, "the stored value is not a text");
    }
    return std::move(r).error();
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r->view().optional_bytes());
  if (!doc) return std::optional<Job>();
  KORVEL_ASSIGN_OR_RETURN(Job job, decode_job_document(id, *doc));
  return std::optional<Job>(std::move(job));
}

void unwatch_quietly(Connection& conn) {
  if (!conn.watching() || conn.broken()) return;
  Result<redis::Reply> r = conn.query(Command("UNWATCH"));
  if (!r.ok()) KORVEL_LOG_DEBUG(kTarget, "redis UNWATCH after a failed transaction: {}", r.error().to_string());
}

}  // namespace

const std::string_view kStoredJobLua = R"lua(
local stored_whole_limit, stored_head_limit = 65536, 4096
local stored_fields = {
  {'id', 's', true}, {'queue', 's', true}, {'task_name', 's', true}, {'payload', 'b', true},
  {'status', 'status', true}, {'priority', 32, true}, {'created_at', 64, true}, {'scheduled_at', 64, true},
  {'started_at', 64}, {'completed_at', 64}, {'retry_count', 32, true}, {'max_retries', 32, true},
  {'result', 'b'}, {'error', 's'}, {'timeout_ms', 64, true}, {'unique_key', 's'}, {'progress', 32},
  {'metadata', 's'}, {'notes', 's'}, {'cancel_requested', 'bool', true}, {'expires_at', 64},
  {'result_ttl_ms', 64}, {'namespace', 's'}, {'has_deps', 'bool'}, {'debounce_key', 's'}, {'enqueued_by', 's'},
}
local stored_statuses = {Pending = true, Running = true, Complete = true, Failed = true, Dead = true, Cancelled = true}

local function stored_integer(v, bits)
  if type(v) ~= 'number' or v ~= math.floor(v) then return false end
  local bound = 2 ^ (bits - 1)
  return v >= -bound and v < bound
end

local function stored_bytes(v)
  if type(v) ~= 'table' then return false end
  local n = #v
  for k, b in pairs(v) do
    if type(k) ~= 'number' or k < 1 or k > n or not stored_integer(b, 9) or b < 0 or b > 255 then return false end
  end
  return true
end

local function stored_value_fits(v, kind)
  if kind == 's' then return type(v) == 'string' end
  if kind == 'bool' then return type(v) == 'boolean' end
  if kind == 'status' then return stored_statuses[v] == true end
  if kind == 'b' then return stored_bytes(v) end
  return stored_integer(v, kind)
end

local function read_stored_job(key)
  local size = redis.pcall('STRLEN', key)
  if type(size) ~= 'number' then return false, 'the stored value is not a text' end
  if size > stored_whole_limit then
    local head = redis.call('GETRANGE', key, 0, stored_head_limit - 1)
    local tail_at = size - stored_whole_limit
    local tail = redis.call('GETRANGE', key, tail_at, -1)
    local opens = string.find(head, '"payload":[', 1, true)
    local closes = opens and string.find(tail, '],"status":', 1, true)
    if closes then
      tail = string.sub(tail, closes)
      return {slim = string.sub(head, 1, opens + 10) .. tail, tail = tail, tail_at = tail_at + closes - 1, whole = false}
    end
  end
  local text = redis.call('GET', key)
  if not text then return nil end
  return {slim = text, tail = text, tail_at = 0, whole = true}
end

local function decode_stored_job(stored)
  local ok, job = pcall(cjson.decode, stored.slim)
  if not ok or type(job) ~= 'table' then return false, 'the stored document is not a JSON object' end
  for _, field in ipairs(stored_fields) do
    local name, kind, required = field[1], field[2], field[3]
    local v = job[name]
    if v == nil or v == cjson.null then
      if required then return false, 'the stored document has no `' .. name .. '`' end
    elseif not stored_value_fits(v, kind) then
      return false, 'the stored document has a wrong `' .. name .. '`'
    end
    local token = '"' .. name .. '":'
    local at = string.find(stored.slim, token, 1, true)
    if at and string.find(stored.slim, token, at + #token, true) then
      return false, 'the stored document has `' .. name .. '` twice'
    end
  end
  return job
end
)lua";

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
  if (job) job->debounce_key.reset();
  return job;
}

Result<std::optional<Job>> pass_over_unreadable(std::string_view id, Result<std::optional<Job>> loaded) {
  if (loaded.ok() || !sql_common::is_unreadable_job_error(loaded.error())) return loaded;
  sql_common::note_unreadable_job(id, loaded.error());
  return std::optional<Job>();
}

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
    KORVEL_ASSIGN_OR_RETURN(job, load_archived_job(conn, b, id));
  }
  if (job && !visible_in(job->ns, ns)) return std::optional<Job>();
  return job;
}

void pipe_insert_job(const redis::Store& b, Pipeline& p, const Job& job, const std::string& document,
                     const std::vector<std::string>& depends_on) {
  p.add(Command("SET").arg(job_key(b, job.id)).arg(document), true);
  p.add(Command("SADD").arg(status_key(b, job.status)).arg(job.id), true);
  if (job.status == JobStatus::Pending) {
    p.add(Command("ZADD").arg(pending_key(b, job.queue)).arg(static_cast<double>(pending_score(job.priority, job.scheduled_at))).arg(job.id), true);
  }
  p.add(Command("SADD").arg(key(b, {"jobs", "by_queue", job.queue})).arg(job.id), true);
  p.add(Command("SADD").arg(key(b, {"jobs", "by_task", job.task_name})).arg(job.id), true);
  p.add(Command("SADD").arg(jobs_by_ns_key(b, job.ns)).arg(job.id), true);
  p.add(Command("ZADD").arg(key(b, {"jobs", "all"})).arg(saturating_sub(0, job.created_at)).arg(job.id), true);
  if (std::optional<std::string> dk = job_debounce_key(b, job); dk && job.status == JobStatus::Pending) {
    p.add(Command("ZADD").arg(*dk).arg(job.created_at).arg(job.id), true);
  }
  for (const std::string& dep : depends_on) {
    p.add(Command("SADD").arg(key(b, {"job", job.id, "depends_on"})).arg(dep), true);
    p.add(Command("SADD").arg(key(b, {"job", dep, "dependents"})).arg(job.id), true);
  }
  reindex_job(b, p, job, job.status);
}

void pipe_archive_job(const redis::Store& b, Pipeline& p, const Job& job, JobStatus from,
                      const std::string& document) {
  p.add(Command("DEL").arg(job_key(b, job.id)), true);
  p.add(Command("SREM").arg(status_key(b, from)).arg(job.id), true);
  p.add(Command("SREM").arg(key(b, {"jobs", "by_queue", job.queue})).arg(job.id), true);
  p.add(Command("SREM").arg(key(b, {"jobs", "by_task", job.task_name})).arg(job.id), true);
  p.add(Command("SREM").arg(jobs_by_ns_key(b, job.ns)).arg(job.id), true);
  p.add(Command("ZREM").arg(key(b, {"jobs", "all"})).arg(job.id), true);
  if (from == JobStatus::Pending) p.add(Command("ZREM").arg(pending_key(b, job.queue)).arg(job.id), true);
  if (std::optional<std::string> dk = job_debounce_key(b, job)) p.add(Command("ZREM").arg(*dk).arg(job.id), true);
  p.add(Command("DEL").arg(key(b, {"job_steps", job.id})), true);
  p.add(Command("DEL").arg(key(b, {"exec_claim", job.id})), true);
  p.add(Command("ZREM").arg(key(b, {"exec_claims", "by_time"})).arg(job.id), true);
  reindex_job(b, p, job, job.status);
  pipe_archive_entries(b, p, job, document);
}

void pipe_archive_entries(const redis::Store& b, Pipeline& p, const Job& job, const std::string& document) {
  const int64_t t = job.completed_at.value_or(clock::now_ms());
  p.add(Command("SET").arg(archived_key(b, job.id)).arg(document), true);
  p.add(Command("SADD").arg(key(b, {"archived", "status", std::to_string(job_status_code(job.status))})).arg(job.id),
        true);
  p.add(Command("SADD").arg(key(b, {"archived", "by_queue", job.queue})).arg(job.id), true);
  p.add(Command("ZADD").arg(key(b, {"archived", "all"})).arg(t).arg(job.id), true);
  p.add(Command("ZADD").arg(archived_by_ns_key(b, job.ns)).arg(t).arg(job.id), true);
  int64_t expiry = 0;
  if (job.result_ttl_ms && !__builtin_add_overflow(t, *job.result_ttl_ms, &expiry)) {
    p.add(Command("ZADD").arg(key(b, {"archived", "expiry"})).arg(expiry).arg(job.id), true);
  }
}

void pipe_store_pending(const redis::Store& b, Pipeline& p, const Job& job, JobStatus from, bool release_claim) {
  p.add(Command("SET").arg(job_key(b, job.id)).arg(job.write_json()), true);
  if (from != JobStatus::Pending) {
    p.add(Command("SREM").arg(status_key(b, from)).arg(job.id), true);
    p.add(Command("SADD").arg(status_key(b, JobStatus::Pending)).arg(job.id), true);
  }
  p.add(Command("ZADD").arg(pending_key(b, job.queue)).arg(static_cast<double>(pending_score(job.priority, job.scheduled_at))).arg(job.id), true);
  if (std::optional<std::string> dk = job_debounce_key(b, job)) {
    p.add(Command("ZADD").arg(*dk).arg(job.created_at).arg(job.id), true);
  }
  if (release_claim) {
    p.add(Command("DEL").arg(key(b, {"exec_claim", job.id})), true);
    p.add(Command("ZREM").arg(key(b, {"exec_claims", "by_time"})).arg(job.id), true);
  }
  reindex_job(b, p, job, JobStatus::Pending);
}

Result<std::optional<redis::PipelineReplies>> update_job_watched(Connection& conn, const redis::Store& b,
                                                                 const std::string& id, const JobPlan& plan) {
  const std::string k = job_key(b, id);
  for (int round = 0; round < kMaxWatchRounds; ++round) {
    Result<std::optional<redis::PipelineReplies>> attempt = [&]() -> Result<std::optional<redis::PipelineReplies>> {
      KORVEL_TRY(conn.query(Command("WATCH").arg(k)));
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> current, load_job(conn, b, id));
      Pipeline tx(true);
      KORVEL_ASSIGN_OR_RETURN(const bool write, plan(current, tx));
      if (!write) {
        KORVEL_TRY(conn.query(Command("UNWATCH")));
        return std::optional<redis::PipelineReplies>();
      }
      KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies done, tx.run(conn));
      return std::optional<redis::PipelineReplies>(std::move(done));
    }();
    if (!attempt.ok()) {
      unwatch_quietly(conn);
      return attempt;
    }
    if (!*attempt || (*attempt)->applied) return attempt;
  }
  return CoreError::redis(RedisError{"job " + id + " kept changing under a transaction"});
}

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

Status delete_archived_job(Connection& conn, const redis::Store& b, const Job& job, bool with_errors) {
  Pipeline p;
  p.add(Command("DEL").arg(archived_key(b, job.id)), true);
  p.add(Command("SREM").arg(key(b, {"archived", "status", std::to_string(job_status_code(job.status))})).arg(job.id), true);
  p.add(Command("SREM").arg(key(b, {"archived", "by_queue", job.queue})).arg(job.id), true);
  p.add(Command("ZREM").arg(key(b, {"archived", "all"})).arg(job.id), true);
  p.add(Command("ZREM").arg(archived_by_ns_key(b, job.ns)).arg(job.id), true);
  p.add(Command("ZREM").arg(key(b, {"archived", "expiry"})).arg(job.id), true);
  p.add(Command("DEL").arg(key(b, {"job", job.id, "depends_on"})), true);
  p.add(Command("DEL").arg(key(b, {"job", job.id, "dependents"})), true);
  if (with_errors) p.add(Command("DEL").arg(key(b, {"job_errors", job.id})), true);
  KORVEL_TRY(p.run(conn));
  if (job.unique_key) return compare_and_delete(conn, b, job.ns, *job.unique_key, job.id);
  return {};
}

Status compare_and_delete(Connection& conn, const redis::Store& b, const std::optional<std::string>& ns,
                          std::string_view unique, const std::string& job_id) {
  KORVEL_TRY(redis::invoke_script_int(conn, compare_and_delete_script(), {unique_key(b, ns, unique)}, {job_id}));
  return {};
}

}  // namespace korvel::storage::redis_backend
