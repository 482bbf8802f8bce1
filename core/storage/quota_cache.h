// The namespace-quota cache of a storage handle: the quota gate's admission keeps the quota it
// last read for each namespace here, with the time it read it, and decides itself when an entry
// is too old to use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/records/quota.h"

namespace korvel::storage {

struct CachedQuota {
  std::shared_ptr<const NamespaceQuota> quota;  // null: the namespace has no quota
  std::chrono::steady_clock::time_point loaded_at;
};

// Keyed by namespace; the absent namespace (the default one) is a key of its own. Thread-safe:
// every call takes the mutex for the look-up or the store alone.
class NamespaceQuotaCache {
 public:
  std::optional<CachedQuota> find(const std::optional<std::string>& ns) const;
  // Replaces any entry of the namespace.
  void store(const std::optional<std::string>& ns, CachedQuota entry);

 private:
  mutable std::mutex mu_;  // guards entries_
  std::unordered_map<std::optional<std::string>, CachedQuota> entries_;
};

}  // namespace korvel::storage
