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

// KEYS[1]: one history list, KEYS[2]: the index. ARGV[1]: the cutoff; ARGV[2]: "1" to rewrite,
// "0" to count only; ARGV[3]: the job id. Replies the number of error records older than the
// cutoff, whether the history is still indexed before the cutoff, then the position (from 0) and
// text of each entry that is not a record, which the rewrite keeps as stored. The rewrite enters
// the history again at its oldest record left, or takes it out when none is left.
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
  if oldest then redis.call('ZADD', KEYS[2], oldest, ARGV[3]) else redis.call('ZREM', KEYS[2], ARGV[3]) end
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

Result<bool> in_scope(Connection& conn, const redis::Store& b, const std::string& job_id, const Scope& scope) {
  if (!scope) return true;
  Result<std::optional<Job>> loaded = lookup_job(conn, b, job_id, std::nullopt);
  if (!loaded.ok() && sql_common::is_unreadable_job_error(loaded.error())) {
    sql_common::note_unreadable_job(job_id, loaded.error());
    return false;
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, std::move(loaded));
  return (job ? job->ns : std::nullopt) == *scope;
}

// Counts (or removes, with `rewrite`) the records failed before `cutoff` of the histories the
// index holds as failed before it, a page of the index at a time: a sweep reads the histories
// that hold something to remove, not the keyspace. A rewritten history leaves the range; a history
// passed over stays, and the next page starts behind those.
Result<int64_t> sweep(const redis::Store& b, int64_t cutoff, bool rewrite, const Scope& scope) {
  return with_connection(b, [&](Connection& conn) -> Result<int64_t> {
    KORVEL_TRY(backfill_index(conn, b));
    const std::string index = job_errors_index_key(b);
    int64_t total = 0;
    int64_t kept = 0;
    for (;;) {
      KORVEL_ASSIGN_OR_RETURN(redis::Reply page, conn.query(Command("ZRANGEBYSCORE").arg(index).arg("-inf")
                                                                .arg("(" + std::to_string(cutoff)).arg("LIMIT")
                                                                .arg(kept).arg(kPage)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, page.view().bytes_list());
      for (const std::string& id : ids) {
        KORVEL_ASSIGN_OR_RETURN(const bool taken, in_scope(conn, b, id, scope));
        if (!taken) {
          ++kept;
          continue;
        }
        KORVEL_ASSIGN_OR_RETURN(redis::Reply r, redis::invoke_script(conn, purge_script(), {key(b, {"job_errors", id}), index},
                                                                     {std::to_string(cutoff), rewrite ? "1" : "0", id}));
        const redis::ReplyView reply = r.view();
        if (reply.size() < 2) return CoreError::serialization("unexpected reply of the error history purge");
        KORVEL_ASSIGN_OR_RETURN(const int64_t n, reply[0].integer());
        KORVEL_ASSIGN_OR_RETURN(const int64_t still_due, reply[1].integer());
        total += n;
        kept += still_due;
        for (size_t i = 2; i + 1 < reply.size(); i += 2) {
          KORVEL_ASSIGN_OR_RETURN(const int64_t position, reply[i].integer());
          KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> text, reply[i + 1].optional_bytes());
          note_unreadable_job_error(id, static_cast<size_t>(position), text.value_or(""));
        }
      }
      if (static_cast<int64_t>(ids.size()) < kPage) return total;
    }
  });
}

}  // namespace

std::string job_errors_index_key(const redis::Store& b) { return key(b, {"job_errors_by_oldest"}); }

void note_unreadable_job_error(const std::string& job_id, size_t position, const std::string& text) {
  Result<JobError> entry = JobError::read_json(text);
  records::note_unreadable_record("job error", job_id + "#" + std::to_string(position),
                                  entry.ok() ? std::string("the entry is not a whole error record") : entry.error().to_string());
}

Status record_job_error(const redis::Store& b, const std::string& job_id, int32_t attempt, const std::string& error,
                        const std::optional<std::string>& ns, int64_t failed_at) {
  return with_connection(b, [&](Connection& conn) -> Status {
    if (ns) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, lookup_job(conn, b, job_id, ns));
      if (!job) return {};
    }
    const JobError entry{records::new_uuid_v7(), job_id, attempt, error, failed_at};
    redis::Pipeline tx(/*atomic=*/true);
    tx.add(Command("RPUSH").arg(key(b, {"job_errors", job_id})).arg(entry.write_json()), true);
    tx.add(Command("ZADD").arg(job_errors_index_key(b)).arg("LT").arg(failed_at).arg(job_id), true);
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
