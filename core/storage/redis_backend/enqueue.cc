#include "core/storage/redis_backend/enqueue.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/records/new_job.h"
#include "core/redis/pipeline.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/push.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/sql_common/enqueue.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;

const std::string_view kInsertJobLua = R"lua(
local function insert_live_job(id, doc, score, created_at, at)
  at = at or 0
  redis.call('SET', KEYS[at + 2], doc)
  redis.call('SADD', KEYS[at + 3], id)
  redis.call('ZADD', KEYS[at + 4], score, id)
  redis.call('SADD', KEYS[at + 5], id)
  redis.call('SADD', KEYS[at + 6], id)
  redis.call('ZADD', KEYS[at + 7], -tonumber(created_at), id)
  redis.call('SADD', KEYS[at + 8], id)
end
local function link_dependencies(id, first, n)
  for i = 1, n do
    local at = first + 3 * (i - 1)
    redis.call('SADD', ARGV[at], ARGV[at + 1])
    redis.call('SADD', ARGV[at + 2], id)
  end
end
local function index_subscription_job(k, id, created_at)
  if KEYS[k] then redis.call('ZADD', KEYS[k], created_at, id) end
end
local function publish_wake(k)
  if ARGV[k] then redis.pcall('PUBLISH', ARGV[k], ARGV[k + 1]) end
end
)lua";

