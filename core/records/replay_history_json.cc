/*
 * Maps a replay record to and from its Redis JSON document, with one field table serving both
 * directions.
 */
#include "core/records/replay_history.h"

#include "core/json/document.h"

namespace korvel {
namespace {

using R = ReplayHistoryEntry;

// optional forgives a missing key but not a missing array position, so an array of seven values
// fails here even though the last field may be absent.
constexpr json::FieldSpec kFields[] = {
    json::field<&R::id>("id"),
    json::field<&R::original_job_id>("original_job_id"),
    json::field<&R::replay_job_id>("replay_job_id"),
    json::field<&R::replayed_at>("replayed_at"),
    json::field<&R::original_result>("original_result").optional(),
    json::field<&R::replay_result>("replay_result").optional(),
    json::field<&R::original_error>("original_error").optional(),
    json::field<&R::replay_error>("replay_error").optional(),
};

constexpr json::RecordSpec kSpec{"ReplayHistoryEntry", kFields};

}  // namespace

std::string ReplayHistoryEntry::write_json() const { return json::write_document(kSpec, *this); }

Result<ReplayHistoryEntry> ReplayHistoryEntry::read_json(std::string_view document) {
  return json::read_document<ReplayHistoryEntry>(kSpec, document);
}

}  // namespace korvel
