#include "core/sql/statements/jobs.h"

namespace korvel::sql {
namespace {

namespace j = schema::jobs;
using T = BindType;

std::vector<Expr> cols(std::initializer_list<Column> cs) {
  std::vector<Expr> out;
  out.reserve(cs.size());
  for (const Column& c : cs) out.push_back(col(c));
  return out;
}

BindValue status_value(JobStatus s) { return BindValue::i32(job_status_code(s)); }

const std::vector<InsertField>& job_insert_fields() {
  static const std::vector<InsertField> fields = {
      {j::id, T::Text},
      {j::queue, T::Text},
      {j::task_name, T::Text},
      {j::payload, T::Blob},
      {j::status, T::Int32},
      {j::priority, T::Int32},
      {j::created_at, T::Int64},
      {j::scheduled_at, T::Int64},
      {j::retry_count, T::Int32},
      {j::max_retries, T::Int32},
      {j::timeout_ms, T::Int64},
      {j::unique_key, T::Text, true},
      {j::metadata, T::Text, true},
      {j::notes, T::Text, true},
      {j::cancel_requested, T::Int32},
      {j::expires_at, T::Int64, true},
      {j::result_ttl_ms, T::Int64, true},
      {j::ns, T::Text, true},
      {j::has_deps, T::Bool},
      {j::topic, T::Text, true},
      {j::subscription_name, T::Text, true},
      {j::debounce_key, T::Text, true},
      {j::enqueued_by, T::Text, true},
  };
  return fields;
}

Args job_insert_args(const JobInsertRow& row) {
  const Job& job = *row.job;
  const std::optional<JobRouting>& r = row.routing;
  return Args::of(BindValue::text(job.id), BindValue::text(job.queue), BindValue::text(job.task_name),
                  BindValue::blob(job.payload), status_value(job.status), BindValue::i32(job.priority),
                  BindValue::i64(job.created_at), BindValue::i64(job.scheduled_at),
                  BindValue::i32(job.retry_count), BindValue::i32(job.max_retries),
                  BindValue::i64(job.timeout_ms), text_if(job.unique_key), text_if(job.metadata),
                  text_if(job.notes), BindValue::i32(0), i64_if(job.expires_at), i64_if(job.result_ttl_ms),
                  text_if(job.ns), BindValue::boolean(job.has_deps),
                  r ? std::optional(BindValue::text(r->topic)) : std::nullopt,
                  r ? std::optional(BindValue::text(r->subscription)) : std::nullopt, text_if(job.debounce_key),
                  text_if(job.enqueued_by));
}

const CachedStatement& jobs_insert() {
  static const CachedStatement stmt(Insert(j::table).row(job_insert_fields()).multi_row());
  return stmt;
}

}  // namespace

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

const std::vector<Expr>& job_all_columns() {
  static const std::vector<Expr> list =
      cols({j::id, j::queue, j::task_name, j::payload, j::status, j::priority, j::created_at, j::scheduled_at,
            j::started_at, j::completed_at, j::retry_count, j::max_retries, j::result, j::error, j::timeout_ms,
            j::unique_key, j::progress, j::metadata, j::notes, j::cancel_requested, j::expires_at,
            j::result_ttl_ms, j::ns, j::has_deps, j::topic, j::subscription_name, j::debounce_key,
            j::enqueued_by});
  return list;
}

Result<Statement> insert_into_jobs(Dialect d, const JobInsertRow& row) {
  // The batch description binds a single row as the plain INSERT in both dialects.
  return jobs_insert().bind(d, job_insert_args(row));
}

Result<std::vector<Statement>> insert_into_jobs_batch(Dialect d, std::span<const JobInsertRow> rows) {
  std::vector<Args> args;
  args.reserve(rows.size());
  for (const JobInsertRow& r : rows) args.push_back(job_insert_args(r));
  return jobs_insert().bind_batch(d, std::move(args));
}

Result<Statement> update_jobs_set_status_started_at(Dialect d, JobStatus status, int64_t started_at,
                                                    std::string id, JobStatus expected) {
  static const CachedStatement stmt(Update(j::table)
                                        .set(j::status, i32_param(0))
                                        .set(j::started_at, i64_param(1))
                                        .where(and_(col_eq(j::id, 2, T::Text), col_eq(j::status, 3, T::Int32))));
  return stmt.bind(d, Args::of(status_value(status), BindValue::i64(started_at), BindValue::text(std::move(id)),
                               status_value(expected)));
}

Result<Statement> update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(
    Dialect d, JobRetryUpdate set, std::string id, std::optional<std::string> ns) {
  static const CachedStatement stmt(
      Update(j::table)
          .set(j::status, i32_param(0))
          .set(j::scheduled_at, i64_param(1))
          .set(j::retry_count, plus(col(j::retry_count), i32_param(2)))
          .set(j::started_at, i64_param(3))
          .set(j::completed_at, i64_param(4))
          .set(j::error, text_param(5))
          .where(all_of({col_eq(j::id, 6, T::Text), Cond(col_eq(j::ns, 7, T::Text), 7)})));
  return stmt.bind(d, Args::of(status_value(set.status), BindValue::i64(set.scheduled_at),
                               BindValue::i32(set.increment), i64_or_null(set.started_at),
                               i64_or_null(set.completed_at), text_or_null(set.error),
                               BindValue::text(std::move(id)), text_if(ns)));
}

Result<Statement> delete_from_jobs_by_id(Dialect d, std::string id) {
  static const CachedStatement stmt(Delete(j::table).where(col_eq(j::id, 0, T::Text)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id))));
}