namespace {

// The live Pending or Running holder of KEYS[1] as its document; a pointer to anything else is
// stale and deleted. A holder whose document cannot be read may be live: the key stays held, and
// {holder id, reason} is returned in place of a document. A key a batch is taking (its pointer is
// `reserving` and the id of the batch's job, see insert_keyed) is held too: the milliseconds the
// reservation has left are returned. ARGV[1] is the job key prefix, ARGV[2] and ARGV[3] "Pending"
// and "Running".
constexpr std::string_view kUniqueProbeText = R"lua(
local reserving = 'reserving '
local function unique_holder(ukey, prefix, pending, running)
  local holder = redis.call('GET', ukey)
  if not holder then return nil end
  if string.sub(holder, 1, #reserving) == reserving then return math.max(redis.call('PTTL', ukey), 1) end
  local stored, why = read_stored_job(prefix .. holder)
  local job = stored
  if stored then job, why = decode_stored_job(stored) end
  if job == false then return {holder, why} end
  if job and (job['status'] == pending or job['status'] == running) then
    if stored.whole then return stored.tail end
    return redis.call('GET', prefix .. holder)
  end
  redis.call('DEL', ukey)
  return nil
end
)lua";

const redis::Script& unique_probe_script() {
  static const redis::Script script(stored_job_lua() + std::string(kUniqueProbeText) +
                                    "return unique_holder(KEYS[1], ARGV[1], ARGV[2], ARGV[3])\n");
  return script;
}

// After the job keys and the optional debounce index comes, for a subscription's job, the
// subscription's pending set.
const redis::Script& unique_insert_script() {
  static const redis::Script script(stored_job_lua() + std::string(kUniqueProbeText) +
                                    std::string(kInsertJobLua) + std::string(kIndexExpiryLua) + R"lua(
local existing = unique_holder(KEYS[1], ARGV[6], ARGV[7], ARGV[8])
if existing then return existing end
local id = ARGV[1]
insert_live_job(id, ARGV[2], ARGV[3], ARGV[4])
redis.call('SET', KEYS[1], id)
local debounce_at = tonumber(ARGV[9])
if debounce_at > 0 then redis.call('ZADD', KEYS[debounce_at], ARGV[4], id) end
index_subscription_job(math.max(debounce_at, 8) + 1, id, ARGV[4])
local n = tonumber(ARGV[5])
link_dependencies(id, 10, n)
publish_wake(10 + 3 * n)
index_expiry(ARGV[12 + 3 * n], id, ARGV[13 + 3 * n])
return nil
)lua");
  return script;
}

// The unique keys of a batch. KEYS: per job, its unique key pointer and the seven keys of
// insert_live_job. ARGV: the job key prefix, "Pending", "Running", the expiry index, then per job
// its id, document, pending score, created_at, expires_at ('': none), number of dependencies n and
// n dependency triples. When a key is held (other than by the job's own reservation), nothing is
// written and the 1-based position of its job is returned; else every job is inserted with its
// dependencies, takes its key, and 0 is returned.
const redis::Script& keyed_batch_insert_script() {
  static const redis::Script script(stored_job_lua() + std::string(kUniqueProbeText) +
                                    std::string(kInsertJobLua) + std::string(kIndexExpiryLua) + R"lua(
local prefix, pending, running = ARGV[1], ARGV[2], ARGV[3]
local jobs = {}
local at = 5
for i = 1, #KEYS / 8 do
  local ukey = KEYS[8 * (i - 1) + 1]
  if redis.call('GET', ukey) ~= reserving .. ARGV[at] and unique_holder(ukey, prefix, pending, running) then
    return i
  end
  local n = tonumber(ARGV[at + 5])
  jobs[i] = at
  at = at + 6 + 3 * n
end
for i, at in ipairs(jobs) do
  local base = 8 * (i - 1)
  local id = ARGV[at]
  insert_live_job(id, ARGV[at + 1], ARGV[at + 2], ARGV[at + 3], base)
  redis.call('SET', KEYS[base + 1], id)
  index_expiry(ARGV[4], id, ARGV[at + 4])
  link_dependencies(id, at + 6, tonumber(ARGV[at + 5]))
end
return 0
)lua");
  return script;
}

// Reserves unique keys for jobs of a batch. KEYS: the pointers; ARGV as for the probe, then the
// reservation's life in milliseconds and the id of each key's job. When a key is held, nothing is
// written and its 1-based position is returned; else each pointer becomes `reserving` and its
// job's id, expiring after that life, and 0 is returned.
const redis::Script& unique_reserve_script() {
  static const redis::Script script(stored_job_lua() + std::string(kUniqueProbeText) + R"lua(
for i, k in ipairs(KEYS) do
  if unique_holder(k, ARGV[1], ARGV[2], ARGV[3]) then return i end
end
for i, k in ipairs(KEYS) do redis.call('SET', k, reserving .. ARGV[4 + i], 'PX', ARGV[4]) end
return 0
)lua");
  return script;
}

// Lets go of the reservations of unique_reserve_script still held: KEYS the pointers, ARGV the id
// of each key's job.
const redis::Script& unique_release_script() {
  static const redis::Script script(stored_job_lua() + std::string(kUniqueProbeText) + R"lua(
for i, k in ipairs(KEYS) do
  if redis.call('GET', k) == reserving .. ARGV[i] then redis.call('DEL', k) end
end
return 0
)lua");
  return script;
}

// A script call takes at most this many jobs of a batch, and stops taking more once their
// documents reach this size, so no call holds the server long (a larger document goes alone).
constexpr size_t kKeyedChunk = 100;
constexpr size_t kKeyedChunkBytes = size_t{1} << 20;
// How long a batch's reservation of a unique key lives: it must outlast the reservations of the
// batch's later calls and the inserts before its own, and it frees the key of a batch whose client
// went away in between.
constexpr int64_t kReservationBaseMs = 30'000;
constexpr int64_t kReservationPerCallMs = 10;

CoreError unique_key_refused(std::string_view unique, std::string_view why) {
  return CoreError::storage(SqlError{true, DbErrorKind::UniqueViolation, "", fmt::format("unique key {:?} {}", unique, why)});
}
CoreError unique_key_refused(const Job& job, std::string_view why) {
  return unique_key_refused(job.unique_key.value_or(""), why);
}
CoreError reservation_outlasted(std::string_view unique) {
  return unique_key_refused(unique, "is being taken by a batch enqueue that has not finished");
}

// Inserts the jobs of a batch that carry unique keys, refusing the whole batch, before anything is
// written, when a key is held by a live job (or being taken by another batch) or given to two jobs
// of the batch in one namespace, as the SQL backends' unique index does. A batch of more than one
// script call first reserves every key, call by call, and lets go of them all when one is held, so
// that no key can be taken between the calls that store its jobs; an enqueue meeting a reservation
// waits for it (see enqueue_unique). Only a batch stalled past the reservations' life can then find
// a key taken, and ends with the calls before it stored.
Status insert_keyed(Connection& conn, const redis::Store& b, const std::vector<const BuiltJob*>& keyed) {
  std::set<std::pair<std::optional<std::string>, std::string>> seen;
  for (const BuiltJob* one : keyed) {
    if (!seen.emplace(one->job.ns, *one->job.unique_key).second) {
      return unique_key_refused(one->job, "is given to more than one job of the batch");
    }
  }
  const std::vector<std::string> statuses{key(b, {"job", ""}), "Pending", "Running"};
  auto held = [&](size_t from, int64_t reply) -> Status {
    if (reply <= 0) return {};
    return unique_key_refused(keyed[from + static_cast<size_t>(reply) - 1]->job, "is held by a live job");
  };
  std::vector<std::string> documents;
  documents.reserve(keyed.size());
  for (const BuiltJob* one : keyed) documents.push_back(one->job.write_json());
  std::vector<size_t> starts{0};  // of each script call's jobs, then the end
  for (size_t i = 0, bytes = 0; i < keyed.size(); ++i) {
    if (i > starts.back() && (i - starts.back() == kKeyedChunk || bytes + documents[i].size() > kKeyedChunkBytes)) {
      starts.push_back(i);
      bytes = 0;
    }
    bytes += documents[i].size();
  }
  starts.push_back(keyed.size());
  const size_t calls = starts.size() - 1;
  std::vector<std::string> pointers;
  pointers.reserve(keyed.size());
  for (const BuiltJob* one : keyed) pointers.push_back(unique_key(b, one->job.ns, *one->job.unique_key));
  // The pointers (KEYS) and job ids (ARGV after `head`) of call c.
  auto call_keys = [&](size_t c, std::vector<std::string> head) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out{{}, std::move(head)};
    for (size_t i = starts[c]; i < starts[c + 1]; ++i) {
      out.first.push_back(pointers[i]);
      out.second.push_back(keyed[i]->job.id);
    }
    return out;
  };
  // Lets go of the reservations of the calls [first, last), a call at a time; one left behind on a
  // failure expires.
  auto release = [&](size_t first, size_t last) {
    for (size_t c = first; c < last; ++c) {
      auto [keys, ids] = call_keys(c, {});
      if (!redis::invoke_script_int(conn, unique_release_script(), keys, ids).ok()) return;
    }
  };
  if (calls > 1) {
    std::vector<std::string> head = statuses;
    head.push_back(std::to_string(kReservationBaseMs + kReservationPerCallMs * static_cast<int64_t>(calls)));
    for (size_t c = 0; c < calls; ++c) {
      auto [keys, args] = call_keys(c, head);
      Result<int64_t> first = redis::invoke_script_int(conn, unique_reserve_script(), keys, args);
      Status refused = first.ok() ? held(starts[c], *first) : Status(std::move(first).error());
      if (!refused.ok()) {
        release(0, c);
        return refused;
      }
    }
  }
  for (size_t c = 0; c < calls; ++c) {
    std::vector<std::string> keys;
    std::vector<std::string> args = statuses;
    args.push_back(expiry_index_key(b));
    for (size_t i = starts[c]; i < starts[c + 1]; ++i) {
      const Job& job = keyed[i]->job;
      for (std::string k : {pointers[i], job_key(b, job.id), status_key(b, job.status), pending_key(b, job.queue),
                            key(b, {"jobs", "by_queue", job.queue}), key(b, {"jobs", "by_task", job.task_name}),
                            key(b, {"jobs", "all"}), jobs_by_ns_key(b, job.ns)}) {
        keys.push_back(std::move(k));
      }
      for (std::string a : {job.id, std::move(documents[i]),
                            redis::number_text(static_cast<double>(pending_score(job.priority, job.scheduled_at))),
                            std::to_string(job.created_at), job.expires_at ? std::to_string(*job.expires_at) : "",
                            std::to_string(keyed[i]->depends_on.size())}) {
        args.push_back(std::move(a));
      }
      for (std::string& a : dependency_args(b, *keyed[i])) args.push_back(std::move(a));
    }
    Result<int64_t> first = redis::invoke_script_int(conn, keyed_batch_insert_script(), keys, args);
    Status refused = first.ok() ? held(starts[c], *first) : Status(std::move(first).error());
    if (!refused.ok()) {
      if (calls > 1) release(c, calls);
      return refused;
    }
  }
  return {};
}

