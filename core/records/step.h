#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

#include "core/records/bytes.h"

namespace korvel {

// A durable step memoizes a result ("run") or records a deadline ("sleep").
enum class StepKind : uint8_t { Run, Sleep };
// "run" or "sleep".
std::string_view step_kind_text(StepKind k);
// The exact texts only.
std::optional<StepKind> step_kind_from_text(std::string_view s);

// The per-step content of a durable step as the Redis backend stores it.
struct StepDoc {
  std::string step_key;
  std::string kind;  // a StepKind text
  std::optional<Bytes> result;
  std::optional<int64_t> wake_at;

  // The document: "step_key", "kind", "result" as padded standard Base64 text (null when absent,
  // "" when empty), "wake_at" (null when absent). Equal steps give identical bytes, which the
  // Redis step scripts compare. Cannot fail.
  std::string write_json() const;
  // Reads one document (object form, or an array of exactly four values). "result" is required
  // but may be null; it must be canonical padded standard Base64 otherwise. "wake_at" may be
  // missing. Fails with CoreError::Json.
  static Result<StepDoc> read_json(std::string_view document);

  bool operator==(const StepDoc&) const = default;
};

// A stored step as a new attempt loads it.
struct RecordedStep {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;  // Sleep only for the stored kind "sleep" exactly
  std::optional<Bytes> result;
  std::optional<int64_t> wake_at;  // epoch ms
  int64_t created_at = 0;          // epoch ms

  bool operator==(const RecordedStep&) const = default;
};

}  // namespace korvel
