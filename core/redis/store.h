// A Redis database as the engine's stores use it: the prefix of every key, the shared connection
// pool, the once-only flag of refused wake publishes and what is known of the archive's index.
// Copies share the pool and the flags; a copy may be used from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/redis/pool.h"

namespace korvel::redis {

struct Store {
  // "korvel:": the first part of every key.
  std::string prefix;
  std::shared_ptr<Pool> pool;
  // Set the first time an enqueue's wake PUBLISH is refused (later refusals log at debug).
  std::shared_ptr<std::atomic<bool>> wake_refusal_logged;
  // Set once the archive's per-status index was seen complete, which it then stays.
  std::shared_ptr<std::atomic<bool>> archive_indexed = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvel::redis
