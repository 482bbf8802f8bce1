/*
 * Settles each requested step as a replay or as new work at the next free position. begin() builds
 * the identity, refuses an overlapping or repeated step and has match() look for a recording;
 * begin_run() and begin_sleep() turn the answer into a decision. New steps, and recorded sleeps
 * still waiting, stay in pending_ until commit() receives the same slot; advance() then moves the
 * position past a newly stored step. Replays mark consumed_, which steers later unkeyed matches.
 */
#include "core/step/sequence.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/records/step_sequence_text.h"
#include "core/step/key.h"

namespace korvel::step {

namespace {

constexpr size_t kExcerptSide = 5;  // keys shown on each side of the position
// Slots carry the position as int32_t, so begin() compares the 64-bit counter with this before
// narrowing it; 2147483647 is still handed out, the next one is refused.
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
constexpr std::string_view kUnnamedSleep = "sleep";

}  // namespace

std::string excerpt(const std::vector<std::string>& keys, size_t position) {
  if (keys.empty()) return "(none)";
  // With 20 keys and position 7, end is 13 and start is 2: keys 2 to 12 are shown, with 2 earlier
  // and 7 more left out.
  const size_t end = std::min(keys.size(), position + kExcerptSide + 1);
  const size_t start = std::min(position > kExcerptSide ? position - kExcerptSide : 0, end);
  std::string out;
  if (start > 0) out += fmt::format("\u2026({} earlier), ", start);
  for (size_t i = start; i < end; ++i) {
    if (i > start) out += ", ";
    out += shorten_for_message(keys[i]);
  }
  if (keys.size() > position + kExcerptSide + 1) out += fmt::format(", \u2026({} more)", keys.size() - end);
  return out;
}

StepSequence::StepSequence(std::string job_id, std::vector<RecordedStep> recorded)
    : job_id_(std::move(job_id)), recorded_(std::move(recorded)), consumed_(recorded_.size(), false) {
  for (size_t i = 0; i < recorded_.size(); ++i) {
    keyed_index_.insert_or_assign(recorded_[i].step_key, i);
    if (recorded_[i].result) total_bytes_ += recorded_[i].result->size();
  }
  // Recorded positions are 0..n-1, so the first new step takes n: after three recorded steps it
  // gets 3.
  next_position_ = recorded_.size();
}

Result<StepSequence::Begun> StepSequence::begin(std::string_view name, const std::optional<std::string>& key,
                                                StepKind kind) {
  std::string identity;
  if (key) {
    KORVEL_ASSIGN_OR_RETURN(identity, keyed_step_id(name, *key));
  } else {
    auto it = occurrences_.find(name);
    const uint32_t n = it == occurrences_.end() ? 0 : it->second;
    KORVEL_TRY(validate_step_name(name));
    identity = occurrence_step_id(name, n);
  }
  // Refused before used_ and running_ change, so the same step can be begun again once the pending
  // one is committed.
  if (pending_) {
    return CoreError::config(fmt::format("step '{}' of job {} started while step '{}' is still uncommitted",
                                         shorten_for_message(identity), job_id_,
                                         shorten_for_message(pending_->identity)));
  }
  // The identity is reserved before matching, so a recorded keyed step cannot replay twice and
  // match() need not consult consumed_ for it.
  if (!used_.insert(identity).second) {
    return CoreError::config(
        fmt::format("step key '{}' was used twice in one attempt of job {}; give each keyed step a key of its own",
                    shorten_for_message(identity), job_id_));
  }
  // Must precede match(): sequence_changed() takes the last entry of running_ as the current step,
  // and its size() - 1 needs a non-empty list.
  running_.push_back(identity);

  KORVEL_ASSIGN_OR_RETURN(std::optional<size_t> recorded, match(identity, key.has_value(), kind));
  if (!recorded) {
    if (next_position_ > kMaxPosition) {
      return CoreError::config(fmt::format("job {} asked for more steps than a sequence can hold", job_id_));
    }
    pending_ = StepSlot{identity, static_cast<int32_t>(next_position_), kind};
  }
  // Counts only unkeyed steps, so "load" asked for twice gives load#0 and then load#1, even with a
  // keyed "load" step between them.
  if (!key) ++occurrences_[std::string(name)];
  return Begun{std::move(identity), recorded};
}

// A keyed step is looked up by identity wherever it was recorded; an unkeyed one must equal the
// first unconsumed recording. With a#0, b:k, c#0 recorded, b:k may replay first; a#0 then matches
// index 0, and c#0 skips consumed index 1 to match 2. An empty answer means a new step.
Result<std::optional<size_t>> StepSequence::match(const std::string& identity, bool keyed, StepKind kind) {
  if (keyed) {
    auto it = keyed_index_.find(identity);
    if (it == keyed_index_.end()) return std::optional<size_t>();
    if (recorded_[it->second].kind != kind) return sequence_changed(it->second, identity, kind);
    return std::optional<size_t>(it->second);
  }
  while (cursor_ < recorded_.size() && consumed_[cursor_]) ++cursor_;
  if (cursor_ == recorded_.size()) return std::optional<size_t>();
  const RecordedStep& at = recorded_[cursor_];
  if (at.step_key != identity || at.kind != kind) return sequence_changed(cursor_, identity, kind);
  return std::optional<size_t>(cursor_);
}

CoreError StepSequence::sequence_changed(size_t position, const std::string& identity, StepKind kind) const {
  const RecordedStep& at = recorded_[position];
  StepSequenceSides sides = step_sequence_sides(at.step_key, at.kind, identity, kind);
  return CoreError::step_sequence_changed(StepSequenceReport{
      job_id_, position, excerpt(recorded_identities(), position), excerpt(running_, running_.size() - 1),
      std::move(sides.was), std::move(sides.now)});
}

Result<RunDecision> StepSequence::begin_run(std::string_view name, const std::optional<std::string>& key) {
  KORVEL_ASSIGN_OR_RETURN(Begun begun, begin(name, key, StepKind::Run));
  if (!begun.recorded) return RunDecision(MustRun{*pending_});
  const size_t q = *begun.recorded;
  consumed_[q] = true;
  return RunDecision(Memoized{std::move(begun.identity), recorded_[q].result.value_or(Bytes{})});
}

Result<SleepDecision> StepSequence::begin_sleep(const std::optional<std::string>& name,
                                                const std::optional<std::string>& key, int64_t now_ms) {
  KORVEL_ASSIGN_OR_RETURN(Begun begun, begin(name ? std::string_view(*name) : kUnnamedSleep, key, StepKind::Sleep));
  if (!begun.recorded) return SleepDecision(NewSleep{*pending_});
  const RecordedStep& at = recorded_[*begun.recorded];
  if (!at.wake_at) {
    return CoreError::step_divergence(job_id_, at.seq, "a sleep step with a deadline",
                                      fmt::format("'{}' with none", shorten_for_message(begun.identity)));
  }
  consumed_[*begun.recorded] = true;
  // The slot reuses the recorded position rather than next_position_, because committing it again
  // must address the stored row. For a deadline of 1000, a clock of 999 is still sleeping.
  if (now_ms < *at.wake_at) {
    pending_ = StepSlot{begun.identity, at.seq, StepKind::Sleep};
    return SleepDecision(Sleeping{*pending_});
  }
  return SleepDecision(Elapsed{std::move(begun.identity), *at.wake_at});
}

Status StepSequence::commit(const StepSlot& step) {
  if (!pending_ || *pending_ != step) {
    return CoreError::config(fmt::format("step '{}' of job {} was committed out of turn",
                                         shorten_for_message(step.identity), job_id_));
  }
  pending_.reset();
  return {};
}

void StepSequence::advance(uint64_t result_bytes) {
  ++next_position_;
  total_bytes_ += result_bytes;
}

std::vector<std::string> StepSequence::recorded_identities() const {
  std::vector<std::string> out;
  out.reserve(recorded_.size());
  for (const RecordedStep& s : recorded_) out.push_back(s.step_key);
  return out;
}

std::vector<std::string> StepSequence::unconsumed() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < recorded_.size(); ++i) {
    if (!consumed_[i]) out.push_back(recorded_[i].step_key);
  }
  return out;
}

}  // namespace korvel::step
