/*
 * Converts step kinds to and from their texts; an unknown text yields nothing rather than a
 * default kind.
 */
#include "core/records/step.h"

namespace korvel {

std::string_view step_kind_text(StepKind k) { return k == StepKind::Sleep ? "sleep" : "run"; }

std::optional<StepKind> step_kind_from_text(std::string_view s) {
  if (s == "run") return StepKind::Run;
  if (s == "sleep") return StepKind::Sleep;
  return std::nullopt;
}

}  // namespace korvel
