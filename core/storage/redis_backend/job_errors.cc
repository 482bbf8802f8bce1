#include "core/storage/redis_backend/job_errors.h"

#include <algorithm>

#include "core/records/uuid.h"
#include "core/records/unreadable.h"
#include "core/redis/pipeline.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/keyspace_backfill.h"
#include "core/storage/sql_common/unreadable_jobs.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;

namespace {

constexpr int64_t kPage = 100;
// The histories one backfill script reads.
constexpr size_t kEnterBatch = 100;

// The failed_at of an entry that is a whole error record (as the record's own reader: id, job_id
// and error texts, attempt and failed_at whole numbers), nil for any other entry.
constexpr const char* kFailedAtOf = R"lua(
local function whole(v) return type(v) == 'number' and v == math.floor(v) end
local function failed_at_of(text)
  local ok, entry = pcall(cjson.decode, text)
  if ok and type(entry) == 'table' and type(entry.id) == 'string' and type(entry.job_id) == 'string' and
      type(entry.error) == 'string' and whole(entry.attempt) and whole(entry.failed_at) then
    return entry.failed_at
  end
  return nil
end
)lua";

// KEYS[1]: one history list, KEYS[2] on: the indexes of it (the index, and its namespace's when
// known). ARGV[1]: the cutoff; ARGV[2]: "1" to rewrite, "0" to count only; ARGV[3]: the job id.
// Replies the number of error records older than the cutoff, whether the history is still indexed
// before the cutoff, then the position (from 0) and text of each entry that is not a record, which
// the rewrite keeps as stored. The rewrite enters the history again in each index at its oldest
// record left, or takes it out when none is left.
const redis::Script& purge_script() {
  static const redis::Script script(std::string(kFailedAtOf) + R"lua(
local cutoff = tonumber(ARGV[1])
local entries = redis.call('LRANGE', KEYS[1], 0, -1)
local kept, removed, oldest, reply = {}, 0, nil, {0, 1}  -- reply[1]: the number removed, set at the end
for i, text in ipairs(entries) do
  local failed_at = failed_at_of(text)
  if failed_at == nil then
    table.insert(kept, text)
    table.insert(reply, i - 1)
    table.insert(reply, text)
  elseif failed_at < cutoff then
    removed = removed + 1
  else
    table.insert(kept, text)
    if oldest == nil or failed_at < oldest then oldest = failed_at end
  end
end
if ARGV[2] == '1' then
  if #kept < #entries then
    redis.call('DEL', KEYS[1])
    for i = 1, #kept, 1000 do
      redis.call('RPUSH', KEYS[1], unpack(kept, i, math.min(i + 999, #kept)))
    end
  end
  for k = 2, #KEYS do
    if oldest then redis.call('ZADD', KEYS[k], oldest, ARGV[3]) else redis.call('ZREM', KEYS[k], ARGV[3]) end
  end
  reply[2] = 0
end
reply[1] = removed
return reply
)lua");
  return script;
}

// KEYS[1]: the index, then history keys found by a scan; ARGV: their job ids in the same order.
// Enters each list that holds a record at its oldest one.
const redis::Script& enter_script() {
  static const redis::Script script(std::string(kFailedAtOf) + R"lua(
for i = 2, #KEYS do
  if redis.call('TYPE', KEYS[i]).ok == 'list' then
    local oldest = nil
    for _, text in ipairs(redis.call('LRANGE', KEYS[i], 0, -1)) do
      local at = failed_at_of(text)
      if at ~= nil and (oldest == nil or at < oldest) then oldest = at end
    end
    if oldest then redis.call('ZADD', KEYS[1], oldest, ARGV[i - 1]) end
  end
end
return 0
)lua");
  return script;
}

// Enters the histories of a store written before the index existed, once.
Status backfill_index(Connection& conn, const redis::Store& b) {
  const std::string prefix = key(b, {"job_errors", ""});
  return backfill_once(conn, key(b, {"job_errors_by_oldest", "backfilled"}), prefix + "*",
                       [&](const std::vector<std::string>& histories) -> Status {
                         for (size_t at = 0; at < histories.size(); at += kEnterBatch) {
                           std::vector<std::string> keys{job_errors_index_key(b)};
                           std::vector<std::string> ids;
                           for (size_t i = at; i < histories.size() && i < at + kEnterBatch; ++i) {
                             keys.push_back(histories[i]);
                             ids.push_back(histories[i].substr(prefix.size()));
                           }
                           KORVEL_TRY(redis::invoke_script(conn, enter_script(), keys, ids));
                         }
                         return {};
                       });
}

// Which histories a sweep takes: every one, or those of the jobs of one namespace (a history whose
// job is stored nowhere goes with the jobs without a namespace; one whose job cannot be read, with
// none).
using Scope = std::optional<std::optional<std::string>>;

// The namespace a history goes with (see Scope); none outside when its job cannot be read (logged).
Result<Scope> home_of(Connection& conn, const redis::Store& b, const std::string& job_id) {
  Result<std::optional<Job>> loaded = lookup_job(conn, b, job_id, std::nullopt);
  if (!loaded.ok() && sql_common::is_unreadable_job_error(loaded.error())) {
    sql_common::note_unreadable_job(job_id, loaded.error());
    return Scope();
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, std::move(loaded));
  return Scope(job ? job->ns : std::nullopt);
}

// KEYS[1]: a namespace index, KEYS[2]: another. Moves the entry of job ARGV[1] from the first to
// the second (no later there than it was).
const redis::Script& move_entry_script() {
  static const redis::Script script(R"lua(
local score = redis.call('ZSCORE', KEYS[1], ARGV[1])
if score then
  redis.call('ZADD', KEYS[2], 'LT', score, ARGV[1])
  redis.call('ZREM', KEYS[1], ARGV[1])
end
return 0
)lua");
  return script;
}

std::string ns_index_marker(const redis::Store& b) { return key(b, {"job_errors_by_ns", "backfilled"}); }

Result<bool> exists(Connection& conn, const std::string& k) {
  KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(Command("EXISTS").arg(k)));
  KORVEL_ASSIGN_OR_RETURN(const int64_t n, r.view().integer());
  return n == 1;
}

// One step of the backfill of the namespace indexes: the entries of the index from where the last
// step stopped ("job_errors_by_ns:cursor"), a ZSCAN page at a time, each entered in the index of
// the namespace its history goes with, until `budget` entries were read or the index ends; then
// "job_errors_by_ns:backfilled" is set. It starts once the index itself holds every history.
Status advance_namespace_indexes(Connection& conn, const redis::Store& b, size_t budget) {
  KORVEL_ASSIGN_OR_RETURN(const bool done, exists(conn, ns_index_marker(b)));
  if (done) return {};
  KORVEL_ASSIGN_OR_RETURN(const bool indexed, exists(conn, key(b, {"job_errors_by_oldest", "backfilled"})));
  if (!indexed) return {};
  const std::string cursor_key = key(b, {"job_errors_by_ns", "cursor"});
  KORVEL_ASSIGN_OR_RETURN(redis::Reply stored, conn.query(Command("GET").arg(cursor_key)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> from, stored.view().optional_number());
  uint64_t cursor = static_cast<uint64_t>(std::max<int64_t>(from.value_or(0), 0));
  for (size_t read = 0; read < budget;) {
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(Command("ZSCAN").arg(job_errors_index_key(b)).arg(cursor)
                                                           .arg("COUNT").arg(kPage)));
    KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
    cursor = page.first;
    redis::Pipeline entries;
    for (size_t i = 0; i + 1 < page.second.size(); i += 2) {  // member, score, member, score...
      KORVEL_ASSIGN_OR_RETURN(const Scope home, home_of(conn, b, page.second[i]));
      if (!home) continue;
      entries.add(Command("ZADD").arg(job_errors_ns_index_key(b, *home)).arg("LT").arg(page.second[i + 1])
                      .arg(page.second[i]), true);
    }
    if (!entries.empty()) KORVEL_TRY(entries.run(conn));
    read += page.second.size() / 2;
    if (cursor == 0) {
      KORVEL_TRY(conn.query(Command("SET").arg(ns_index_marker(b)).arg("1")));
      KORVEL_TRY(conn.query(Command("DEL").arg(cursor_key)));
      return {};
    }
  }
  KORVEL_TRY(conn.query(Command("SET").arg(cursor_key).arg(cursor)));
  return {};
}

// Runs the purge script on the history of `id`: adds what it removed (or counts) to `total`, and
// returns whether the history is still indexed before the cutoff.
Result<int64_t> purge_history(Connection& conn, const redis::Store& b, const std::string& id,
                              std::vector<std::string> indexes, int64_t cutoff, bool rewrite, int64_t& total) {
  indexes.insert(indexes.begin(), key(b, {"job_errors", id}));
  KORVEL_ASSIGN_OR_RETURN(redis::Reply r, redis::invoke_script(conn, purge_script(), indexes,
                                                               {std::to_string(cutoff), rewrite ? "1" : "0", id}));
  const redis::ReplyView reply = r.view();
  if (reply.size() < 2) return CoreError::serialization("unexpected reply of the error history purge");
  KORVEL_ASSIGN_OR_RETURN(const int64_t n, reply[0].integer());
  KORVEL_ASSIGN_OR_RETURN(const int64_t still_due, reply[1].integer());
  total += n;
  for (size_t i = 2; i + 1 < reply.size(); i += 2) {
    KORVEL_ASSIGN_OR_RETURN(const int64_t position, reply[i].integer());
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> text, reply[i + 1].optional_bytes());
    note_unreadable_job_error(id, static_cast<size_t>(position), text.value_or(""));
  }
  return still_due;
}

// Counts (or removes, with `rewrite`) the records failed before `cutoff` of the histories the
// index holds as failed before it, a page of the index at a time: a sweep reads the histories
// that hold something to remove, not the keyspace. A sweep of one namespace reads that
// namespace's index once it is complete (the whole index before), so it reads about that
// namespace's histories; an entry it meets there whose history goes with another namespace moves
// to that namespace's index. A rewritten history leaves the range; a history passed over stays,
// and the next page starts behind those.
Result<int64_t> sweep(const redis::Store& b, int64_t cutoff, bool rewrite, const Scope& scope) {
  return with_connection(b, [&](Connection& conn) -> Result<int64_t> {
    KORVEL_TRY(backfill_index(conn, b));
    bool by_namespace = false;
    if (scope) {
      KORVEL_TRY(advance_namespace_indexes(conn, b, kJobErrorsBackfillBudget));
      KORVEL_ASSIGN_OR_RETURN(by_namespace, exists(conn, ns_index_marker(b)));
    }
    const std::string all = job_errors_index_key(b);
    const std::string index = by_namespace ? job_errors_ns_index_key(b, *scope) : all;
    std::vector<std::string> indexes{all};
    if (scope) indexes.push_back(job_errors_ns_index_key(b, *scope));
    int64_t total = 0;
    int64_t kept = 0;
    for (;;) {
      KORVEL_ASSIGN_OR_RETURN(redis::Reply page, conn.query(Command("ZRANGEBYSCORE").arg(index).arg("-inf")
                                                                .arg("(" + std::to_string(cutoff)).arg("LIMIT")
                                                                .arg(kept).arg(kPage)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, page.view().bytes_list());
      for (const std::string& id : ids) {
        if (scope) {
          KORVEL_ASSIGN_OR_RETURN(const Scope home, home_of(conn, b, id));
          if (!home || *home != *scope) {
            if (by_namespace && home) {
              KORVEL_TRY(redis::invoke_script(conn, move_entry_script(), {index, job_errors_ns_index_key(b, *home)}, {id}));
            } else {
              ++kept;
            }
            continue;
          }
        }
        KORVEL_ASSIGN_OR_RETURN(const int64_t still_due, purge_history(conn, b, id, indexes, cutoff, rewrite, total));
        kept += still_due;
      }
      if (static_cast<int64_t>(ids.size()) < kPage) return total;
    }
  });
}

}  // namespace

std::string job_errors_index_key(const redis::Store& b) { return key(b, {"job_errors_by_oldest"}); }

std::string job_errors_ns_index_key(const redis::Store& b, const std::optional<std::string>& ns) {
  return key(b, {"job_errors_by_ns", namespace_segment(ns)});
}

void pipe_job_errors_left(const redis::Store& b, redis::Pipeline& p, const Job& job, bool with_errors) {
  if (with_errors) {
    p.add(Command("DEL").arg(key(b, {"job_errors", job.id})), true);
    p.add(Command("ZREM").arg(job_errors_index_key(b)).arg(job.id), true);
    p.add(Command("ZREM").arg(job_errors_ns_index_key(b, job.ns)).arg(job.id), true);
  } else if (job.ns) {
    p.add(redis::eval_command(move_entry_script(), {job_errors_ns_index_key(b, job.ns), job_errors_ns_index_key(b, std::nullopt)},
                              {job.id}),
          true);
  }
}

Status advance_job_errors_by_ns(redis::Connection& conn, const redis::Store& b, size_t budget) {
  return advance_namespace_indexes(conn, b, budget);
}

void note_unreadable_job_error(const std::string& job_id, size_t position, const std::string& text) {
  Result<JobError> entry = JobError::read_json(text);
  records::note_unreadable_record("job error", job_id + "#" + std::to_string(position),
                                  entry.ok() ? std::string("the entry is not a whole error record") : entry.error().to_string());
}

Status record_job_error(const redis::Store& b, const std::string& job_id, int32_t attempt, const std::string& error,
                        const std::optional<std::string>& ns, int64_t failed_at) {
  return with_connection(b, [&](Connection& conn) -> Status {
    Scope home;
    if (ns) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, lookup_job(conn, b, job_id, ns));
      if (!job) return {};
      home = job->ns;
    } else {
      KORVEL_ASSIGN_OR_RETURN(home, home_of(conn, b, job_id));
    }
    const JobError entry{records::new_uuid_v7(), job_id, attempt, error, failed_at};
    redis::Pipeline tx(/*atomic=*/true);
    tx.add(Command("RPUSH").arg(key(b, {"job_errors", job_id})).arg(entry.write_json()), true);
    tx.add(Command("ZADD").arg(job_errors_index_key(b)).arg("LT").arg(failed_at).arg(job_id), true);
    if (home) tx.add(Command("ZADD").arg(job_errors_ns_index_key(b, *home)).arg("LT").arg(failed_at).arg(job_id), true);
    KORVEL_TRY(tx.run(conn));
    return {};
  });
}

