// Helpers every benchmark program shares: the job request they enqueue, failing out, and timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/clock/clock.h"
#include "core/error/core_error.h"
#include "core/records/new_job.h"

namespace korvel::bench {

// A job of task "bench.task" on queue "default", due now, with a 64-byte payload of `fill`.
inline NewJob request(int fill) {
  NewJob r;
  r.queue = "default";
  r.task_name = "bench.task";
  r.payload = Bytes(64, static_cast<uint8_t>(fill));
  r.scheduled_at = clock::now_ms();
  r.timeout_ms = 300000;
  r.max_retries = 3;
  return r;
}

// Prints what failed and ends the program.
[[noreturn]] inline void fail(const std::string& what, const CoreError& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.to_string().c_str());
  std::exit(1);
}

// Seconds taken by `body`.
inline double timed(const std::function<void()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace korvel::bench
