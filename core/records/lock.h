// A stored named lock.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// The stored row of a lock, in column order.
struct LockInfo {
  std::string lock_name;
  std::string owner_id;
  int64_t acquired_at = 0;  // epoch ms
  int64_t expires_at = 0;   // epoch ms; held while now < expires_at

  bool operator==(const LockInfo&) const = default;
};

}  // namespace korvel
