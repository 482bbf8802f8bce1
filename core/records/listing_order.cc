/*
 * Puts listings gathered in memory into their fixed orders, in place except for
 * sorted_unique_texts, which returns its result. Each comparison is strict because
 * std::stable_sort requires that equal records compare as not less; `>=` in a descending order
 * would break that.
 */
#include "core/records/listing_order.h"

namespace korvel::records {

void sort_jobs_created_desc_step(std::vector<Job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
}

void sort_jobs_created_desc_id_desc_step(std::vector<Job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    // The swapped arguments give descending ids: at equal times "b" comes before "ab", and "ab"
    // before "a".
    return text_less(b.id, a.id);
  });
}

void sort_metrics_recorded_desc(std::vector<MetricEntry>& metrics) {
  std::stable_sort(metrics.begin(), metrics.end(),
                   [](const MetricEntry& a, const MetricEntry& b) { return a.recorded_at > b.recorded_at; });
}

void sort_replays_replayed_desc(std::vector<ReplayHistoryEntry>& replays) {
  std::stable_sort(replays.begin(), replays.end(), [](const ReplayHistoryEntry& a, const ReplayHistoryEntry& b) {
    return a.replayed_at > b.replayed_at;
  });
}

void sort_logs_logged_asc(std::vector<LogEntry>& lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.logged_at < b.logged_at; });
}

void sort_job_errors_attempt_asc(std::vector<JobError>& errors) {
  std::stable_sort(errors.begin(), errors.end(),
                   [](const JobError& a, const JobError& b) { return a.attempt < b.attempt; });
}

std::vector<std::string> sorted_unique_texts(std::vector<std::string> texts) {
  std::stable_sort(texts.begin(), texts.end(), text_less);
  // std::unique drops only adjacent repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

}  // namespace korvel::records
