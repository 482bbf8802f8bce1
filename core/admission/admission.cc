/*
 * Checks job requests against the quotas of their namespaces and returns one decision per request,
 * or an error that refuses the whole call. `admit_enqueue` groups the requests by namespace, and
 * `check_group` tests each group as a unit, first against the pending limit and then against the
 * enqueue rate. Quotas are stored as settings text and reach the check through the caller's cache,
 * which is reread once an entry is too old. Pending counts and rate buckets are not cached here;
 * they go to storage on each check.
 */
#include "core/admission/admission.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/storage/listings.h"
#include "core/storage/quota_cache.h"
#include "core/storage/storage.h"

namespace korvel::admission {
namespace {

// For messages only: an absent namespace and one named "default" read the same here, while the key
// functions below keep them apart. The view points into `ns`, which must outlive it.
std::string_view label(const std::optional<std::string>& ns) { return ns ? std::string_view(*ns) : "default"; }

// Pending counts are never negative, so only the upper limit can be reached.
int64_t saturating_add(int64_t pending, size_t n) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t k = n > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(n);
  // Compares by subtraction because the sum could overflow; `k` is between 0 and the maximum, so
  // the subtraction cannot. With `pending` 2 below the maximum and `k` 5, the result is the
  // maximum.
  return pending > kMax - k ? kMax : pending + k;
}

// The age is cut to whole seconds before the comparison, so an entry 1.9 s old still counts as
// fresh and one 2 s old does not. An entry stamped later than the caller's `now` is fresh too.
bool fresh(std::chrono::steady_clock::time_point loaded_at, std::chrono::steady_clock::time_point now) {
  if (loaded_at > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - loaded_at).count() <= 1;
}

// What one namespace group's check came to.
struct Excess {
  QuotaOnExcess on_excess;
  std::string reason;  // the shed text, for Drop
  CoreError refusal;   // the call's error, for Reject
};

// An empty result means the group passes. The pending limit comes first, so a group it stops takes
// nothing from the rate bucket. `first` only supplies the queue name for the error.
Result<std::optional<Excess>> check_group(const storage::Storage& storage, storage::NamespaceQuotaCache& cache,
                                          const std::optional<std::string>& ns, const NewJob& first, size_t n) {
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const NamespaceQuota> quota, cached_namespace_quota(cache, storage, ns));
  if (!quota) return std::optional<Excess>();
  if (quota->max_pending) {
    KORVEL_ASSIGN_OR_RETURN(int64_t pending, storage::count_pending_in_namespace(storage, ns, JobStatus::Pending));
    const int64_t max_pending = *quota->max_pending;
    // The whole group must fit: with a limit of 100 and 95 pending, 5 jobs pass and 6 are all
    // stopped.
    if (saturating_add(pending, n) > max_pending) {
      return std::optional<Excess>(Excess{
          quota->on_excess,
          fmt::format("{} namespace '{}' is at max_pending {} ({} pending), and its on_excess is drop", "quota:",
                      label(ns), max_pending, pending),
          CoreError::queue_full(first.queue, pending, max_pending)});
    }
  }
  // A stored rate always parses (parse_namespace_quota checks it); one that does not admits.
  if (quota->enqueue_rate) {
    if (const std::optional<Rate> rate = parse_rate(*quota->enqueue_rate)) {
      constexpr size_t kMaxTake = std::numeric_limits<uint32_t>::max();
      // The bucket takes a 32-bit amount, so a larger group is capped instead of wrapping round to
      // a small number.
      const auto take = static_cast<uint32_t>(n < kMaxTake ? n : kMaxTake);
      KORVEL_ASSIGN_OR_RETURN(bool taken, storage::acquire_rate_limit(storage, enqueue_bucket_key(ns), take,
                                                                      rate->count, rate->per_second));
      if (!taken) {
        const std::string& text = *quota->enqueue_rate;
        return std::optional<Excess>(Excess{
            quota->on_excess,
            fmt::format("{} namespace '{}' is over enqueue_rate {}, and its on_excess is drop", "quota:", label(ns),
                        text),
            CoreError::rate_limit_exceeded(fmt::format("namespace '{}' enqueue_rate {}", label(ns), text))});
      }
    }
  }
  return std::optional<Excess>();
}

}  // namespace

