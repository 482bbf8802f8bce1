// The step sequence of one attempt: decides for each durable step the task asks for whether an
// earlier attempt recorded it (replay) or it is new (commit it), and refuses every request that
// would let a memoized result answer a different question.
//
// Rules: a recorded keyed step may be replayed out of order; unkeyed steps replay the recorded
// steps in position order, and an unkeyed step that meets an unconsumed keyed step is a changed
// sequence. One step at a time may be pending (begun, not committed). Divergence is found when a
// step is asked for, before its work runs.
//
// Pure in-memory state; no I/O and no lock of its own (its session serialises the calls). After
// an error the sequence stays usable in its new state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/step.h"

namespace korvel::step {

// A step begun and not yet committed: its identity, its position in the job's sequence and its
// kind. The position is always the sequence's, never a caller's.
struct StepSlot {
  std::string identity;
  int32_t position = 0;
  StepKind kind = StepKind::Run;

  bool operator==(const StepSlot&) const = default;
};

// Decisions of `begin_run`: replay the stored result, or run the closure and commit its result.
struct Memoized {
  std::string identity;
  Bytes result;  // empty for a recorded run without a result
};
struct MustRun {
  StepSlot step;  // pending until committed
};
using RunDecision = std::variant<Memoized, MustRun>;

// Decisions of `begin_sleep`.
struct Elapsed {
  std::string identity;
  int64_t wake_at = 0;  // the recorded deadline; nothing is pending
};
struct Sleeping {
  StepSlot step;  // the recorded sleep, deadline still ahead; pending until committed again
};
struct NewSleep {
  StepSlot step;  // pending until committed
};
using SleepDecision = std::variant<Elapsed, Sleeping, NewSleep>;

// The excerpt of `keys` around index `position` quoted in the changed-sequence report: "(none)"
// for no keys; otherwise at most 5 keys before and 5 after the position in their short form,
// joined by ", ", preceded by "…(n earlier), " and followed by ", …(n more)" when keys are left
// out on that side.
std::string excerpt(const std::vector<std::string>& keys, size_t position);

class StepSequence {
 public:
  // `recorded` in position order (the session has checked the positions are 0..n-1).
  StepSequence(std::string job_id, std::vector<RecordedStep> recorded);

  // Errors: CoreError::Config (name or key rules, a step still pending, an identity used twice in
  // this attempt, a sequence past the largest position), CoreError::StepSequenceChanged.
  Result<RunDecision> begin_run(std::string_view name, const std::optional<std::string>& key);
  // An absent name is "sleep". Also CoreError::StepDivergence for a recorded sleep without a
  // deadline. A recorded deadline equal to `now_ms` is elapsed.
  Result<SleepDecision> begin_sleep(const std::optional<std::string>& name, const std::optional<std::string>& key,
                                    int64_t now_ms);
  // Clears the pending step when `step` is exactly it; CoreError::Config "... committed out of
  // turn" otherwise (the pending step is kept).
  Status commit(const StepSlot& step);

  // Moved by the session after a commit that stored a new step.
  void advance(uint64_t result_bytes);
  uint64_t next_position() const { return next_position_; }
  uint64_t total_bytes() const { return total_bytes_; }

  const std::string& job_id() const { return job_id_; }
  std::vector<std::string> recorded_identities() const;
  const std::vector<std::string>& running() const { return running_; }
  // Identities of the recorded steps this attempt has not replayed, in position order.
  std::vector<std::string> unconsumed() const;

 private:
  struct Begun {
    std::string identity;
    std::optional<size_t> recorded;  // index of the recorded step to replay; none for a new step
  };

  Result<Begun> begin(std::string_view name, const std::optional<std::string>& key, StepKind kind);
  Result<std::optional<size_t>> match(const std::string& identity, bool keyed, StepKind kind);
  CoreError sequence_changed(size_t position, const std::string& identity, StepKind kind) const;

  std::string job_id_;
  std::vector<RecordedStep> recorded_;
  std::vector<bool> consumed_;
  size_t cursor_ = 0;  // first recorded step not known to be consumed; only moves forward
  std::vector<std::string> running_;  // every identity begun, including ones whose begin failed
  std::optional<StepSlot> pending_;
  std::map<std::string, size_t, std::less<>> keyed_index_;  // identity -> recorded index (later wins)
  std::set<std::string, std::less<>> used_;
  std::map<std::string, uint32_t, std::less<>> occurrences_;  // unkeyed steps decided, per name
  uint64_t next_position_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace korvel::step
