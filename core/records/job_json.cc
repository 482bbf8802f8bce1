/*
 * Maps a job to and from its JSON document through a single field table that write_json and
 * read_json both hand to the shared JSON code. The table binds each member to its key and sets how
 * a missing key is treated, so editing an entry affects documents already stored as well as new
 * ones.
 */
#include "core/records/job.h"

#include "core/json/document.h"

namespace korvel {
namespace {

// A name's position is its status value, so the order must follow JobStatus. The list must also
// stay equal to kDocumentNames in job.cc.
constexpr std::string_view kStatusNames[] = {"Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"};

// Entries with neither `optional` nor `or_default` are the ones a document must contain to be
// read. Moving an entry moves its key in the written text.
constexpr json::FieldSpec kFields[] = {
    json::field<&Job::id>("id"),
    json::field<&Job::queue>("queue"),
    json::field<&Job::task_name>("task_name"),
    json::field<&Job::payload>("payload"),
    json::field<&Job::status>("status").names(kStatusNames),
    json::field<&Job::priority>("priority"),
    json::field<&Job::created_at>("created_at"),
    json::field<&Job::scheduled_at>("scheduled_at"),
    json::field<&Job::started_at>("started_at").optional(),
    json::field<&Job::completed_at>("completed_at").optional(),
    json::field<&Job::retry_count>("retry_count"),
    json::field<&Job::max_retries>("max_retries"),
    json::field<&Job::result>("result").optional(),
    json::field<&Job::error>("error").optional(),
    json::field<&Job::timeout_ms>("timeout_ms"),
    json::field<&Job::unique_key>("unique_key").optional(),
    json::field<&Job::progress>("progress").optional(),
    json::field<&Job::metadata>("metadata").optional(),
    json::field<&Job::notes>("notes").or_default(json::absent),
    json::field<&Job::cancel_requested>("cancel_requested"),
    json::field<&Job::expires_at>("expires_at").optional(),
    json::field<&Job::result_ttl_ms>("result_ttl_ms").optional(),
    json::field<&Job::ns>("namespace").optional(),
    json::field<&Job::has_deps>("has_deps").or_default(false),
    json::field<&Job::debounce_key>("debounce_key").or_default(json::absent),
    json::field<&Job::enqueued_by>("enqueued_by").or_default(json::absent),
};

constexpr json::RecordSpec kJob{"Job", kFields};

}  // namespace

std::string Job::write_json() const { return json::write_document(kJob, *this); }

Result<Job> Job::read_json(std::string_view document) { return json::read_document<Job>(kJob, document); }

}  // namespace korvel
