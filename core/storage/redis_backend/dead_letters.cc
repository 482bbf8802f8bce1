#include "core/storage/redis_backend/dead_letters.h"

#include <algorithm>

#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;
using redis::Reply;

std::string dlq_key(const redis::Store& b, std::string_view id) { return key(b, {"dlq", id}); }
std::string dlq_all_key(const redis::Store& b) { return key(b, {"dlq", "all"}); }

Result<std::optional<DeadJobEntry>> load_dead_entry(Connection& conn, const redis::Store& b, const std::string& id) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("GET").arg(dlq_key(b, id))));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.view().optional_bytes());
  if (!doc) return std::optional<DeadJobEntry>{};
  KORVEL_ASSIGN_OR_RETURN(DeadJobEntry entry, DeadJobEntry::read_json(*doc));
  return std::optional<DeadJobEntry>(std::move(entry));
}

DeadJobSummary dead_summary_of(const DeadJobEntry& e) {
  DeadJobSummary s;
  s.id = e.id;
  s.original_job_id = e.original_job_id;
  s.queue = e.queue;
  s.task_name = e.task_name;
  s.error = e.error;
  s.retry_count = e.retry_count;
  s.failed_at = e.failed_at;
  s.metadata = e.metadata;
  s.notes = e.notes;
  s.priority = e.priority;
  s.max_retries = e.max_retries;
  s.timeout_ms = e.timeout_ms;
  s.result_ttl_ms = e.result_ttl_ms;
  s.ns = e.ns;
  s.dlq_retry_count = e.dlq_retry_count;
  s.origin_job_id = e.origin_job_id;
  return s;
}

void delete_dead_entry(const redis::Store& b, Pipeline& pipeline, const std::string& id, const DeadJobEntry& entry) {
  pipeline.add(Command("DEL").arg(dlq_key(b, id)), true);
  pipeline.add(Command("ZREM").arg(dlq_all_key(b)).arg(id), true);
  pipeline.add(Command("ZREM").arg(dlq_by_ns_key(b, entry.ns)).arg(id), true);
}

Result<bool> delete_dead(const redis::Store& b, const std::string& dead_id, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, load_dead_entry(conn, b, dead_id));
    if (!entry || (ns && entry->ns != ns)) return false;
    Pipeline pipeline;
    delete_dead_entry(b, pipeline, dead_id, *entry);
    KORVEL_TRY(pipeline.run(conn));
    return true;
  });
}

Result<std::vector<DeadJobSummary>> dead_letters_due_for_retry(const redis::Store& b, int64_t cutoff,
                                                               int32_t max_retry_count,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues, int64_t limit) {
  std::vector<DeadJobSummary> out;
  if (queues.empty() || limit < 1) return out;
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<DeadJobSummary>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, conn.query(Command("ZRANGEBYSCORE").arg(dlq_all_key(b)).arg("-inf").arg(cutoff)));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
    for (const std::string& id : ids) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      KORVEL_ASSIGN_OR_RETURN(Reply got, conn.query(Command("GET").arg(dlq_key(b, id))));
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, got.view().optional_bytes());
      if (!doc) continue;
      Result<DeadJobEntry> entry = DeadJobEntry::read_json(*doc);
      if (!entry.ok()) continue;
      if (entry->shed || entry->dlq_retry_count >= max_retry_count || entry->ns != ns) continue;
      if (std::find(queues.begin(), queues.end(), entry->queue) == queues.end()) continue;
      out.push_back(dead_summary_of(*entry));
    }
    return std::move(out);
  });
}

}  // namespace korvel::storage::redis_backend