// The length prefix marks where the name starts and how long it is: "team" gives
// "quota:ns:4:team". A namespace named "default" gives "quota:ns:7:default", distinct from the key
// for no namespace.
std::string quota_setting_key(const std::optional<std::string>& ns) {
  if (!ns) return "quota:default";
  return fmt::format("quota:ns:{}:{}", ns->size(), *ns);
}

// "team" gives "quota::4:team::enqueue". A named namespace has a digit where the absent one has
// "-", so even one named "-" gets a bucket of its own.
std::string enqueue_bucket_key(const std::optional<std::string>& ns) {
  if (!ns) return "quota::-::enqueue";
  return fmt::format("quota::{}:{}::enqueue", ns->size(), *ns);
}

// Keeps two cases apart: no stored setting is an empty value, meaning no quota, while text that
// does not parse is an error, so a damaged quota is not mistaken for none.
Result<std::optional<NamespaceQuota>> load_namespace_quota(const storage::Storage& storage,
                                                           const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> text, storage::get_setting(storage, quota_setting_key(ns)));
  if (!text) return std::optional<NamespaceQuota>();
  Result<NamespaceQuota> quota = records::parse_namespace_quota(*text);
  if (!quota.ok()) {
    return CoreError::config(
        fmt::format("quota for namespace {} is unreadable, refusing rather than running unlimited: {}", label(ns),
                    quota.error().to_string()));
  }
  return std::optional<NamespaceQuota>(std::move(quota).value());
}

Result<std::shared_ptr<const NamespaceQuota>> cached_namespace_quota(storage::NamespaceQuotaCache& cache,
                                                                     const storage::Storage& storage,
                                                                     const std::optional<std::string>& ns,
                                                                     std::chrono::steady_clock::time_point now) {
  // A hit may hold a null quota: that a namespace has none is cached as well, which spares it a
  // settings read on each call.
  if (std::optional<storage::CachedQuota> hit = cache.find(ns); hit && fresh(hit->loaded_at, now)) return hit->quota;
  // A failed load returns here, before the store, so errors are not cached and the next call
  // without a fresh entry reads again.
  KORVEL_ASSIGN_OR_RETURN(std::optional<NamespaceQuota> loaded, load_namespace_quota(storage, ns));
  std::shared_ptr<const NamespaceQuota> quota;
  if (loaded) quota = std::make_shared<const NamespaceQuota>(std::move(*loaded));
  cache.store(ns, storage::CachedQuota{quota, now});
  return quota;
}

// Decisions stand in the order of the requests, and those of a group that passes keep their
// default value. No requests give an empty list.
Result<std::vector<Decision>> admit_enqueue(const storage::Storage& storage, storage::NamespaceQuotaCache& cache,
                                            const std::vector<NewJob>& requests) {
  std::vector<Decision> decisions(requests.size());
  // std::optional orders the absent namespace first; strings compare as unsigned bytes.
  std::map<std::optional<std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < requests.size(); ++i) groups[requests[i].ns].push_back(i);
  for (const auto& [ns, positions] : groups) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Excess> excess,
                            check_group(storage, cache, ns, requests[positions.front()], positions.size()));
    if (!excess) continue;
    // One rejecting group fails the call for every namespace in it, and the groups after it are
    // not checked.
    if (excess->on_excess == QuotaOnExcess::Reject) return std::move(excess->refusal);
    // If requests 0 and 2 share a namespace that sheds, both get the same reason and request 1 is
    // left to its own group's check.
    for (size_t i : positions) decisions[i].shed_reason = excess->reason;
  }
  return decisions;
}

}  // namespace korvel::admission
