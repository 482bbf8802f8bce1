// The step metadata document: a JSON object from step name to the step's options, as the workflow
// builder writes it and the stores keep it.
//
// Writer: compact JSON, no blanks, absent options left out (never null), entries in the map's
// iteration order. Reader: the strict document reader (core/json/document.h): each record as an
// object (keys in any order, unknown keys skipped, a repeated key refused, "task_name" required,
// null for an option reads as absent, integers checked against their width) or as an array of 1
// to 14 values in field order; the same step name twice keeps the later record. Failures are
// CoreError::Json whose text ends with the line and column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error/core_error.h"

namespace korvel::workflow {

// The options of one step. The engine reads task_name, queue, max_retries, timeout_ms and
// priority to build the step's job; the rest is carried for the Python workflow layer.
struct StepMetadata {
  std::string task_name;
  std::optional<std::string> queue;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::optional<int32_t> priority;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
  std::optional<std::string> gate;
  std::optional<std::string> sub_workflow;
  std::optional<std::string> compensate;
  std::optional<std::string> cache;

  bool operator==(const StepMetadata&) const = default;
};

using StepMetadataMap = std::unordered_map<std::string, StepMetadata>;

// One step's record as compact JSON ({"task_name":"send"} for a step with nothing else).
std::string write_step_metadata(const StepMetadata& step);
// The whole document; "{}" for an empty map. Cannot fail.
std::string serialize_step_metadata(const StepMetadataMap& steps);
Result<StepMetadataMap> read_step_metadata_map(std::string_view text);

// The same step names with field-by-field equal records; entry order plays no part.
bool same_step_metadata(const StepMetadataMap& a, const StepMetadataMap& b);

}  // namespace korvel::workflow