Result<Statement> select_jobs_claim_candidates(Dialect d, std::string queue, JobStatus status, int64_t now,
                                               std::optional<std::string> ns, bool newest_first,
                                               int64_t limit) {
  auto describe = [](std::vector<OrderItem> order) {
    return Select(j::table)
        .columns(job_summary_columns())
        .where(all_of({col_eq(j::queue, 0, T::Text), col_eq(j::status, 1, T::Int32),
                       le(col(j::scheduled_at), i64_param(2)),
                       choose(3, col_eq(j::ns, 3, T::Text), is_null(col(j::ns)))}))
        .order_by(std::move(order))
        .limit(4)
        .lock(RowLock::ForUpdateSkipLocked);
  };
  static const CachedStatement oldest_first(
      describe({desc(j::priority), asc(j::scheduled_at), asc(j::id)}));
  static const CachedStatement newest(describe({desc(j::priority), desc(j::scheduled_at), desc(j::id)}));
  return (newest_first ? newest : oldest_first)
      .bind(d, Args::of(BindValue::text(std::move(queue)), status_value(status), BindValue::i64(now), text_if(ns),
                        BindValue::i64(limit)));
}

Result<Statement> select_jobs_page_after(Dialect d, JobListFilter f, std::optional<JobCursor> cursor,
                                         int64_t limit) {
  auto pattern = [](const std::optional<std::string>& text) -> std::optional<BindValue> {
    if (!text) return std::nullopt;
    return BindValue::text("%" + *text + "%");
  };
  static const CachedStatement stmt(
      Select(j::table)
          .columns(job_summary_columns())
          .where(all_of({
              Cond(col_eq(j::status, 0, T::Int32), 0),
              Cond(col_eq(j::queue, 1, T::Text), 1),
              Cond(col_eq(j::task_name, 2, T::Text), 2),
              Cond(like(col(j::metadata), text_param(3)), 3),
              Cond(like(col(j::error), text_param(4)), 4),
              Cond(ge(col(j::created_at), i64_param(5)), 5),
              Cond(le(col(j::created_at), i64_param(6)), 6),
              Cond(col_eq(j::ns, 7, T::Text), 7),
              Cond(or_(lt(col(j::created_at), i64_param(8)),
                       and_(eq(col(j::created_at), i64_param(8)), lt(col(j::id), text_param(9)))),
                   8),
          }))
          .order_by({desc(j::created_at), desc(j::id)})
          .limit(10));
  Args args = Args::of(f.status ? std::optional(status_value(*f.status)) : std::nullopt, text_if(f.queue),
                       text_if(f.task_name), pattern(f.metadata_like), pattern(f.error_like),
                       i64_if(f.created_after), i64_if(f.created_before), text_if(f.ns));
  if (cursor) {
    args.set(8, BindValue::i64(cursor->created_at));
    args.set(9, BindValue::text(std::move(cursor->id)));
  }
  args.set(10, BindValue::i64(limit));
  return stmt.bind(d, std::move(args));
}

}  // namespace korvel::sql
