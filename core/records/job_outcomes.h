// What ending jobs exchanges with storage: completions, cancellations and dead-letter moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/bytes.h"
#include "core/records/job.h"

namespace korvel {

// One entry of a batch completion.
struct CompletedJob {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;  // the task's encoded return value
  int64_t wall_time_ns = 0;
  // The attempt the result is for: when given, the job completes only while it runs that attempt.
  std::optional<int32_t> attempt = std::nullopt;
};

struct CancelOutcome {
  bool cancelled = false;
  std::vector<Job> dependents;  // ended by the cascade, as archived
};

struct DeadLetterMove {
  bool moved = false;           // false: the job had already left the live tables; nothing written
  std::vector<Job> dependents;  // pending dependents ended with "dependency failed: <id>"
};

}  // namespace korvel
