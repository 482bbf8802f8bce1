/*
 * Builds the job request for one fire of a periodic entry, copying from the entry, which stays
 * unchanged, and moving in the caller's unique key.
 */
#include "core/periodic/job_from_entry.h"

#include <utility>

namespace korvel::periodic {

NewJob job_from_entry(const PeriodicEntry& entry, int64_t fire_ms, std::optional<std::string> unique_key) {
  NewJob job;
  job.queue = entry.queue;
  job.task_name = entry.task_name;
  job.payload = entry.args.value_or(Bytes{});
  job.unique_key = std::move(unique_key);
  job.ns = entry.ns;
  job.scheduled_at = fire_ms;
  job.timeout_ms = 300000;
  job.priority = 0;
  job.max_retries = 3;
  return job;
}

}  // namespace korvel::periodic