bool same_namespace(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

CoreError dependency_refused() { return CoreError::dependency_not_found(sql_common::kDependencyRefused); }

Status check_one(Connection& conn, const redis::Store& b, const std::string& dep, const std::optional<std::string>& ns,
                 const BatchNamespaces* batch) {
  if (batch) {
    auto in_batch = batch->find(dep);
    if (in_batch != batch->end()) {
      if (same_namespace(in_batch->second, ns)) return {};
      return dependency_refused();
    }
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> live, load_job(conn, b, dep));
  if (live) {
    if (live->status == JobStatus::Dead || live->status == JobStatus::Cancelled || !same_namespace(live->ns, ns)) {
      return dependency_refused();
    }
    return {};
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> archived, load_archived_job(conn, b, dep));
  if (archived && archived->status == JobStatus::Complete && same_namespace(archived->ns, ns)) return {};
  return dependency_refused();
}

// What a unique script answered: the live holder of the key, none, or a batch's reservation of it
// with the milliseconds it has left.
struct Holder {
  std::optional<Job> job;
  int64_t reserved_ms = 0;
};

// The holder of unique key `unique` from a unique script's reply. A holder that cannot be read
// keeps its key: the enqueue is refused with an error naming it, and it is logged.
Result<Holder> decode_holder_reply(const redis::Reply& reply, std::string_view unique) {
  redis::ReplyView v = reply.view();
  if (v.is_integer()) {
    KORVEL_ASSIGN_OR_RETURN(int64_t left, v.integer());
    return Holder{std::nullopt, std::max<int64_t>(left, 1)};
  }
  if (!v.is_array()) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, decode_job_reply(reply));
    return Holder{std::move(job)};
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> held, v.text_list());
  if (held.size() != 2) {
    return CoreError::redis(RedisError{"Response was of incompatible type - expected a unique key's holder and why it cannot be read"});
  }
  sql_common::note_unreadable_job(held[0], held[1]);
  return sql_common::unreadable_job_error(held[0], fmt::format("{}; it holds unique key {:?}", held[1], unique));
}

