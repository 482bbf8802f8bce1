/*
 * Writes and reads a job error as JSON through one field table shared by both directions, so
 * renaming a key here changes the output and also what is accepted from documents already stored.
 */
#include "core/records/job_error.h"

#include "core/json/document.h"

namespace korvel {
namespace {

constexpr json::FieldSpec kFields[] = {
    json::field<&JobError::id>("id"),
    json::field<&JobError::job_id>("job_id"),
    json::field<&JobError::attempt>("attempt"),
    json::field<&JobError::error>("error"),
    json::field<&JobError::failed_at>("failed_at"),
};

constexpr json::RecordSpec kSpec{"JobError", kFields};

}  // namespace

std::string JobError::write_json() const { return json::write_document(kSpec, *this); }

Result<JobError> JobError::read_json(std::string_view document) {
  return json::read_document<JobError>(kSpec, document);
}

}  // namespace korvel
