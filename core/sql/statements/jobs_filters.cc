/*
 * Builds the SQL fragments that statements over `jobs` put in their WHERE clauses and orderings,
 * and the values some of them bind. A fragment carries slot numbers, not values, so the statement
 * using it must supply a value of the matching type at the same slot. Larger predicates are made
 * by calling the one-column ones, so a change to one of those reaches the compositions built on
 * it. The listing conditions and their arguments are a pair held together by position alone.
 */
#include "core/sql/statements/jobs_filters.h"

namespace korvel::sql {
namespace {

namespace j = schema::jobs;
using T = BindType;

}  // namespace

Expr filter_jobs_id_eq(Slot id) { return col_eq(j::id, id, T::Text); }
// Pairs with the bytewise id ordering of the keyset page: if one side followed the database's
// collation instead, a page could skip or repeat jobs that share the cursor's created_at.
Expr filter_jobs_id_lt(Slot id) { return lt(bytewise(col(j::id)), text_param(id)); }
Expr filter_jobs_id_in(Slot ids) { return in_list(col(j::id), ids, T::TextList); }
Expr filter_jobs_queue_eq(Slot queue) { return col_eq(j::queue, queue, T::Text); }
Expr filter_jobs_task_name_eq(Slot task_name) { return col_eq(j::task_name, task_name, T::Text); }
Expr filter_jobs_status_eq(Slot status) { return col_eq(j::status, status, T::Int32); }
Expr filter_jobs_status_ne(Slot status) { return ne(col(j::status), i32_param(status)); }
Expr filter_jobs_status_in(Slot statuses) { return in_list(col(j::status), statuses, T::Int32List); }
Expr filter_jobs_namespace_eq(Slot ns) { return col_eq(j::ns, ns, T::Text); }
Expr filter_jobs_namespace_null() { return is_null(col(j::ns)); }
Expr filter_jobs_unique_key_eq(Slot key) { return col_eq(j::unique_key, key, T::Text); }
Expr filter_jobs_debounce_key_eq(Slot key) { return col_eq(j::debounce_key, key, T::Text); }
Expr filter_jobs_created_at_eq(Slot t) { return eq(col(j::created_at), i64_param(t)); }
Expr filter_jobs_created_at_lt(Slot t) { return lt(col(j::created_at), i64_param(t)); }
Expr filter_jobs_created_at_ge(Slot t) { return ge(col(j::created_at), i64_param(t)); }
Expr filter_jobs_created_at_le(Slot t) { return le(col(j::created_at), i64_param(t)); }
Expr filter_jobs_scheduled_at_le(Slot now) { return le(col(j::scheduled_at), i64_param(now)); }
Expr filter_jobs_expires_at_lt(Slot now) { return lt(col(j::expires_at), i64_param(now)); }
Expr filter_jobs_expires_at_not_null() { return is_not_null(col(j::expires_at)); }
Expr filter_jobs_started_at_not_null() { return is_not_null(col(j::started_at)); }
Expr filter_jobs_subscription_name_not_null() { return is_not_null(col(j::subscription_name)); }
Expr filter_jobs_error_like(Slot pattern) { return like(col(j::error), text_param(pattern)); }
Expr filter_jobs_metadata_like(Slot pattern) { return like(col(j::metadata), text_param(pattern)); }

Expr jobs_started_at_plus_timeout_ms() { return plus(col(j::started_at), col(j::timeout_ms)); }
Expr filter_jobs_timed_out(Slot reference_time) {
  // With started_at 1000 and timeout_ms 500, a reference time of 1500 does not match and 1501
  // does.
  return lt(jobs_started_at_plus_timeout_ms(), i64_param(reference_time));
}
Expr retry_count_plus(Slot increment) { return plus(col(j::retry_count), i32_param(increment)); }

Expr filter_jobs_id_status(Slot id, Slot status) { return and_(filter_jobs_id_eq(id), filter_jobs_status_eq(status)); }
Expr filter_jobs_ids_status(Slot ids, Slot status) {
  return and_(filter_jobs_id_in(ids), eq(unindexed(col(j::status)), i32_param(status)));
}
Expr filter_jobs_task_name_status(Slot task_name, Slot status) {
  return and_(filter_jobs_task_name_eq(task_name), filter_jobs_status_eq(status));
}
Expr filter_jobs_running_timed_out(Slot status, Slot reference_time) {
  // A timeout_ms of 0 counts as no timeout: without the `> 0` test such a job would match as soon
  // as the reference time passed its start.
  return all_of({filter_jobs_status_eq(status), filter_jobs_started_at_not_null(),
                 gt(col(j::timeout_ms), fixed("0")), filter_jobs_timed_out(reference_time)});
}
Expr filter_jobs_unique_key_live(Slot key, Slot statuses) {
  return and_(filter_jobs_unique_key_eq(key), filter_jobs_status_in(statuses));
}
Expr filter_jobs_claimable(Slot queue, Slot status, Slot now) {
  // The due test is inclusive, so a job scheduled for exactly `now` matches.
  return all_of({filter_jobs_queue_eq(queue), filter_jobs_status_eq(status), eq(col(j::has_deps), fixed("FALSE")),
                 filter_jobs_scheduled_at_le(now)});
}
Expr filter_jobs_debounce_key_status(Slot key, Slot status) {
  return and_(filter_jobs_debounce_key_eq(key), filter_jobs_status_eq(status));
}
Expr keyset_jobs_created_at_id_before(Slot time, Slot id) {
  // For a cursor at (200, "m"), a job at 199 matches whatever its id is; at 200, id "k" matches
  // but "m" and "z" do not, so the cursor's own row is not returned again.
  return or_(filter_jobs_created_at_lt(time), and_(filter_jobs_created_at_eq(time), filter_jobs_id_lt(id)));
}

Cond jobs_namespace_when_given(Slot ns) { return Cond(filter_jobs_namespace_eq(ns), ns); }
Expr jobs_namespace_or_none(Slot ns) { return choose(ns, filter_jobs_namespace_eq(ns), filter_jobs_namespace_null()); }

std::vector<OrderItem> order_jobs_by_created_at_desc() { return {desc(j::created_at)}; }
std::vector<OrderItem> order_jobs_by_created_at_asc_id_asc() { return {asc(j::created_at), asc(j::id)}; }
std::vector<OrderItem> order_jobs_by_created_at_desc_id_desc() {
  return {desc(j::created_at), desc(bytewise(col(j::id)))};
}
std::vector<OrderItem> order_jobs_by_priority_desc_scheduled_at_asc_id_asc() {
  return {desc(j::priority), asc(j::scheduled_at), asc(j::id)};
}
std::vector<OrderItem> order_jobs_by_priority_desc_scheduled_at_desc_id_desc() {
  return {desc(j::priority), desc(j::scheduled_at), desc(j::id)};
}

BindValue job_status_value(JobStatus s) { return BindValue::i32(job_status_code(s)); }

BindValue job_statuses_value(std::span<const JobStatus> statuses) {
  std::vector<int32_t> codes;
  codes.reserve(statuses.size());
  // Codes keep the order and the duplicates of the input, and an empty span gives an empty list.
  for (JobStatus s : statuses) codes.push_back(job_status_code(s));
  return BindValue::i32_list(std::move(codes));
}

std::optional<BindValue> like_pattern(const std::optional<std::string>& text) {
  // Absent text stays absent, which leaves its condition out of the listing. Text that is present
  // but empty becomes "%%", which matches any value that is not NULL.
  if (!text) return std::nullopt;
  return BindValue::text("%" + *text + "%");
}

std::vector<Cond> job_list_conditions() {
  // The slot numbers must equal the argument positions in job_list_args. Statements that extend
  // this list put their own slots from 8 upwards, so a ninth filter here would collide with them.
  return {
      Cond(filter_jobs_status_eq(0), 0),        Cond(filter_jobs_queue_eq(1), 1),
      Cond(filter_jobs_task_name_eq(2), 2),     Cond(filter_jobs_metadata_like(3), 3),
      Cond(filter_jobs_error_like(4), 4),       Cond(filter_jobs_created_at_ge(5), 5),
      Cond(filter_jobs_created_at_le(6), 6),    jobs_namespace_when_given(7),
  };
}

Args job_list_args(const JobListFilter& f) {
  // Position decides the slot: status is 0 and the namespace is 7, and an absent field still takes
  // up its place so that the later ones do not shift.
  return Args::of(f.status ? std::optional(job_status_value(*f.status)) : std::nullopt, text_if(f.queue),
                  text_if(f.task_name), like_pattern(f.metadata_like), like_pattern(f.error_like),
                  i64_if(f.created_after), i64_if(f.created_before), text_if(f.ns));
}

}  // namespace korvel::sql
