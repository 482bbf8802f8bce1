#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"
#include "core/records/bytes.h"

namespace korvel {

// One replay of a job: the new job made from an existing one.
struct ReplayHistoryEntry {
  std::string id;
  std::string original_job_id;
  std::string replay_job_id;
  int64_t replayed_at = 0;
  std::optional<Bytes> original_result;
  std::optional<Bytes> replay_result;
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;

  // The Redis document: the eight keys in field order, null for absent values, results as arrays
  // of byte values. Cannot fail.
  std::string write_json() const;
  // Reads one document (object or array form; the array needs all eight positions). Required:
  // id, original_job_id, replay_job_id, replayed_at. Fails with CoreError::Json.
  static Result<ReplayHistoryEntry> read_json(std::string_view document);

  bool operator==(const ReplayHistoryEntry&) const = default;
};

}  // namespace korvel
