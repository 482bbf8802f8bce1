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
// answered nothing else meanwhile either, whatever the call's own time-out. A watched call counts
// from the moment it has waited that long, not only once it ends: when a frozen server resumes it
// answers every waiting client at once, and a sweep of this process must not judge the other
// workers in the instant before this process's own late answer is noted.
//
// One watch is shared (shared_ptr) by every clone of a storage handle: the heartbeat thread, the
// scheduler and the sweeps of one worker see the same storage. Thread-safe: the time of the last
// unanswered call is an atomic; the calls in flight sit under a mutex (a few watched calls a
// second, none on a claim's or a job's path).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include "core/clock/clock.h"
#include "core/error/core_error.h"

namespace korvel::storage {

// An answer later than this (ms) shows storage held up: the heartbeat's own interval.
inline constexpr int64_t kLateAnswerMs = 5000;

class AnswerWatch {
 public:
  // A watched call in flight, from its start until `end` (or its destruction, which ends it as
  // answered at that moment).
  class Call {
   public:
    Call(AnswerWatch& watch, int64_t began_ms);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();
    // The call ended at `ended_ms` with `error` (none: answered): noted as `note` does.
    void end(int64_t ended_ms, const CoreError* error);

   private:
    AnswerWatch* watch_;
    int64_t began_ms_;
    std::multiset<int64_t>::iterator slot_;
  };

  // A call began at `began_ms` and ended at `ended_ms` (wall ms) with `error` (none: answered).
  void note(int64_t began_ms, int64_t ended_ms, const CoreError* error);
  // Storage did not answer at `at_ms`.
  void note_unanswered(int64_t at_ms);
  // Whether `error` says storage did not answer (as opposed to answering with an error).
  static bool unanswered(const CoreError& error);
  // Whether storage has answered every call noted in the `threshold_ms` up to `now_ms`, and no
  // watched call has waited longer than `kLateAnswerMs` for an answer still to come.
  bool answered_through(int64_t now_ms, int64_t threshold_ms) const;
  // The last time storage was seen not answering as of `now_ms`: `now_ms` while a watched call
  // waits longer than `kLateAnswerMs` (INT64_MIN: never).
  int64_t unanswered_at(int64_t now_ms) const;

 private:
  std::atomic<int64_t> unanswered_at_{std::numeric_limits<int64_t>::min()};
  mutable std::mutex mu_;
  std::multiset<int64_t> in_flight_;  // the start times of the watched calls in flight
};

// Runs `call` (a storage call answering a `Result`) watched by `watch`: counted as unanswered
// while it waits longer than `kLateAnswerMs`, and its outcome noted when it ends.
template <class Fn>
auto watched(AnswerWatch& watch, Fn&& call) -> decltype(call()) {
  AnswerWatch::Call in_flight(watch, clock::now_ms());
  auto result = call();
  in_flight.end(clock::now_ms(), result.ok() ? nullptr : &result.error());
  return result;
}

}  // namespace korvel::storage
