/*
 * Turns a job into its dead-letter entry and an entry back into a request to run it again. The
 * retry count and the id of the first job travel inside the metadata: retry_metadata_for writes
 * them, and dead_letter_entry_for reads them back if a job carrying that metadata dies in turn. A
 * chain of retries thus keeps one origin and a rising count.
 */
#include "core/records/dead_letter_rules.h"

#include <limits>
#include <utility>

#include "core/records/json_object_text.h"
#include "core/records/uuid.h"

namespace korvel::records {
namespace {

// Absent, non-string and empty members all count as missing, so callers fall back to another id.
std::optional<std::string> nonempty_string_member(const rapidjson::Value& object, std::string_view name) {
  const rapidjson::Value* v = last_member(object, name);
  if (!v || !v->IsString() || v->GetStringLength() == 0) return std::nullopt;
  return std::string(v->GetString(), v->GetStringLength());
}

}  // namespace

int32_t dlq_retry_count_of(const std::optional<std::string>& metadata) {
  if (!metadata) return 0;
  std::optional<rapidjson::Document> doc = parse_json_object(*metadata);
  if (!doc) return 0;
  const rapidjson::Value* v = last_member(*doc, kDlqRetryCountKey);
  if (!v || !v->IsInt64()) return 0;
  // Keeps the low 32 bits, so a stored 4294967297 reads as 1.
  return static_cast<int32_t>(static_cast<uint32_t>(v->GetInt64()));
}

std::string origin_job_id(const Job& job) {
  if (job.metadata) {
    if (std::optional<rapidjson::Document> doc = parse_json_object(*job.metadata)) {
      if (auto origin = nonempty_string_member(*doc, kOriginJobIdKey)) return std::move(*origin);
    }
  }
  return job.id;
}

DeadJobEntry dead_letter_entry_for(const Job& job, std::string error, std::optional<std::string> marker, bool shed,
                                   int64_t failed_at) {
  DeadJobEntry e;
  e.id = new_uuid_v7();
  e.original_job_id = job.id;
  e.queue = job.queue;
  e.task_name = job.task_name;
  e.payload = job.payload;
  e.error = std::move(error);
  e.retry_count = job.retry_count;
  e.failed_at = failed_at;
  // A marker takes the metadata slot, and the job's own metadata moves to job_metadata so that a
  // retry can restore it.
  if (marker) {
    e.metadata = std::move(marker);
    e.job_metadata = job.metadata;
  } else {
    e.metadata = job.metadata;
  }
  e.notes = job.notes;
  e.priority = job.priority;
  e.max_retries = job.max_retries;
  e.timeout_ms = job.timeout_ms;
  e.result_ttl_ms = job.result_ttl_ms;
  e.ns = job.ns;
  // Read from the job's metadata, not from the marker.
  e.dlq_retry_count = dlq_retry_count_of(job.metadata);
  e.shed = shed;
  e.origin_job_id = origin_job_id(job);
  e.enqueued_by = job.enqueued_by;
  return e;
}

std::string retry_metadata_for(const DeadJobEntry& entry) {
  // A shed entry never falls back to metadata, which holds the marker and not the job's own text.
  const std::optional<std::string>& base = entry.job_metadata || entry.shed ? entry.job_metadata : entry.metadata;
  std::optional<rapidjson::Document> parsed;
  if (base) parsed = parse_json_object(*base);
  rapidjson::Document doc;
  if (parsed) {
    doc = std::move(*parsed);
  } else {
    doc.SetObject();
  }

  // Stops at the maximum, as adding one there would overflow.
  int32_t count = entry.dlq_retry_count == std::numeric_limits<int32_t>::max() ? entry.dlq_retry_count
                                                                                 : entry.dlq_retry_count + 1;
  set_member(doc, kDlqRetryCountKey, rapidjson::Value(count));

  // Precedence: the entry's origin id, then one stored in the base metadata, then the dead job's
  // id.
  std::string origin = entry.original_job_id;
  if (entry.origin_job_id && !entry.origin_job_id->empty()) {
    origin = *entry.origin_job_id;
  } else if (auto stored = nonempty_string_member(doc, kOriginJobIdKey)) {
    origin = std::move(*stored);
  }
  // The document's allocator makes rapidjson copy the string, so the value does not point into the
  // local origin.
  set_member(doc, kOriginJobIdKey,
             rapidjson::Value(origin.data(), static_cast<rapidjson::SizeType>(origin.size()), doc.GetAllocator()));
  return write_sorted_object(doc);
}

// The old error and retry_count are not carried over; only the metadata records the earlier
// attempts.
NewJob retry_request_for(const DeadJobEntry& e, int64_t now) {
  NewJob req;
  req.queue = e.queue;
  req.task_name = e.task_name;
  req.payload = e.payload;
  req.priority = e.priority;
  req.max_retries = e.max_retries;
  req.timeout_ms = e.timeout_ms;
  req.result_ttl_ms = e.result_ttl_ms;
  req.ns = e.ns;
  req.notes = e.notes;
  req.enqueued_by = e.enqueued_by;
  req.metadata = retry_metadata_for(e);
  req.scheduled_at = now;
  return req;
}

}  // namespace korvel::records
