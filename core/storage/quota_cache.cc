/*
 * Looks up and stores quotas by namespace under one mutex; find returns a copy, so a caller's
 * entry stays valid after store replaces it.
 */
#include "core/storage/quota_cache.h"

namespace korvel::storage {

std::optional<CachedQuota> NamespaceQuotaCache::find(const std::optional<std::string>& ns) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(ns);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void NamespaceQuotaCache::store(const std::optional<std::string>& ns, CachedQuota entry) {
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(ns, std::move(entry));
}

}  // namespace korvel::storage
