/*
 * Builds the SELECTs that find rows due for deletion within one namespace, in archived jobs, dead
 * letters, task logs, task metrics and job errors. The public functions share a single slot layout
 * (time bound, namespace, limit), so one argument builder serves them all and one function pointer
 * type fits them all in the samples. Each statement tree is built once, in a function-local
 * static, and bound anew per call with the caller's dialect and values. Whether a namespace is
 * present decides the scope condition at bind time, not when the tree is built.
 */
#include "core/sql/statements/namespace_retention.h"

#include <utility>

#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs_columns.h"
#include "core/sql/statements/logs_metrics_audit.h"

namespace korvel::sql {
namespace {

namespace a = schema::archived_jobs;
namespace dl = schema::dead_letter;
namespace je = schema::job_errors;
namespace j = schema::jobs;
namespace tl = schema::task_logs;
namespace tm = schema::task_metrics;
using T = BindType;

// Slots shared by every statement here: 0 the time bound, 1 the namespace, 2 the LIMIT.
constexpr Slot kBound = 0;
constexpr Slot kNs = 1;
constexpr Slot kLimit = 2;

// Equal to the bound namespace, or IS NULL without one.
Expr in_scope(Column ns_column) { return choose(kNs, col_eq(ns_column, kNs, T::Text), is_null(col(ns_column))); }

// The order here must match kBound, kNs and kLimit. An absent namespace still takes position 1, so
// the limit stays in slot 2.
Args args(int64_t bound, std::optional<std::string> ns, int64_t limit) {
  return Args::of(BindValue::i64(bound), text_if(ns), BindValue::i64(limit));
}

// There is no ORDER BY, so when more rows are due than the limit allows, the database decides
// which ones fill the batch. A caller must not assume that the oldest go first.
Select ids_of(Table table, Column id, Expr where) {
  return Select(table).columns({col(id)}).where(std::move(where)).limit(kLimit);
}

// EXISTS a row of `table` whose id is the error's job and which lies in the scope.
Expr job_in_scope(Table table, Column id, Column ns_column) {
  // The subquery is correlated: je::job_id refers to the job_errors row of the enclosing SELECT.
  // The namespace test reads the same slot 1 as the outer statement, so no extra argument is
  // bound.
  return exists(Select(table).columns({fixed("1")}).where(and_(eq(col(id), col(je::job_id)), in_scope(ns_column))));
}

// EXISTS a row of `table` whose id is the error's job, whatever its namespace.
Expr job_stored(Table table, Column id) {
  // Leaving the namespace out matters: a job stored under another namespace must still count as
  // stored, or the sweep without a namespace would take that job's errors.
  return exists(Select(table).columns({fixed("1")}).where(eq(col(id), col(je::job_id))));
}

}  // namespace

Result<Statement> select_archived_jobs_ids_window_expired_in_namespace(Dialect d, int64_t cutoff,
                                                                       std::optional<std::string> ns, int64_t limit) {
  // The IS NULL test keeps this apart from the TTL query below, so an archived job is due under
  // one of the two rules and not both. A row with a NULL completed_at is not selected, since
  // comparing NULL with the cutoff is not true.
  static const CachedStatement stmt(ids_of(
      a::table, a::id,
      all_of({is_null(col(a::result_ttl_ms)), lt(col(a::completed_at), i64_param(kBound)), in_scope(a::ns)})));
  return stmt.bind(d, args(cutoff, std::move(ns), limit));
}

Result<Statement> select_archived_jobs_ids_result_ttl_expired_in_namespace(Dialect d, int64_t now,
                                                                           std::optional<std::string> ns,
                                                                           int64_t limit) {
  // The row's own TTL replaces the common cutoff, so the bound is the current time. With
  // completed_at 1000 and result_ttl_ms 500 the sum is 1500: at now = 1500 the row stays, at 1501
  // it is due.
  static const CachedStatement stmt(
      ids_of(a::table, a::id,
             all_of({is_not_null(col(a::result_ttl_ms)), is_not_null(col(a::completed_at)),
                     lt(plus(col(a::completed_at), col(a::result_ttl_ms)), i64_param(kBound)), in_scope(a::ns)})));
  return stmt.bind(d, args(now, std::move(ns), limit));
}

Result<Statement> select_dead_letter_ids_window_expired_in_namespace(Dialect d, int64_t cutoff,
                                                                     std::optional<std::string> ns, int64_t limit) {
  static const CachedStatement stmt(ids_of(
      dl::table, dl::id,
      all_of({is_null(col(dl::result_ttl_ms)), lt(col(dl::failed_at), i64_param(kBound)), in_scope(dl::ns)})));
  return stmt.bind(d, args(cutoff, std::move(ns), limit));
}

Result<Statement> select_dead_letter_ids_result_ttl_expired_in_namespace(Dialect d, int64_t now,
                                                                         std::optional<std::string> ns,
                                                                         int64_t limit) {
  // Same rule as for archived jobs, but counted from failed_at.
  static const CachedStatement stmt(
      ids_of(dl::table, dl::id,
             all_of({is_not_null(col(dl::result_ttl_ms)),
                     lt(plus(col(dl::failed_at), col(dl::result_ttl_ms)), i64_param(kBound)), in_scope(dl::ns)})));
  return stmt.bind(d, args(now, std::move(ns), limit));
}

Result<Statement> select_task_logs_ids_before_in_namespace(Dialect d, int64_t cutoff, std::optional<std::string> ns,
                                                           int64_t limit) {
  static const CachedStatement stmt(
      ids_of(tl::table, tl::id, and_(lt(col(tl::logged_at), i64_param(kBound)), in_scope(tl::ns))));
  return stmt.bind(d, args(cutoff, std::move(ns), limit));
}

Result<Statement> select_task_metrics_ids_before_in_namespace(Dialect d, int64_t cutoff,
                                                              std::optional<std::string> ns, int64_t limit) {
  static const CachedStatement stmt(
      ids_of(tm::table, tm::id, and_(lt(col(tm::recorded_at), i64_param(kBound)), in_scope(tm::ns))));
  return stmt.bind(d, args(cutoff, std::move(ns), limit));
}

// An error whose job has been deleted from both tables matches neither EXISTS, so a sweep with a
// namespace no longer finds it; only the sweep without one does. Errors that should go with their
// namespace must be removed before or together with the job.
Result<Statement> select_job_errors_ids_before_in_namespace(Dialect d, int64_t cutoff, std::optional<std::string> ns,
                                                            int64_t limit) {
  // Without a namespace the sweep also takes the errors whose job is stored nowhere.
  static const CachedStatement stmt(ids_of(
      je::table, je::id,
      and_(lt(col(je::failed_at), i64_param(kBound)),
           choose(kNs, or_(job_in_scope(j::table, j::id, j::ns), job_in_scope(a::table, a::id, a::ns)),
                  any_of({job_in_scope(j::table, j::id, j::ns), job_in_scope(a::table, a::id, a::ns),
                          and_(not_(job_stored(j::table, j::id)), not_(job_stored(a::table, a::id)))})))));
  return stmt.bind(d, args(cutoff, std::move(ns), limit));
}

std::vector<StatementSample> namespace_retention_samples() {
  using S = StatementSample;
  using Fn = Result<Statement> (*)(Dialect, int64_t, std::optional<std::string>, int64_t);
  const std::pair<const char*, Fn> statements[] = {
      {"select_archived_jobs_ids_window_expired_in_namespace", select_archived_jobs_ids_window_expired_in_namespace},
      {"select_archived_jobs_ids_result_ttl_expired_in_namespace",
       select_archived_jobs_ids_result_ttl_expired_in_namespace},
      {"select_dead_letter_ids_window_expired_in_namespace", select_dead_letter_ids_window_expired_in_namespace},
      {"select_dead_letter_ids_result_ttl_expired_in_namespace", select_dead_letter_ids_result_ttl_expired_in_namespace},
      {"select_task_logs_ids_before_in_namespace", select_task_logs_ids_before_in_namespace},
      {"select_task_metrics_ids_before_in_namespace", select_task_metrics_ids_before_in_namespace},
      {"select_job_errors_ids_before_in_namespace", select_job_errors_ids_before_in_namespace},
  };
  std::vector<S> out;
  for (const auto& [name, fn] : statements) {
    // Two samples per function, so both branches of the namespace choice are rendered. The lambda
    // copies the function pointer, because it outlives the local array.
    out.push_back(S{std::string(name) + " (namespace)", [fn](Dialect d) { return one(fn(d, 5, "ns", 500)); }});
    out.push_back(S{std::string(name) + " (none)", [fn](Dialect d) { return one(fn(d, 5, std::nullopt, 500)); }});
  }
  return out;
}

}  // namespace korvel::sql
