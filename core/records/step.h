#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/bytes.h"

namespace korvel {

// A durable step memoizes a result ("run") or records a deadline ("sleep").
enum class StepKind : uint8_t { Run, Sleep };
std::string_view step_kind_text(StepKind k);
std::optional<StepKind> step_kind_from_text(std::string_view s);

// The per-step content of a durable step as the Redis backend stores it.
struct StepDoc {
  std::string step_key;
  std::string kind;  // a StepKind text
  std::optional<Bytes> result;
  std::optional<int64_t> wake_at;

  bool operator==(const StepDoc&) const = default;
};

}  // namespace korvel
