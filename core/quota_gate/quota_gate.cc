/*
 * Passes enqueue requests through admission before they reach storage and turns refused ones into
 * dead-letter records. The enqueue functions share one template: it gets a decision per request,
 * splits the list, stores the admitted part in a single call, then records the shed part and
 * merges both in request order. Each function supplies its storage operation as a closure; the
 * single kinds wrap their request in a list of one.
 */
#include "core/quota_gate/quota_gate.h"

#include <optional>
#include <utility>
#include <variant>

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/admission/admission.h"
#include "core/records/dead_letter_rules.h"
#include "core/records/new_job.h"

namespace korvel::quota_gate {
namespace {

// The explicit return type keeps this a reference to the backend's own cache, not a copy. Every
// backend type must offer a quota_cache that can be dereferenced.
storage::NamespaceQuotaCache& quota_cache_of(const storage::Storage& storage) {
  return std::visit(storage::Overloaded{
                        [](const auto& b) -> storage::NamespaceQuotaCache& { return *b.quota_cache; },
                    },
                    storage.backend);
}

// What a shed record becomes in the result list of each kind.
Job as_result(Job shed, const Job*) { return shed; }
storage::UniqueOutcome as_result(Job shed, const storage::UniqueOutcome*) {
  return storage::UniqueOutcome{std::move(shed), true};
}

// The gate over a request list. `store` is the facade operation of the kind, called at most once,
// with the admitted requests in their order.
template <class R, class Store>
Result<std::vector<R>> gate(const storage::Storage& storage, std::vector<NewJob> requests, Store&& store) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<admission::Decision> decisions,
                          admission::admit_enqueue(storage, quota_cache_of(storage), requests));
  bool any_shed = false;
  for (const admission::Decision& d : decisions) any_shed = any_shed || !d.admitted();
  // With nothing refused, the list goes to storage whole and its results come back as they are,
  // with no dead-letter write.
  if (!any_shed) return store(std::move(requests));

  std::vector<NewJob> admitted;
  std::vector<size_t> admitted_at;
  std::vector<Job> shed;
  std::vector<size_t> shed_at;
  // The index lists remember where each request came from. If B of A, B, C is refused, admitted_at
  // is {0, 2} and shed_at is {1}.
  for (size_t i = 0; i < requests.size(); ++i) {
    if (decisions[i].admitted()) {
      admitted.push_back(std::move(requests[i]));
      admitted_at.push_back(i);
    } else {
      // The reason is dereferenced unchecked, so a refused decision must carry one.
      shed.push_back(shed_job_record(std::move(requests[i]), std::move(*decisions[i].shed_reason)));
      shed_at.push_back(i);
    }
  }

  std::vector<std::optional<R>> slots(requests.size());
  if (!admitted.empty()) {
    // A storage error returns here, before any shed job is recorded, so a failed call leaves no
    // dead-letter entries for its refused requests.
    KORVEL_ASSIGN_OR_RETURN(std::vector<R> stored, store(std::move(admitted)));
    // A facade that returns fewer results than requests leaves the later admitted slots empty.
    for (size_t k = 0; k < stored.size() && k < admitted_at.size(); ++k) slots[admitted_at[k]] = std::move(stored[k]);
  }

  Status recorded = storage::shed_to_dlq(storage, shed, std::string(records::kShedQuotaMarker));
  if (!recorded.ok()) {
    // With nothing admitted, no job has been stored and the error can be returned. Otherwise the
    // admitted jobs are already committed, and an error would hide them from the caller, so the
    // failure is only logged.
    if (admitted_at.empty()) return std::move(recorded).error();
    KORVEL_LOG_ERROR(kLogTarget,
                     "recording {} quota-shed job(s) failed after the rest of the call committed; they are dropped "
                     "without a dead-letter entry: {}",
                     shed.size(), recorded.error().to_string());
  }
  for (size_t k = 0; k < shed.size(); ++k) {
    // The null pointer is never read; its type selects the as_result overload for this kind of
    // result.
    slots[shed_at[k]] = as_result(std::move(shed[k]), static_cast<const R*>(nullptr));
  }

  std::vector<R> out;
  out.reserve(slots.size());
  for (std::optional<R>& slot : slots) {
    // Slots left empty are skipped, so the result can be shorter than the request list.
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

// The single kinds: the last result of the list of one.
template <class R>
Result<R> last_of(Result<std::vector<R>> results) {
  if (!results.ok()) return std::move(results).error();
  // Reached when the storage operation succeeded but returned an empty list.
  if (results->empty()) return CoreError::other("enqueue returned no job");
  return std::move(results->back());
}

// Uses push_back because a braced initializer list would copy the request instead of moving it.
std::vector<NewJob> list_of(NewJob request) {
  std::vector<NewJob> list;
  list.push_back(std::move(request));
  return list;
}

}  // namespace

// Builds an ordinary job first, then marks it dead with the refusal as its error and the current
// time as its completion.
Job shed_job_record(NewJob request, std::string reason) {
  Job job = records::new_job(std::move(request));
  job.status = JobStatus::Dead;
  job.error = std::move(reason);
  job.completed_at = clock::now_ms();
  // Both keys are cleared so that the dead record does not appear as the holder of either.
  job.unique_key.reset();
  job.debounce_key.reset();
  return job;
}

Result<Job> enqueue_gated(const storage::Storage& storage, NewJob request) {
  // Capturing by reference is sound because the gate calls the closure before it returns.
  return last_of(gate<Job>(storage, list_of(std::move(request)), [&](std::vector<NewJob> admitted) {
    return storage::enqueue(storage, std::move(admitted));
  }));
}

Result<storage::UniqueOutcome> enqueue_unique_gated(const storage::Storage& storage, NewJob request) {
  return last_of(gate<storage::UniqueOutcome>(storage, list_of(std::move(request)), [&](std::vector<NewJob> admitted) {
    return storage::enqueue_unique(storage, std::move(admitted));
  }));
}

Result<Job> enqueue_debounced_gated(const storage::Storage& storage, NewJob request,
                                    const records::DebounceWindow& window) {
  // The gate knows only request lists, so the debounce window reaches storage through the capture.
  return last_of(gate<Job>(storage, list_of(std::move(request)), [&](std::vector<NewJob> admitted) {
    return storage::enqueue_debounced(storage, window, std::move(admitted));
  }));
}

Result<std::vector<Job>> enqueue_batch_gated(const storage::Storage& storage, std::vector<NewJob> requests) {
  return gate<Job>(storage, std::move(requests),
                   [&](std::vector<NewJob> admitted) { return storage::enqueue_batch(storage, std::move(admitted)); });
}

Result<std::vector<storage::UniqueOutcome>> enqueue_unique_batch_gated(const storage::Storage& storage,
                                                                       std::vector<NewJob> requests) {
  return gate<storage::UniqueOutcome>(storage, std::move(requests), [&](std::vector<NewJob> admitted) {
    return storage::enqueue_unique_batch(storage, std::move(admitted));
  });
}

}  // namespace korvel::quota_gate
