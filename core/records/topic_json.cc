/*
 * Converts topic and subscription records to and from JSON through one constant field table per
 * record. Writing and reading go through the same table, so a key cannot differ between the two
 * directions.
 */
#include "core/records/topic.h"

#include "core/json/document.h"

namespace korvel {
namespace {

// Each entry ties a JSON key to a member, and the key is a separate string: renaming the member
// leaves stored documents readable, while changing the string does not.
constexpr json::FieldSpec kTopicFields[] = {
    json::field<&TopicEntry::mode>("mode"),
    json::field<&TopicEntry::retention_ms>("retention_ms").optional(),
    json::field<&TopicEntry::created_at>("created_at"),
};

constexpr json::RecordSpec kTopic{"TopicEntry", kTopicFields};

using S = SubEntry;

// A subscription document without "mode" reads as "fanout", whereas the fields marked optional
// have no substitute value named here.
constexpr json::FieldSpec kSubFields[] = {
    json::field<&S::topic>("topic"),
    json::field<&S::subscription_name>("subscription_name"),
    json::field<&S::task_name>("task_name"),
    json::field<&S::queue>("queue"),
    json::field<&S::active>("active"),
    json::field<&S::durable>("durable"),
    json::field<&S::owner_worker_id>("owner_worker_id").optional(),
    json::field<&S::created_at>("created_at"),
    json::field<&S::priority>("priority").optional(),
    json::field<&S::max_retries>("max_retries").optional(),
    json::field<&S::timeout_ms>("timeout_ms").optional(),
    json::field<&S::mode>("mode").or_default("fanout"),
    json::field<&S::cursor>("cursor").optional(),
};

constexpr json::RecordSpec kSub{"SubEntry", kSubFields};

}  // namespace

void TopicEntry::write_json(std::string& out) const { json::write_document(kTopic, this, out); }

Result<TopicEntry> TopicEntry::read_json(std::string_view document) {
  return json::read_document<TopicEntry>(kTopic, document);
}

void SubEntry::write_json(std::string& out) const { json::write_document(kSub, this, out); }

Result<SubEntry> SubEntry::read_json(std::string_view document) {
  return json::read_document<SubEntry>(kSub, document);
}

}  // namespace korvel
