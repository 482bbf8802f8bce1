// Predicates, compositions and orderings over `jobs`, and the job listing filters.
//
// A fragment takes the slots its markers bind (see builder.h) and writes the fully grouped shape
// the statements share: every comparison and null test in its own parentheses, each AND and OR
// grouped once more, left-nested. A fragment that binds nothing takes no slot.
//
// Namespace forms. "When given" (`jobs_namespace_when_given`) adds ("jobs"."namespace" = $k) only
// for a caller with a namespace, so a caller without one reaches every namespace; "or none"
// (`jobs_namespace_or_none`) tests ("jobs"."namespace" IS NULL) for a caller without one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/jobs_columns.h"

namespace korvel::sql {

// One-column comparisons and tests.
Expr filter_jobs_id_eq(Slot id);
Expr filter_jobs_id_lt(Slot id);  // bytewise on both dialects
Expr filter_jobs_id_in(Slot ids);  // TextList
Expr filter_jobs_queue_eq(Slot queue);
Expr filter_jobs_task_name_eq(Slot task_name);
Expr filter_jobs_status_eq(Slot status);
Expr filter_jobs_status_ne(Slot status);
Expr filter_jobs_status_in(Slot statuses);  // Int32List
Expr filter_jobs_namespace_eq(Slot ns);
Expr filter_jobs_namespace_null();
Expr filter_jobs_unique_key_eq(Slot key);
Expr filter_jobs_debounce_key_eq(Slot key);
Expr filter_jobs_created_at_eq(Slot t);
Expr filter_jobs_created_at_lt(Slot t);
Expr filter_jobs_created_at_ge(Slot t);
Expr filter_jobs_created_at_le(Slot t);
Expr filter_jobs_scheduled_at_le(Slot now);
Expr filter_jobs_expires_at_lt(Slot now);
Expr filter_jobs_expires_at_not_null();
Expr filter_jobs_started_at_not_null();
Expr filter_jobs_subscription_name_not_null();
Expr filter_jobs_error_like(Slot pattern);
Expr filter_jobs_metadata_like(Slot pattern);

// ("jobs"."started_at" + "jobs"."timeout_ms"): NULL, and so never matched, without a start.
Expr jobs_started_at_plus_timeout_ms();
// (("jobs"."started_at" + "jobs"."timeout_ms") < $n), strict.
Expr filter_jobs_timed_out(Slot reference_time);
// ("jobs"."retry_count" + $n): the increment is added to the stored count by the database.
Expr retry_count_plus(Slot increment);

// Compositions (each one group).
Expr filter_jobs_id_status(Slot id, Slot status);
// The ids looked up by key, then their status checked: on SQLite the status is `unindexed`, so a
// long list is never read through the status index in place of the keys.
Expr filter_jobs_ids_status(Slot ids, Slot status);
Expr filter_jobs_task_name_status(Slot task_name, Slot status);
Expr filter_jobs_running_timed_out(Slot status, Slot reference_time);
Expr filter_jobs_unique_key_live(Slot key, Slot statuses);
// The jobs a claim may take: of the queue, in the status, due, and waiting on no dependency
// ("jobs"."has_deps" = FALSE: the claim index holds that flag after the status, so the jobs that
// wait are never read).
Expr filter_jobs_claimable(Slot queue, Slot status, Slot now);
Expr filter_jobs_debounce_key_status(Slot key, Slot status);
// (("jobs"."created_at" < $t) OR (("jobs"."created_at" = $t) AND ("jobs"."id" < $id))): the row
// comes after the cursor in the order created_at DESC, id DESC. `time` is bound twice.
Expr keyset_jobs_created_at_id_before(Slot time, Slot id);

// The two namespace forms; both bind the namespace from `ns` when that slot is present.
Cond jobs_namespace_when_given(Slot ns);
Expr jobs_namespace_or_none(Slot ns);

// Orderings. Composite orders break ties on id in the direction of their main key; the claim
// orders put the higher priority first in both modes. The keyset order compares ids bytewise on
// both dialects, as its cursor and the in-memory merge of live and archived pages do; the others
// take the database's collation (no cursor or merge depends on their ties).
std::vector<OrderItem> order_jobs_by_created_at_desc();
std::vector<OrderItem> order_jobs_by_created_at_asc_id_asc();
std::vector<OrderItem> order_jobs_by_created_at_desc_id_desc();
std::vector<OrderItem> order_jobs_by_priority_desc_scheduled_at_asc_id_asc();
std::vector<OrderItem> order_jobs_by_priority_desc_scheduled_at_desc_id_desc();

// Bound forms of statuses: a 32-bit code, and a list of codes for membership tests.
BindValue job_status_value(JobStatus s);
BindValue job_statuses_value(std::span<const JobStatus> statuses);
// "%" + text + "%", nothing escaped: "%" and "_" in the text keep their pattern meaning.
std::optional<BindValue> like_pattern(const std::optional<std::string>& text);

// The optional filters of the job listings, added in this order when given.
struct JobListFilter {
  std::optional<JobStatus> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;
  std::optional<std::string> error_like;
  std::optional<int64_t> created_after;   // inclusive
  std::optional<int64_t> created_before;  // inclusive
  std::optional<std::string> ns;
};

struct JobCursor {
  int64_t created_at = 0;
  std::string id;
};

// The listing filters as conditions over slots 0 to 7 (in the field order above), each present
// when its slot is, and the values for those slots.
std::vector<Cond> job_list_conditions();
Args job_list_args(const JobListFilter& f);

}  // namespace korvel::sql