// The wait of an enqueue for a batch that is taking its unique key: a short pause at a time, until
// the batch has stored its job or let the key go, at most until the reservation seen first expires
// (then the key is free, or taken again by another batch and the enqueue is refused).
class ReservationWait {
 public:
  // False once the wait is over; else pauses and returns true.
  bool pause(int64_t reserved_ms) {
    const auto now = std::chrono::steady_clock::now();
    if (!until_) until_ = now + std::chrono::milliseconds(reserved_ms) + std::chrono::seconds(1);
    if (now >= *until_) return false;
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(50));
    return true;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> until_;
  std::chrono::milliseconds pause_{1};
};

}  // namespace

Status settle_against_ended_parents(Connection& conn, const redis::Store& b,
                                    const std::vector<const BuiltJob*>& inserted, const BatchNamespaces* batch) {
  std::vector<std::string_view> parents;
  for (const BuiltJob* one : inserted) {
    for (const std::string& dep : one->depends_on) {
      if (!batch || batch->find(dep) == batch->end()) parents.push_back(dep);
    }
  }
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  for (std::string_view dep : parents) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> parent, pass_over_unreadable(dep, load_job(conn, b, dep)));
    if (!parent) {
      KORVEL_ASSIGN_OR_RETURN(parent, pass_over_unreadable(dep, load_archived_job(conn, b, dep)));
    }
    if (!parent || (parent->status != JobStatus::Dead && parent->status != JobStatus::Cancelled)) continue;
    const std::string_view reason =
        parent->status == JobStatus::Dead ? kDependencyFailedReason : kDependencyCancelledReason;
    KORVEL_TRY(cascade_dependents_on(conn, b, parent->id, reason, parent->ns));
  }
  return {};
}

