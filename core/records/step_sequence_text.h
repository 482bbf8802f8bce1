// The `was` and `now` texts of a `StepSequenceReport`: how the step recorded at a position and
// the step the running code asks for there are named in line 4 of the report.
#pragma once

#include <string>
#include <string_view>

#include "core/records/step.h"

namespace korvel {

struct StepSequenceSides {
  std::string was;
  std::string now;
};

// Different identities: each identity, cut to its first 48 characters (Unicode scalar values)
// followed by "…" when longer, between single quotes. The same identity with different kinds:
// "'<identity>' as a run step" / "... as a sleep step", the identity in full.
StepSequenceSides step_sequence_sides(std::string_view recorded_key, StepKind recorded_kind,
                                      std::string_view asked_key, StepKind asked_kind);

}  // namespace korvel
