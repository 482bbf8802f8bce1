// The per-status job counts of a queue.
#pragma once

#include <cstdint>

#include "core/records/job.h"

namespace korvel {

// One count per `JobStatus`, in code order 0 to 5.
struct QueueStats {
  int64_t pending = 0;
  int64_t running = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t dead = 0;
  int64_t cancelled = 0;

  // The count of `status`.
  int64_t& of(JobStatus status);

  bool operator==(const QueueStats&) const = default;
};

}  // namespace korvel