BuiltJob build_job(NewJob request) {
  std::vector<std::string> deps = request.depends_on;
  return BuiltJob{records::new_job(std::move(request)), std::move(deps)};
}

std::vector<std::string> dependency_args(const redis::Store& b, const BuiltJob& built) {
  std::vector<std::string> out;
  for (const std::string& dep : built.depends_on) {
    out.push_back(key(b, {"job", built.job.id, "depends_on"}));
    out.push_back(dep);
    out.push_back(key(b, {"job", dep, "dependents"}));
  }
  return out;
}

Result<std::optional<Job>> decode_job_reply(const redis::Reply& reply) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, reply.view().optional_bytes());
  if (!doc) return std::optional<Job>();
  KORVEL_ASSIGN_OR_RETURN(Job job, Job::read_json(*doc));
  return std::optional<Job>(std::move(job));
}


Status check_dependencies(Connection& conn, const redis::Store& b, const std::vector<std::string>& depends_on,
                          const std::optional<std::string>& ns, const BatchNamespaces* batch) {
  for (const std::string& dep : depends_on) KORVEL_TRY(check_one(conn, b, dep, ns, batch));
  return {};
}

Result<Job> enqueue(const redis::Store& b, NewJob request) {
  BuiltJob built = build_job(std::move(request));
  KORVEL_ASSIGN_OR_RETURN(redis::PooledConnection conn, pool_get(b));
  KORVEL_TRY(check_dependencies(*conn, b, built.depends_on, built.job.ns));
  Pipeline p;
  pipe_insert_job(b, p, built.job, built.job.write_json(), built.depends_on);
  publish_enqueue_wake(b, p, built.job.ns, built.job.queue, built.job.scheduled_at);
  KORVEL_TRY(push_dispatch_wake(b, p, *conn));
  KORVEL_TRY(settle_against_ended_parents(*conn, b, {&built}));
  return std::move(built.job);
}

Result<std::pair<Job, bool>> enqueue_unique(const redis::Store& b, NewJob request) {
  if (!request.unique_key) {
    KORVEL_ASSIGN_OR_RETURN(Job job, enqueue(b, std::move(request)));
    return std::pair<Job, bool>(std::move(job), false);
  }
  const std::string ukey = unique_key(b, request.ns, *request.unique_key);
  const std::string job_prefix = key(b, {"job", ""});
  KORVEL_ASSIGN_OR_RETURN(redis::PooledConnection conn, pool_get(b));
  const std::string unique = *request.unique_key;
  std::optional<BuiltJob> built;  // once the key is found free
  ReservationWait wait;
  for (;;) {
    KORVEL_ASSIGN_OR_RETURN(redis::Reply probe, redis::invoke_script(*conn, unique_probe_script(), {ukey},
                                                                     {job_prefix, "Pending", "Running"}));
    KORVEL_ASSIGN_OR_RETURN(Holder holder, decode_holder_reply(probe, unique));
    if (holder.job) return std::pair<Job, bool>(std::move(*holder.job), true);
    if (holder.reserved_ms > 0) {
      if (wait.pause(holder.reserved_ms)) continue;
      return reservation_outlasted(unique);
    }
    if (!built) {
      built = build_job(std::move(request));
      KORVEL_TRY(check_dependencies(*conn, b, built->depends_on, built->job.ns));
    }
    const Job& job = built->job;
    std::vector<std::string> keys{ukey,
                                  job_key(b, job.id),
                                  status_key(b, job.status),
                                  pending_key(b, job.queue),
                                  key(b, {"jobs", "by_queue", job.queue}),
                                  key(b, {"jobs", "by_task", job.task_name}),
                                  key(b, {"jobs", "all"}),
                                  jobs_by_ns_key(b, job.ns)};
    std::string debounce_at = "0";
    if (std::optional<std::string> dk = job_debounce_key(b, job)) {
      keys.push_back(*dk);
      debounce_at = std::to_string(keys.size());
    }
    if (std::optional<std::string> sk = subscription_pending_key(b, job)) keys.push_back(std::move(*sk));
    std::vector<std::string> args{job.id,
                                  job.write_json(),
                                  redis::number_text(static_cast<double>(pending_score(job.priority, job.scheduled_at))),
                                  std::to_string(job.created_at),
                                  std::to_string(built->depends_on.size()),
                                  job_prefix,
                                  "Pending",
                                  "Running",
                                  debounce_at};
    for (std::string& a : dependency_args(b, *built)) args.push_back(std::move(a));
    args.push_back(notify_channel(b, job.ns, job.queue));
    args.push_back(std::to_string(job.scheduled_at));
    args.push_back(expiry_index_key(b));
    args.push_back(job.expires_at ? std::to_string(*job.expires_at) : "");
    KORVEL_ASSIGN_OR_RETURN(redis::Reply inserted, redis::invoke_script(*conn, unique_insert_script(), keys, args));
    KORVEL_ASSIGN_OR_RETURN(Holder raced, decode_holder_reply(inserted, unique));
    if (raced.job) return std::pair<Job, bool>(std::move(*raced.job), true);
    if (raced.reserved_ms > 0) {
      if (wait.pause(raced.reserved_ms)) continue;
      return reservation_outlasted(unique);
    }
    break;
  }
  KORVEL_TRY(settle_against_ended_parents(*conn, b, {&*built}));
  return std::pair<Job, bool>(std::move(built->job), false);
}

