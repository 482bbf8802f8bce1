#include "core/storage/redis_backend/job_errors.h"

#include <algorithm>

#include "core/records/uuid.h"
#include "core/records/unreadable.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;

namespace {

// KEYS[1]: one history list. ARGV[1]: the cutoff; ARGV[2]: "1" to rewrite, "0" to count only.
// Replies the number of error records older than the cutoff, then the position (from 0) and text
// of each entry that is not one (as the record's own reader: id, job_id and error texts, attempt
// and failed_at whole numbers), which the rewrite keeps as stored.
const redis::Script& purge_script() {
  static const redis::Script script(R"lua(
local cutoff = tonumber(ARGV[1])
local entries = redis.call('LRANGE', KEYS[1], 0, -1)
local kept, removed, reply = {}, 0, {0}  -- reply[1]: the number removed, set at the end
local function whole(v) return type(v) == 'number' and v == math.floor(v) end
for i, text in ipairs(entries) do
  local ok, entry = pcall(cjson.decode, text)
  local failed_at = nil
  if ok and type(entry) == 'table' and type(entry.id) == 'string' and type(entry.job_id) == 'string' and
      type(entry.error) == 'string' and whole(entry.attempt) and whole(entry.failed_at) then
    failed_at = entry.failed_at
  end
  if failed_at == nil then
    table.insert(kept, text)
    table.insert(reply, i - 1)
    table.insert(reply, text)
  elseif failed_at < cutoff then
    removed = removed + 1
  else
    table.insert(kept, text)
  end
end
if ARGV[2] == '1' and #kept < #entries then
  redis.call('DEL', KEYS[1])
  for i = 1, #kept, 1000 do
    redis.call('RPUSH', KEYS[1], unpack(kept, i, math.min(i + 999, #kept)))
  end
end
reply[1] = removed
return reply
)lua");
  return script;
}

Result<std::vector<std::string>> history_keys(Connection& conn, const redis::Store& b) {
  std::vector<std::string> keys;
  uint64_t cursor = 0;
  const std::string pattern = key(b, {"job_errors", "*"});
  do {
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(Command("SCAN").arg(cursor).arg("MATCH").arg(pattern).arg("COUNT").arg(100)));
    KORVEL_ASSIGN_OR_RETURN(auto page, r.view().scan_page());
    cursor = page.first;
    for (std::string& k : page.second) keys.push_back(std::move(k));
  } while (cursor != 0);
  return keys;
}

Result<int64_t> sweep(const redis::Store& b, int64_t cutoff, bool rewrite) {
  return with_connection(b, [&](Connection& conn) -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, history_keys(conn, b));
    int64_t total = 0;
    const std::string prefix = key(b, {"job_errors", ""});
    for (const std::string& k : keys) {
      KORVEL_ASSIGN_OR_RETURN(redis::Reply r, redis::invoke_script(conn, purge_script(), {k},
                                                                   {std::to_string(cutoff), rewrite ? "1" : "0"}));
      const redis::ReplyView reply = r.view();
      if (reply.size() == 0) return CoreError::serialization("unexpected reply of the error history purge");
      KORVEL_ASSIGN_OR_RETURN(const int64_t n, reply[0].integer());
      total += n;
      for (size_t i = 1; i + 1 < reply.size(); i += 2) {
        KORVEL_ASSIGN_OR_RETURN(const int64_t position, reply[i].integer());
        KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> text, reply[i + 1].optional_bytes());
        note_unreadable_job_error(k.substr(prefix.size()), static_cast<size_t>(position), text.value_or(""));
      }
    }
    return total;
  });
}

}  // namespace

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
    KORVEL_TRY(conn.query(Command("RPUSH").arg(key(b, {"job_errors", job_id})).arg(entry.write_json())));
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

Result<int64_t> purge_job_errors(const redis::Store& b, int64_t cutoff) { return sweep(b, cutoff, true); }

Result<int64_t> count_job_errors_before(const redis::Store& b, int64_t cutoff) { return sweep(b, cutoff, false); }

}  // namespace korvel::storage::redis_backend
