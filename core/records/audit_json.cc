/*
 * Maps the audit record to and from its JSON document through one constant field table, used by
 * both the writer and the reader, so the two directions cannot drift apart.
 */
#include "core/records/audit.h"

#include "core/json/document.h"

namespace korvel {
namespace {

using A = AuditRecord;

// Table order is the key order written and, in the array form, the element position. The two
// defaults come from the record's own functions.
constexpr json::FieldSpec kFields[] = {
    json::field<&A::id>("id"),
    json::field<&A::ns>("namespace"),
    json::field<&A::at_ms>("at_ms"),
    json::field<&A::principal_kind>("principal_kind").or_default(A::default_principal_kind()),
    json::field<&A::token_id>("token_id"),
    json::field<&A::principal>("principal"),
    json::field<&A::operation>("operation"),
    json::field<&A::target_kind>("target_kind").optional(),
    json::field<&A::target>("target").optional(),
    json::field<&A::outcome>("outcome"),
    json::field<&A::access>("access").or_default(A::default_access()),
};

constexpr json::RecordSpec kSpec{"AuditRecord", kFields};

}  // namespace

std::string AuditRecord::write_json() const { return json::write_document(kSpec, *this); }

Result<AuditRecord> AuditRecord::read_json(std::string_view document) {
  return json::read_document<AuditRecord>(kSpec, document);
}

}  // namespace korvel