Result<std::vector<Job>> enqueue_batch(const redis::Store& b, std::vector<NewJob> requests) {
  std::vector<BuiltJob> built;
  built.reserve(requests.size());
  for (NewJob& r : requests) built.push_back(build_job(std::move(r)));
  if (built.empty()) return std::vector<Job>();
  KORVEL_ASSIGN_OR_RETURN(redis::PooledConnection conn, pool_get(b));
  // A job may depend on an earlier job of the batch; a later one is looked up like any other.
  BatchNamespaces batch;
  for (const BuiltJob& one : built) {
    KORVEL_TRY(check_dependencies(*conn, b, one.depends_on, one.job.ns, &batch));
    batch.emplace(one.job.id, one.job.ns);
  }

  std::vector<const BuiltJob*> keyed;
  for (const BuiltJob& one : built) {
    if (one.job.unique_key) keyed.push_back(&one);
  }
  if (!keyed.empty()) KORVEL_TRY(insert_keyed(*conn, b, keyed));

  Pipeline p;
  using Group = std::pair<std::optional<std::string>, std::string>;
  std::map<Group, std::pair<std::optional<int64_t>, std::set<int64_t>>> wakes;  // due now (earliest), later times
  const int64_t now = clock::now_ms();
  for (const BuiltJob& one : built) {
    if (!one.job.unique_key) {
      pipe_insert_job(b, p, one.job, one.job.write_json(), one.depends_on);
    } else {
      // The rest of what pipe_insert_job writes, besides what the keyed insert stored.
      if (std::optional<std::string> dk = job_debounce_key(b, one.job)) {
        p.add(Command("ZADD").arg(*dk).arg(one.job.created_at).arg(one.job.id), true);
      }
      reindex_job(b, p, one.job, one.job.status);
    }
    auto& [earliest_due, later] = wakes[Group(one.job.ns, one.job.queue)];
    if (one.job.scheduled_at <= now) {
      if (!earliest_due || one.job.scheduled_at < *earliest_due) earliest_due = one.job.scheduled_at;
    } else {
      later.insert(one.job.scheduled_at);
    }
  }
  for (const auto& [group, times] : wakes) {
    if (times.first) publish_enqueue_wake(b, p, group.first, group.second, *times.first);
    for (int64_t at : times.second) publish_enqueue_wake(b, p, group.first, group.second, at);
  }
  KORVEL_TRY(push_dispatch_wake(b, p, *conn));
  std::vector<const BuiltJob*> inserted;
  for (const BuiltJob& one : built) {
    if (!one.depends_on.empty()) inserted.push_back(&one);
  }
  if (!inserted.empty()) KORVEL_TRY(settle_against_ended_parents(*conn, b, inserted, &batch));
  std::vector<Job> out;
  out.reserve(built.size());
  for (BuiltJob& one : built) out.push_back(std::move(one.job));
  return out;
}

}  // namespace korvel::storage::redis_backend
