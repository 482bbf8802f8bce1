/*
 * Tracks whether storage is answering, from finished calls and those still in flight. Each Call
 * registers its start time and, on ending, is noted if it failed unanswered or ran too long;
 * answered_through() then asks whether the latest such moment is far enough back.
 */
#include "core/storage/answers.h"

namespace korvel::storage {

AnswerWatch::Call::Call(AnswerWatch& watch, int64_t began_ms) : watch_(&watch), began_ms_(began_ms) {
  std::lock_guard lock(watch.mu_);
  slot_ = watch.in_flight_.insert(began_ms);
}

AnswerWatch::Call::~Call() {
  // A call not ended explicitly is judged by its duration alone.
  if (watch_ != nullptr) end(clock::now_ms(), nullptr);
}

void AnswerWatch::Call::end(int64_t ended_ms, const CoreError* error) {
  if (watch_ == nullptr) return;
  // Noted before the call leaves the flight: a reader never sees neither.
  watch_->note(began_ms_, ended_ms, error);
  std::lock_guard lock(watch_->mu_);
  watch_->in_flight_.erase(slot_);
  watch_ = nullptr;
}

void AnswerWatch::note(int64_t began_ms, int64_t ended_ms, const CoreError* error) {
  if ((error != nullptr && unanswered(*error)) || ended_ms - began_ms > kLateAnswerMs) note_unanswered(ended_ms);
}

void AnswerWatch::note_unanswered(int64_t at_ms) {
  int64_t seen = unanswered_at_.load();
  // Keeps the latest time under concurrent writers: a failed exchange reloads seen, and an older
  // at_ms ends the loop.
  while (seen < at_ms && !unanswered_at_.compare_exchange_weak(seen, at_ms)) {
  }
}

bool AnswerWatch::unanswered(const CoreError& error) {
  return error.is_unreachable() || error.is_db_error(DbErrorKind::Busy);
}

bool AnswerWatch::answered_through(int64_t now_ms, int64_t threshold_ms) const {
  const int64_t at = unanswered_at(now_ms);
  // The minimum value means nothing was noted; testing it first also avoids overflow in the
  // subtraction.
  return at == std::numeric_limits<int64_t>::min() || now_ms - at >= threshold_ms;
}

int64_t AnswerWatch::unanswered_at(int64_t now_ms) const {
  {
    std::lock_guard lock(mu_);
    if (!in_flight_.empty() && now_ms - *in_flight_.begin() > kLateAnswerMs) return now_ms;
  }
  return unanswered_at_.load();
}

}  // namespace korvel::storage