Result<std::vector<JobError>> get_job_errors(const redis::Store& b, const std::string& job_id,
                                             const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<JobError>> {
    if (ns) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, lookup_job(conn, b, job_id, ns));
      if (!job) return std::vector<JobError>();
    }
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(Command("LRANGE").arg(key(b, {"job_errors", job_id})).arg(0).arg(-1)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> texts, r.view().bytes_list());
    std::vector<JobError> out;
    out.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      Result<JobError> e = JobError::read_json(texts[i]);
      if (!e.ok()) {
        note_unreadable_job_error(job_id, i, texts[i]);
        continue;
      }
      out.push_back(std::move(e).value());
    }
    std::stable_sort(out.begin(), out.end(), [](const JobError& x, const JobError& y) { return x.attempt < y.attempt; });
    return out;
  });
}

Result<int64_t> purge_job_errors(const redis::Store& b, int64_t cutoff) { return sweep(b, cutoff, true, std::nullopt); }

Result<int64_t> purge_job_errors_in(const redis::Store& b, const std::optional<std::string>& ns, int64_t cutoff) {
  return sweep(b, cutoff, true, ns);
}

Result<int64_t> count_job_errors_before(const redis::Store& b, int64_t cutoff) {
  return sweep(b, cutoff, false, std::nullopt);
}

}  // namespace korvel::storage::redis_backend
