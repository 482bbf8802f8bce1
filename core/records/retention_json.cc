/*
 * Reads and writes both the retention windows and the report that contains them. The report's
 * table nests the table of the windows, so a window added to kConfigFields appears in both
 * documents.
 */
#include "core/records/retention.h"

#include "core/json/document.h"

namespace korvel {
namespace {

using C = RetentionConfig;
using E = EffectiveRetention;

constexpr json::FieldSpec kConfigFields[] = {
    json::field<&C::archived_jobs_ttl_ms>("archived_jobs_ttl_ms").optional(),
    json::field<&C::dead_letter_ttl_ms>("dead_letter_ttl_ms").optional(),
    json::field<&C::task_logs_ttl_ms>("task_logs_ttl_ms").optional(),
    json::field<&C::task_metrics_ttl_ms>("task_metrics_ttl_ms").optional(),
    json::field<&C::job_errors_ttl_ms>("job_errors_ttl_ms").optional(),
};

// Has to be declared before kEffectiveFields, which refers to it in a constant expression.
constexpr json::RecordSpec kConfig{"RetentionConfig", kConfigFields};

// No row is optional, so the windows key itself must be present. The object under it follows
// kConfig, where single windows may be missing: an empty object reads as five absent windows.
constexpr json::FieldSpec kEffectiveFields[] = {
    json::field<&E::enabled>("enabled"),
    json::field<&E::defaulted>("defaulted"),
    json::field<&E::ns>("namespace"),
    json::field<&E::reported_at>("reported_at"),
    json::field<&E::windows>("windows").nested(kConfig),
};

constexpr json::RecordSpec kEffective{"EffectiveRetention", kEffectiveFields};

}  // namespace

std::string RetentionConfig::write_json() const { return json::write_document(kConfig, *this); }

Result<RetentionConfig> RetentionConfig::read_json(std::string_view document) {
  return json::read_document<RetentionConfig>(kConfig, document);
}

std::string EffectiveRetention::write_json() const { return json::write_document(kEffective, *this); }

Result<EffectiveRetention> EffectiveRetention::read_json(std::string_view document) {
  return json::read_document<EffectiveRetention>(kEffective, document);
}

}  // namespace korvel
