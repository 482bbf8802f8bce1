// When storage last failed to answer this process, as its callers saw it: the time a worker's
// silence is judged against.
//
// A worker's heartbeat goes stale for two reasons: the worker died, or storage itself did not take
// its beats (a server restarting, frozen, halted, a database locked). Only the first makes it
// dead. The calls that would see the second (the heartbeat, the poller, the sweeps) note each
// call's outcome here, and a sweep declares a worker dead only once storage has answered this
// process for a whole silence threshold since it last did not: by then every live worker has had
// that threshold of answering storage to beat again.
//
// A call counts as unanswered when it failed for want of an answer (storage unreachable, a database
// still busy after its busy wait) or when its answer took longer than `kLateAnswerMs`: storage
// answered nothing else meanwhile either, whatever the call's own time-out.
//
// One watch is shared (shared_ptr) by every clone of a storage handle: the heartbeat thread, the
// scheduler and the sweeps of one worker see the same storage. Thread-safe: lock-free atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/error/core_error.h"

namespace korvel::storage {

// An answer later than this (ms) shows storage held up: the heartbeat's own interval.
inline constexpr int64_t kLateAnswerMs = 5000;

class AnswerWatch {
 public:
  // A call began at `began_ms` and ended at `ended_ms` (wall ms) with `error` (none: answered).
  void note(int64_t began_ms, int64_t ended_ms, const CoreError* error);
  // Storage did not answer at `at_ms`.
  void note_unanswered(int64_t at_ms);
  // Whether `error` says storage did not answer (as opposed to answering with an error).
  static bool unanswered(const CoreError& error);
  // Whether storage has answered every call noted in the `threshold_ms` up to `now_ms`.
  bool answered_through(int64_t now_ms, int64_t threshold_ms) const;
  // The last time storage was seen not answering (INT64_MIN: never).
  int64_t unanswered_at() const { return unanswered_at_.load(); }

 private:
  std::atomic<int64_t> unanswered_at_{std::numeric_limits<int64_t>::min()};
};

}  // namespace korvel::storage
