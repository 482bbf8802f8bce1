// The orders of listings gathered in memory, shared by the three backends so that each returns a
// listing in the same order. Every sort is stable: records with equal keys keep the order in
// which they were gathered. Texts compare bytewise (unsigned bytes, a text before every longer
// text it begins), with no locale or case folding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/records/metric.h"
#include "core/records/replay_history.h"
#include "core/records/task_log.h"

namespace korvel::records {

// Bytewise text order.
inline bool text_less(std::string_view a, std::string_view b) { return a < b; }

// Offset pages: `created_at` descending, no tie-break.
void sort_jobs_created_desc_step(std::vector<Job>& jobs);
// Keyset pages: `created_at` descending, then `id` descending (the reverse of text order, so a
// longer id comes before its prefix). Matches the keyset cursor (created_at, id).
void sort_jobs_created_desc_id_desc_step(std::vector<Job>& jobs);

// Run metrics: `recorded_at` descending.
void sort_metrics_recorded_desc(std::vector<MetricEntry>& metrics);
// Replay history of a job: `replayed_at` descending.
void sort_replays_replayed_desc(std::vector<ReplayHistoryEntry>& replays);
// Task log lines of a job: `logged_at` ascending.
void sort_logs_logged_asc(std::vector<LogEntry>& lines);
// Error history of a job: `attempt` ascending.
void sort_job_errors_attempt_asc(std::vector<JobError>& errors);

// Texts ascending, equal neighbours collapsed to one.
std::vector<std::string> sorted_unique_texts(std::vector<std::string> texts);

// Migrations by name ascending; `T` has a text member `name`.
template <class T>
void sort_by_name(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return text_less(a.name, b.name); });
}

// Recorded durable steps by position ascending; `T` has an integer member `seq`.
template <class T>
void sort_step_steps_asc(std::vector<T>& steps) {
  std::stable_sort(steps.begin(), steps.end(), [](const T& a, const T& b) { return a.seq < b.seq; });
}

// A topic's subscriptions: `created_at` ascending, then `subscription_name` ascending.
template <class T>
void sort_subscriptions(std::vector<T>& subs) {
  std::stable_sort(subs.begin(), subs.end(), [](const T& a, const T& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return text_less(a.subscription_name, b.subscription_name);
  });
}

// A (namespace, queue) pair of a batch; an absent namespace is the default one.
using NamespaceQueue = std::pair<std::optional<std::string>, std::string>;
// The default namespace before every named one, namespaces in text order, then queues in text
// order.
inline bool namespace_queue_less(const NamespaceQueue& a, const NamespaceQueue& b) {
  if (a.first != b.first) return !a.first || (b.first && text_less(*a.first, *b.first));
  return text_less(a.second, b.second);
}

}  // namespace korvel::records
