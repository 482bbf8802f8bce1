/*
 * Builds the ordered column lists that jobs statements select or group by. Each list accessor
 * fills a function-local static on its first call and returns a const reference to it, so callers
 * share one vector instead of building their own. Order is the contract: job_from_row decodes by
 * position, so the candidate, summary and full lists have to change together with the reads in
 * job_row.cc.
 */
#include "core/sql/statements/jobs_columns.h"

namespace korvel::sql {
namespace {

namespace j = schema::jobs;

std::vector<Expr> cols(std::initializer_list<Column> cs) {
  std::vector<Expr> out;
  out.reserve(cs.size());
  for (const Column& c : cs) out.push_back(col(c));
  return out;
}

}  // namespace

const std::vector<Expr>& job_candidate_columns() {
  static const std::vector<Expr> list = cols({j::id, j::expires_at, j::has_deps});
  return list;
}

// Payload and result are absent, which puts status at position 3 here against position 4 in the
// full list.
const std::vector<Expr>& job_summary_columns() {
  static const std::vector<Expr> list =
      cols({j::id, j::queue, j::task_name, j::status, j::priority, j::created_at, j::scheduled_at, j::started_at,
            j::completed_at, j::retry_count, j::max_retries, j::error, j::timeout_ms, j::unique_key, j::progress,
            j::metadata, j::notes, j::cancel_requested, j::expires_at, j::result_ttl_ms, j::ns, j::has_deps,
            j::debounce_key, j::enqueued_by});
  return list;
}

const std::vector<Expr>& job_full_columns() {
  static const std::vector<Expr> list =
      cols({j::id, j::queue, j::task_name, j::payload, j::status, j::priority, j::created_at, j::scheduled_at,
            j::started_at, j::completed_at, j::retry_count, j::max_retries, j::result, j::error, j::timeout_ms,
            j::unique_key, j::progress, j::metadata, j::notes, j::cancel_requested, j::expires_at,
            j::result_ttl_ms, j::ns, j::has_deps, j::debounce_key, j::enqueued_by});
  return list;
}

// topic and subscription_name take positions 24 and 25, where a full-row read expects debounce_key
// and enqueued_by, so rows of this list must not go through job_from_row.
const std::vector<Expr>& job_all_columns() {
  static const std::vector<Expr> list =
      cols({j::id, j::queue, j::task_name, j::payload, j::status, j::priority, j::created_at, j::scheduled_at,
            j::started_at, j::completed_at, j::retry_count, j::max_retries, j::result, j::error, j::timeout_ms,
            j::unique_key, j::progress, j::metadata, j::notes, j::cancel_requested, j::expires_at,
            j::result_ttl_ms, j::ns, j::has_deps, j::topic, j::subscription_name, j::debounce_key,
            j::enqueued_by});
  return list;
}

const std::vector<Expr>& cols_jobs_cancel_requested_namespace() {
  static const std::vector<Expr> list = cols({j::cancel_requested, j::ns});
  return list;
}

const std::vector<Expr>& cols_jobs_status_retry_count_namespace() {
  static const std::vector<Expr> list = cols({j::status, j::retry_count, j::ns});
  return list;
}

const std::vector<Expr>& cols_jobs_queue_status() {
  static const std::vector<Expr> list = cols({j::queue, j::status});
  return list;
}

const std::vector<Expr>& cols_jobs_topic_subscription_name() {
  static const std::vector<Expr> list = cols({j::topic, j::subscription_name});
  return list;
}

const std::vector<Expr>& cols_jobs_topic_subscription_name_status() {
  static const std::vector<Expr> list = cols({j::topic, j::subscription_name, j::status});
  return list;
}

Expr count_jobs_id() { return count(col(j::id)); }

// The count comes last, so a row reads as its group keys followed by their count: the count is
// position 1 here and position 2 in the list that also has queue.
const std::vector<Expr>& select_jobs_status_count_id() {
  static const std::vector<Expr> list = {col(j::status), count_jobs_id()};
  return list;
}

const std::vector<Expr>& select_jobs_queue_status_count_id() {
  static const std::vector<Expr> list = {col(j::queue), col(j::status), count_jobs_id()};
  return list;
}

}  // namespace korvel::sql
