/*
 * Encodes claim epochs as tokens and keeps the current token of each job. Entries are keyed by job
 * id alone, so a newer claim of the same job replaces the older entry.
 */
#include "core/scheduler/claim_tokens.h"

#include <string_view>

namespace korvel::scheduler {

std::string claim_token(int64_t epoch) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Unsigned, so that the right shifts bring in zeros for a negative epoch too.
  const auto bits = static_cast<uint64_t>(epoch);
  // 64 bits are ten full groups of six bits and four bits left, padded with two zero bits.
  std::string out(11, 'A');
  // The shifts run from 58 down to 4. Epoch 1 gives ten 'A's here and index 4 below, so
  // "AAAAAAAAAAE".
  for (int i = 0; i < 10; ++i) out[i] = kAlphabet[(bits >> (58 - 6 * i)) & 0x3F];
  out[10] = kAlphabet[(bits & 0xF) << 2];
  return out;
}

void ClaimTokenTable::insert(const std::string& job_id, std::string token, std::optional<int64_t> epoch) {
  std::lock_guard lk(mu_);
  tokens_.insert_or_assign(job_id, Entry{std::move(token), epoch});
}

void ClaimTokenTable::remove(const std::string& job_id) {
  std::lock_guard lk(mu_);
  tokens_.erase(job_id);
}

// Compares and erases under one lock, so no insert can slip in between.
void ClaimTokenTable::remove_if(const std::string& job_id, const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(job_id);
  if (it != tokens_.end() && it->second.token == token) tokens_.erase(it);
}

std::optional<std::string> ClaimTokenTable::find(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(job_id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second.token;
}

// Nothing means either an unknown job or an entry without an epoch.
std::optional<int64_t> ClaimTokenTable::find_epoch(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(job_id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second.epoch;
}

size_t ClaimTokenTable::size() const {
  std::lock_guard lk(mu_);
  return tokens_.size();
}

}  // namespace korvel::scheduler
