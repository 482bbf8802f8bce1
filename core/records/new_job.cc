/*
 * Turns an enqueue request into the job record to store, and maps job ids to namespaces for a
 * batch of jobs.
 */
#include "core/records/new_job.h"

#include "core/clock/clock.h"
#include "core/records/uuid.h"

namespace korvel::records {

Job new_job(NewJob r) {
  Job j;
  j.created_at = clock::now_ms();
  // A supplied id is taken as it is: one that is present but empty stays empty, and nothing here
  // checks that it is unique.
  j.id = r.id ? std::move(*r.id) : new_uuid_v7();
  j.queue = std::move(r.queue);
  j.task_name = std::move(r.task_name);
  j.payload = std::move(r.payload);
  j.status = JobStatus::Pending;
  j.priority = r.priority;
  j.scheduled_at = r.scheduled_at;
  j.retry_count = 0;
  j.max_retries = r.max_retries;
  j.timeout_ms = r.timeout_ms;
  j.unique_key = std::move(r.unique_key);
  j.metadata = std::move(r.metadata);
  j.notes = std::move(r.notes);
  j.cancel_requested = false;
  j.expires_at = r.expires_at;
  j.result_ttl_ms = r.result_ttl_ms;
  j.ns = std::move(r.ns);
  j.has_deps = !r.depends_on.empty();
  j.debounce_key = std::move(r.debounce_key);
  j.enqueued_by = std::move(r.enqueued_by);
  return j;
}

std::unordered_map<std::string, std::optional<std::string>> job_namespace_index(const std::vector<Job>& jobs) {
  std::unordered_map<std::string, std::optional<std::string>> index;
  index.reserve(jobs.size());
  // emplace keeps the first entry, so when two jobs share an id the later one's namespace is
  // ignored.
  for (const Job& j : jobs) index.emplace(j.id, j.ns);
  return index;
}

}  // namespace korvel::records
