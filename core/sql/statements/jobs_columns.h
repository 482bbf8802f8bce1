// Names of the `jobs` table, its three whole-row select lists and the short column lists of its
// narrow reads and grouped counts. Every list writes qualified columns and binds nothing.
#pragma once

#include <vector>

#include "core/sql/builder/builder.h"

namespace korvel::sql {

namespace schema::jobs {
inline constexpr Table table{"jobs"};
inline constexpr Column id{table, "id"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column payload{table, "payload"};
inline constexpr Column status{table, "status"};
inline constexpr Column priority{table, "priority"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr Column scheduled_at{table, "scheduled_at"};
inline constexpr Column started_at{table, "started_at"};
inline constexpr Column completed_at{table, "completed_at"};
inline constexpr Column retry_count{table, "retry_count"};
inline constexpr Column max_retries{table, "max_retries"};
inline constexpr Column result{table, "result"};
inline constexpr Column error{table, "error"};
inline constexpr Column timeout_ms{table, "timeout_ms"};
inline constexpr Column unique_key{table, "unique_key"};
inline constexpr Column progress{table, "progress"};
inline constexpr Column metadata{table, "metadata"};
inline constexpr Column notes{table, "notes"};
inline constexpr Column cancel_requested{table, "cancel_requested"};
inline constexpr Column expires_at{table, "expires_at"};
inline constexpr Column result_ttl_ms{table, "result_ttl_ms"};
inline constexpr Column ns{table, "namespace"};
inline constexpr Column has_deps{table, "has_deps"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column debounce_key{table, "debounce_key"};
inline constexpr Column enqueued_by{table, "enqueued_by"};
}  // namespace schema::jobs

// Whole-row lists: 24 summary columns (every `Job` field but payload and result), 26 full columns
// (the `Job` fields in declaration order), 28 columns (the table order: the full list with topic
// and subscription_name after has_deps). Rows of the first two read back with `job_from_row`.
const std::vector<Expr>& job_summary_columns();
// What a claim reads of a candidate: id, expires_at, has_deps (`JobRowList::Candidate`).
const std::vector<Expr>& job_candidate_columns();
const std::vector<Expr>& job_full_columns();
const std::vector<Expr>& job_all_columns();

// "jobs"."cancel_requested", "jobs"."namespace"
const std::vector<Expr>& cols_jobs_cancel_requested_namespace();
// "jobs"."status", "jobs"."retry_count", "jobs"."namespace"
const std::vector<Expr>& cols_jobs_status_retry_count_namespace();
// GROUP BY lists: (queue, status), (topic, subscription_name), (topic, subscription_name, status).
const std::vector<Expr>& cols_jobs_queue_status();
const std::vector<Expr>& cols_jobs_topic_subscription_name();
const std::vector<Expr>& cols_jobs_topic_subscription_name_status();
// count("jobs"."id"), and the two count lists that end in it: (status, count) and
// (queue, status, count).
Expr count_jobs_id();
const std::vector<Expr>& select_jobs_status_count_id();
const std::vector<Expr>& select_jobs_queue_status_count_id();

}  // namespace korvel::sql
