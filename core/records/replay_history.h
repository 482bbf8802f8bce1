#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

  bool operator==(const ReplayHistoryEntry&) const = default;
};

}  // namespace korvel
