// The claim-token table: job id to the claim token of the execution claim the job was handed over
// under. Shared (through shared_ptr) by the scheduler and the execution pool, which sends the token
// with the job and may outlive the scheduler state.
//
// A claim token is the claim epoch's eight bytes, most significant first, in URL-safe Base64
// without padding: always 11 characters.
//
// Thread-safety: every member takes the table's mutex for the one operation alone.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvel::scheduler {

std::string claim_token(int64_t epoch);

class ClaimTokenTable {
 public:
  // Enters or replaces the job's token and the epoch it encodes (when known).
  void insert(const std::string& job_id, std::string token, std::optional<int64_t> epoch = std::nullopt);
  void remove(const std::string& job_id);
  // Removes the job's token only when it equals `token` (a newer claim's token stays).
  void remove_if(const std::string& job_id, const std::string& token);
  std::optional<std::string> find(const std::string& job_id) const;
  // The epoch of the claim the job was last handed over under, when known.
  std::optional<int64_t> find_epoch(const std::string& job_id) const;
  size_t size() const;

 private:
  struct Entry {
    std::string token;
    std::optional<int64_t> epoch;
  };
  mutable std::mutex mu_;  // guards tokens_
  std::unordered_map<std::string, Entry> tokens_;
};

}  // namespace korvel::scheduler
