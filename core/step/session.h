// A step session: the durable steps of one attempt of one job.
//
// Opened over a StepStore, it loads what earlier attempts recorded and serves the task's requests:
// begin a memoized run (replay or run-and-commit), commit its result, sleep durably. Limits are
// checked before the store is touched; the store is the arbiter of what is stored (it fences
// every write by the attempt's claim) and the sequence the arbiter of what this attempt asked.
//
// A Session is used by one thread at a time (LockedSession serialises callers); every operation
// that touches the store blocks on it. Errors are CoreError values: the sequence's, the store's,
// or CoreError::StepLimitExceeded. Every error leaves the session usable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/step/sequence.h"
#include "core/step/store.h"

namespace korvel::step {

struct SleepOutcome {
  bool elapsed = false;  // the deadline had passed; the attempt carries on
  std::string step_key;
  int64_t wake_at = 0;  // epoch ms; when not elapsed the job is pending until then
};

class Session {
 public:
  // CoreError::Config when the store keeps no steps for the job or the loaded positions are not
  // 0..n-1; load errors unchanged.
  static Result<Session> open(std::unique_ptr<StepStore> store, const Job& job, StepLimits limits);

  Result<RunDecision> begin_run(std::string_view name, const std::optional<std::string>& key);
  // Commits the result of the step a MustRun decision handed out: limits (step bytes, step count,
  // total bytes, a value equal to its limit passing), then the store, then the sequence.
  Status commit_run(const StepSlot& step, const Bytes& encoded);
  // A sleep until `deadline`, decided at `now_ms`. A replayed sleep whose deadline has passed is
  // elapsed without touching the store; otherwise the store commits it (keeping a deadline stored
  // earlier) and the job is parked.
  Result<SleepOutcome> sleep(const std::optional<std::string>& name, const std::optional<std::string>& key,
                             int64_t deadline, int64_t now_ms);
  // Logs one warning naming the recorded steps this attempt did not reach, if any. Writes nothing.
  void finish() const;

  const std::string& job_id() const { return job_id_; }
  // The id the durable run began under: the origin job of a dead-letter retry, else the job's own.
  const std::string& run_key() const { return run_key_; }
  const StepSequence& sequence() const { return sequence_; }

 private:
  Session(std::string job_id, std::string run_key, std::optional<std::string> ns, StepSequence sequence,
          std::unique_ptr<StepStore> store, StepLimits limits);

  Status check_step_count(const std::string& identity) const;

  std::string job_id_;
  std::string run_key_;
  std::optional<std::string> ns_;
  StepSequence sequence_;
  std::unique_ptr<StepStore> store_;
  StepLimits limits_;  // already capped
};

// A session behind a mutex, for sharing with callers on several threads. A caller that leaves an
// operation by an exception while holding the mutex poisons it: every later `with` answers
// CoreError::Other "step session is poisoned" and `finish` does nothing.
class LockedSession {
 public:
  explicit LockedSession(Session session) : session_(std::move(session)) {}

  // Runs `op(Session&) -> Result<T>` under the mutex.
  template <class Op>
  auto with(Op&& op) -> std::invoke_result_t<Op, Session&> {
    std::lock_guard lock(mu_);
    if (poisoned_) return CoreError::other("step session is poisoned");
    PoisonOnUnwind poison(poisoned_);
    return std::forward<Op>(op)(session_);
  }

  void finish();

 private:
  // Sets the flag when the scope is left by an exception thrown inside it.
  class PoisonOnUnwind {
   public:
    explicit PoisonOnUnwind(bool& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions_) flag_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

   private:
    bool& flag_;
    int exceptions_;
  };

  std::mutex mu_;  // guards poisoned_ and session_
  bool poisoned_ = false;
  Session session_;
};

}  // namespace korvel::step
