/*
 * Maps a step's stored content to and from JSON through one field table.
 */
#include "core/records/step.h"

#include "core/json/document.h"

namespace korvel {
namespace {

// The result row lacks optional, so its key must be present even when null. Row order fixes the
// bytes that get compared.
constexpr json::FieldSpec kFields[] = {
    json::field<&StepDoc::step_key>("step_key"),
    json::field<&StepDoc::kind>("kind"),
    json::field<&StepDoc::result>("result").base64(),
    json::field<&StepDoc::wake_at>("wake_at").optional(),
};

constexpr json::RecordSpec kSpec{"StepDoc", kFields};

}  // namespace

std::string StepDoc::write_json() const { return json::write_document(kSpec, *this); }

Result<StepDoc> StepDoc::read_json(std::string_view document) {
  return json::read_document<StepDoc>(kSpec, document);
}

}  // namespace korvel
