// Namespace admission: whether the quota of each request's namespace lets an enqueue-type call
// store it, and the rate texts of quotas, task rate limits and retry budgets.
//
// A namespace quota is a setting of the backend ("quota:ns:<byte length>:<namespace>", or
// "quota:default" for requests without a namespace) holding a NamespaceQuota document. A namespace
// without one is unlimited; one that cannot be read or parsed fails the call, never admits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/records/quota.h"
#include "core/records/rate.h"

namespace korvel::storage {
struct Storage;
class NamespaceQuotaCache;
}  // namespace korvel::storage

namespace korvel::admission {

// Rate texts (records/rate.h), read here for quotas, task rate limits and retry budgets.
using records::parse_rate;
using records::Rate;

// The setting that holds the namespace's quota: "quota:ns:" + byte length + ':' + namespace, or
// "quota:default" without a namespace ("" is a namespace: "quota:ns:0:").
std::string quota_setting_key(const std::optional<std::string>& ns);
// The rate-limit bucket of the namespace's enqueue rate: "quota::" + byte length + ':' +
// namespace + "::enqueue", or "quota::-::enqueue" without a namespace.
std::string enqueue_bucket_key(const std::optional<std::string>& ns);

// Reads and parses the namespace's quota setting; absent when there is none. A storage error is
// returned unchanged; a setting that does not parse is CoreError::Config "quota for namespace {}
// is unreadable, refusing rather than running unlimited: {}" (the namespace or "default", then the
// parse error's full text).
Result<std::optional<NamespaceQuota>> load_namespace_quota(const storage::Storage& storage,
                                                           const std::optional<std::string>& ns);

// The namespace's quota through the cache: an entry loaded less than 2 seconds before `now`
// (whole elapsed seconds at most 1; an entry stamped after `now` counts as fresh) answers without
// storage; otherwise load_namespace_quota runs without the cache lock held and its answer, "no
// quota" included, replaces the entry. A failed load is returned unchanged and leaves the cache
// as it was. Null: the namespace has no quota.
Result<std::shared_ptr<const NamespaceQuota>> cached_namespace_quota(
    storage::NamespaceQuotaCache& cache, const storage::Storage& storage, const std::optional<std::string>& ns,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// One request's verdict: admitted, or shed with the reason text the dead letter will carry.
struct Decision {
  std::optional<std::string> shed_reason;  // absent: admitted

  bool admitted() const { return !shed_reason.has_value(); }
};

// One decision per request, in request order. Requests are grouped by namespace (no namespace
// first, then namespaces in bytewise order) and each group of n requests is checked as a whole:
// pending jobs of the namespace + n above max_pending, else a refused take of n tokens from the
// enqueue-rate bucket, puts the whole group in excess. A group in excess fails the call when the
// quota's on_excess is Reject (CoreError::QueueFull with the group's first queue, the pending
// count and max_pending; or CoreError::RateLimitExceeded "namespace '{}' enqueue_rate {}") and is
// shed when it is Drop. Storage and quota errors end the call. Tokens taken for groups checked
// before a failure stay taken.
Result<std::vector<Decision>> admit_enqueue(const storage::Storage& storage, storage::NamespaceQuotaCache& cache,
                                            const std::vector<NewJob>& requests);

}  // namespace korvel::admission
