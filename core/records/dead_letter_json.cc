/*
 * Converts a dead-letter entry to and from its JSON document, with writer and reader sharing one
 * constant field table.
 */
#include "core/records/dead_letter.h"

#include "core/json/document.h"

namespace korvel {
namespace {

using D = DeadJobEntry;

// The order is also the element order of the array form. The first 15 fields, up to namespace,
// make up the shortest array that still reads; the five after it all carry defaults for that
// reason. A new field therefore belongs at the end with a default, because inserting one earlier
// would shift the meaning of stored arrays.
constexpr json::FieldSpec kFields[] = {
    json::field<&D::id>("id"),
    json::field<&D::original_job_id>("original_job_id"),
    json::field<&D::queue>("queue"),
    json::field<&D::task_name>("task_name"),
    json::field<&D::payload>("payload"),
    json::field<&D::error>("error").optional(),
    json::field<&D::retry_count>("retry_count"),
    json::field<&D::failed_at>("failed_at"),
    json::field<&D::metadata>("metadata").optional(),
    json::field<&D::notes>("notes").or_default(json::absent),
    json::field<&D::priority>("priority"),
    json::field<&D::max_retries>("max_retries"),
    json::field<&D::timeout_ms>("timeout_ms"),
    json::field<&D::result_ttl_ms>("result_ttl_ms").optional(),
    json::field<&D::ns>("namespace").or_default(json::absent),
    json::field<&D::dlq_retry_count>("dlq_retry_count").or_default(0),
    json::field<&D::shed>("shed").or_default(false),
    json::field<&D::origin_job_id>("origin_job_id").or_default(json::absent),
    json::field<&D::job_metadata>("job_metadata").or_default(json::absent),
    json::field<&D::enqueued_by>("enqueued_by").or_default(json::absent),
};

constexpr json::RecordSpec kSpec{"DeadJobEntry", kFields};

}  // namespace

std::string DeadJobEntry::write_json() const { return json::write_document(kSpec, *this); }

Result<DeadJobEntry> DeadJobEntry::read_json(std::string_view document) {
  return json::read_document<DeadJobEntry>(kSpec, document);
}

}  // namespace korvel
