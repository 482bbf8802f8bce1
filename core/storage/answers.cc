#include "core/storage/answers.h"

namespace korvel::storage {

void AnswerWatch::note(int64_t began_ms, int64_t ended_ms, const CoreError* error) {
  if ((error != nullptr && unanswered(*error)) || ended_ms - began_ms > kLateAnswerMs) note_unanswered(ended_ms);
}

void AnswerWatch::note_unanswered(int64_t at_ms) {
  int64_t seen = unanswered_at_.load();
  while (seen < at_ms && !unanswered_at_.compare_exchange_weak(seen, at_ms)) {
  }
}

bool AnswerWatch::unanswered(const CoreError& error) {
  return error.is_unreachable() || error.is_db_error(DbErrorKind::Busy);
}

bool AnswerWatch::answered_through(int64_t now_ms, int64_t threshold_ms) const {
  const int64_t at = unanswered_at_.load();
  return at == std::numeric_limits<int64_t>::min() || now_ms - at >= threshold_ms;
}

}  // namespace korvel::storage
