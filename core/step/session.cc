/*
 * Joins the in-memory sequence, which decides what a step request means, to the store, which makes
 * it durable. open() vets the loaded rows before any replay. A new step passes from a begin
 * decision through the limit checks to the store, and only then to sequence_.commit() and
 * advance(), so a failed write leaves the sequence's counters where they were. finish() compares
 * what was recorded with what this attempt replayed.
 */
#include "core/step/session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.h"
#include "core/records/dead_letter_rules.h"

namespace korvel::step {

namespace {

constexpr const char* kSessionTarget = "korvel_core::step::session";

}  // namespace

Session::Session(std::string job_id, std::string run_key, std::optional<std::string> ns, StepSequence sequence,
                 std::unique_ptr<StepStore> store, StepLimits limits)
    : job_id_(std::move(job_id)),
      run_key_(std::move(run_key)),
      ns_(std::move(ns)),
      sequence_(std::move(sequence)),
      store_(std::move(store)),
      limits_(limits.clamped()) {}

Result<Session> Session::open(std::unique_ptr<StepStore> store, const Job& job, StepLimits limits) {
  if (!store->supports_steps(job)) {
    return CoreError::config(
        fmt::format("job {} uses durable steps, which this storage backend does not implement", job.id));
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<RecordedStep> recorded, store->load_steps(job.id, job.ns));
  for (size_t i = 0; i < recorded.size(); ++i) {
    const RecordedStep& r = recorded[i];
    // The sequence uses positions as indexes, so holes and duplicates are both refused: seqs 0, 1,
    // 1 fail at index 2. Testing for a negative seq first keeps the cast from turning it into a
    // huge index.
    if (r.seq < 0 || static_cast<size_t>(r.seq) != i) {
      return CoreError::config(
          fmt::format("job {} has a hole in its step sequence: position {} holds seq {}", job.id, i, r.seq));
    }
    // A row no commit writes (a run with a deadline or without a result, a sleep with a result)
    // must not be replayed: a run without a result would replay as an empty one.
    const char* fault = nullptr;
    if (r.kind == StepKind::Run && r.wake_at) {
      fault = "with a deadline";
    } else if (r.kind == StepKind::Run && !r.result) {
      fault = "without a result";
    } else if (r.kind == StepKind::Sleep && r.result) {
      // A sleep without a deadline is not caught here; begin_sleep() reports it as a divergence
      // when the task reaches that step.
      fault = "with a result";
    }
    if (fault != nullptr) {
      return CoreError::config(fmt::format("job {} has a stored step at position {} that does not decode: a {} step {}",
                                           job.id, i, step_kind_text(r.kind), fault));
    }
  }
  StepSequence sequence(job.id, std::move(recorded));
  return Session(job.id, records::origin_job_id(job), job.ns, std::move(sequence), std::move(store), limits);
}

Result<RunDecision> Session::begin_run(std::string_view name, const std::optional<std::string>& key) {
  return sequence_.begin_run(name, key);
}

Status Session::check_step_count(const std::string& identity) const {
  // Counts the step about to be stored: with a limit of 1000, next position 999 passes as the
  // 1000th step and 1000 is refused.
  const uint64_t steps = sequence_.next_position() + 1;
  if (steps > limits_.step_count) return CoreError::step_limit_exceeded(identity, "step count", steps, limits_.step_count);
  return {};
}

// Any error before sequence_.commit() leaves the step pending, so no other step can begin until
// this one is committed.
Status Session::commit_run(const StepSlot& step, const Bytes& encoded) {
  const uint64_t n = encoded.size();
  if (n > limits_.step_bytes) return CoreError::step_limit_exceeded(step.identity, "step bytes", n, limits_.step_bytes);
  KORVEL_TRY(check_step_count(step.identity));
  const uint64_t total = sequence_.total_bytes() + n;
  if (total > limits_.total_bytes) {
    return CoreError::step_limit_exceeded(step.identity, "total bytes", total, limits_.total_bytes);
  }
  PendingStep pending{job_id_, step.identity, step.position, StepKind::Run, encoded};
  KORVEL_ASSIGN_OR_RETURN(bool already, store_->commit_run(pending, limits_, ns_));
  (void)already;  // the stored row is the same step either way
  KORVEL_TRY(sequence_.commit(step));
  // Runs even when the store already had the row: the sequence treated this step as new, so
  // neither its position nor its bytes are counted yet.
  sequence_.advance(n);
  return {};
}

Result<SleepOutcome> Session::sleep(const std::optional<std::string>& name, const std::optional<std::string>& key,
                                    int64_t deadline, int64_t now_ms) {
  KORVEL_ASSIGN_OR_RETURN(SleepDecision decision, sequence_.begin_sleep(name, key, now_ms));
  if (auto* elapsed = std::get_if<Elapsed>(&decision)) {
    return SleepOutcome{true, std::move(elapsed->identity), elapsed->wake_at};
  }
  const bool is_new = std::holds_alternative<NewSleep>(decision);
  const StepSlot step = is_new ? std::get<NewSleep>(decision).step : std::get<Sleeping>(decision).step;
  // A recorded sleep being committed again skips the limits, since its row was counted when the
  // session opened.
  if (is_new) {
    KORVEL_TRY(check_step_count(step.identity));
    // A sleep adds no bytes, so the running total is compared as it stands.
    if (sequence_.total_bytes() > limits_.total_bytes) {
      return CoreError::step_limit_exceeded(step.identity, "total bytes", sequence_.total_bytes(),
                                            limits_.total_bytes);
    }
  }
  PendingStep pending{job_id_, step.identity, step.position, StepKind::Sleep, std::nullopt};
  KORVEL_ASSIGN_OR_RETURN(SleepCommit committed, store_->commit_sleep(pending, deadline, limits_, ns_));
  KORVEL_TRY(sequence_.commit(step));
  // A sleep recorded earlier already lies below next_position_; advancing for it would leave a
  // hole. With three recorded steps, the next new one must still get 3.
  if (!committed.already) sequence_.advance(0);
  // Returns the deadline in force, not the one requested: a sleep stored until 5000 and asked for
  // again with 9000 answers 5000.
  return SleepOutcome{false, step.identity, committed.wake_at};
}

// Catches steps dropped from the end of a task, which no later unkeyed request would expose: with
// a#0 and b#0 recorded and only a#0 replayed, b#0 is named.
void Session::finish() const {
  std::vector<std::string> unreached = sequence_.unconsumed();
  if (unreached.empty()) return;
  KORVEL_LOG_WARN(kSessionTarget,
                  "[korvel] job {} has {} recorded step(s) its code no longer runs: [{}]. Recorded: [{}]; this attempt ran: [{}].",
                  job_id_, unreached.size(), fmt::join(unreached, ", "), fmt::join(sequence_.recorded_identities(), ", "),
                  fmt::join(sequence_.running(), ", "));
}

void LockedSession::finish() {
  std::lock_guard lock(mu_);
  if (!poisoned_) session_.finish();
}

}  // namespace korvel::step
