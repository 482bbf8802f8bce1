/*
 * Converts step metadata between its in-memory map and JSON text, with one field table driving
 * both directions. The whole document passes through the same field machinery as a single record,
 * because the map is described as the one field of a holder struct. Equality is judged on the maps
 * and not on their text, since an unordered map's iteration order is unspecified and equal maps
 * may serialize differently.
 */
#include "core/workflow/step_metadata.h"

#include "core/json/document.h"
#include "core/json/schema.h"

namespace korvel::workflow {
namespace {

// Order matters: records in array form are matched by position, so a new option goes last. A
// member of StepMetadata left out here would still count in operator== but be lost when written.
constexpr json::FieldSpec kStepFields[] = {
    json::field<&StepMetadata::task_name>("task_name"),
    json::field<&StepMetadata::queue>("queue").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::args_template>("args_template").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::kwargs_template>("kwargs_template").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::max_retries>("max_retries").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::timeout_ms>("timeout_ms").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::priority>("priority").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::fan_out>("fan_out").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::fan_in>("fan_in").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::condition>("condition").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::gate>("gate").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::sub_workflow>("sub_workflow").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::compensate>("compensate").or_default(json::absent).omit_if_absent(),
    json::field<&StepMetadata::cache>("cache").or_default(json::absent).omit_if_absent(),
};
constexpr json::RecordSpec kStepSpec{"StepMetadata", kStepFields};

// The document's top level: the map as the one field of a holder.
struct Document {
  StepMetadataMap steps;
};
constexpr json::FieldSpec kDocumentField = json::field<&Document::steps>("").nested(kStepSpec);

}  // namespace

std::string write_step_metadata(const StepMetadata& step) { return json::write_document(kStepSpec, step); }

std::string serialize_step_metadata(const StepMetadataMap& steps) {
  std::string out;
  json::write_field_document(kDocumentField, &steps, out);
  return out;
}

Result<StepMetadataMap> read_step_metadata_map(std::string_view text) {
  Document doc;
  // A failed read returns here, so a partly filled map never reaches the caller.
  KORVEL_TRY(json::read_field_document(kDocumentField, text, &doc));
  // The move is explicit because a member of a local is not moved implicitly; without it the whole
  // map would be copied.
  return std::move(doc.steps);
}

bool same_step_metadata(const StepMetadataMap& a, const StepMetadataMap& b) {
  // Names are unique within a map, so equal sizes plus every name of a found in b means the same
  // names. Without this test, {x} against {x, y} would pass the loop.
  if (a.size() != b.size()) return false;
  for (const auto& [name, step] : a) {
    const auto it = b.find(name);
    if (it == b.end() || !(it->second == step)) return false;
  }
  return true;
}

}  // namespace korvel::workflow
