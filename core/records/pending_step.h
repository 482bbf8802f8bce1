#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/bytes.h"
#include "core/records/step.h"

namespace korvel {

// The durable step a commit writes: a run step with its encoded result, or a sleep step.
struct PendingStep {
  std::string job_id;
  std::string step_key;
  int32_t seq = 0;  // position in the job's step sequence
  StepKind kind = StepKind::Run;
  std::optional<Bytes> result;  // run steps only

  bool operator==(const PendingStep&) const = default;
};

}  // namespace korvel
