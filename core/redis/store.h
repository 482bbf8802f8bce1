// A Redis database as the engine's stores use it: the prefix of every key, the shared connection
// pool, and the once-only flag of refused wake publishes. Copies share the pool and the flag; a
// copy may be used from any thread.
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
};

}  // namespace korvel::redis
