/*
 * Turns one selected jobs row into a Job by reading columns strictly in select-list order. The
 * job_from_row overloads for the two backends forward to the same template, which sends candidate
 * rows to their own short reader and walks the two wide lists with one running counter. The
 * positions must match the lists built in jobs_columns.cc, because nothing here looks at column
 * names.
 */
#include "core/sql/statements/job_row.h"

namespace korvel::sql {
namespace {

template <class Row>
Result<Job> read_candidate(const Row& row) {
  KORVEL_TRY(row.expect_columns(3));
  Job job;
  KORVEL_ASSIGN_OR_RETURN(job.id, row.text(0));
  KORVEL_ASSIGN_OR_RETURN(job.expires_at, row.opt_i64(1));
  KORVEL_ASSIGN_OR_RETURN(job.has_deps, row.boolean(2));
  return job;
}

template <class Row>
Result<Job> read_job(const Row& row, JobRowList list) {
  if (list == JobRowList::Candidate) return read_candidate(row);
  const bool full = list == JobRowList::Full;
  // The two wide lists differ only by payload and result, hence 24 or 26. The width is checked
  // before the reads below start.
  KORVEL_TRY(row.expect_columns(full ? 26 : 24));
  // The counter lets the same lines serve both lists: error is column 11 of a summary row and
  // column 13 of a full one, where payload and result come before it. Adding, dropping or moving a
  // read shifts everything after it.
  int c = 0;
  Job job;
  KORVEL_ASSIGN_OR_RETURN(job.id, row.text(c++));
  KORVEL_ASSIGN_OR_RETURN(job.queue, row.text(c++));
  KORVEL_ASSIGN_OR_RETURN(job.task_name, row.text(c++));
  if (full) {
    // The column is NOT NULL; the blob read has no required form.
    KORVEL_ASSIGN_OR_RETURN(std::optional<Bytes> payload, row.opt_bytes(c++));
    job.payload = std::move(payload).value_or(Bytes{});
  }
  // The id has been read by now, which lets a bad status name its job in the error.
  KORVEL_ASSIGN_OR_RETURN(job.status, job_status_from_column(row, c++, job.id));
  KORVEL_ASSIGN_OR_RETURN(job.priority, row.i32(c++));
  KORVEL_ASSIGN_OR_RETURN(job.created_at, row.i64(c++));
  KORVEL_ASSIGN_OR_RETURN(job.scheduled_at, row.i64(c++));
  KORVEL_ASSIGN_OR_RETURN(job.started_at, row.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(job.completed_at, row.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(job.retry_count, row.i32(c++));
  KORVEL_ASSIGN_OR_RETURN(job.max_retries, row.i32(c++));
  if (full) {
    KORVEL_ASSIGN_OR_RETURN(job.result, row.opt_bytes(c++));
  }
  KORVEL_ASSIGN_OR_RETURN(job.error, row.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(job.timeout_ms, row.i64(c++));
  KORVEL_ASSIGN_OR_RETURN(job.unique_key, row.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(job.progress, row.opt_i32(c++));
  KORVEL_ASSIGN_OR_RETURN(job.metadata, row.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(job.notes, row.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(int32_t cancel_requested, row.i32(c++));
  job.cancel_requested = cancel_requested != 0;
  KORVEL_ASSIGN_OR_RETURN(job.expires_at, row.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(job.result_ttl_ms, row.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(job.ns, row.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(job.has_deps, row.boolean(c++));
  KORVEL_ASSIGN_OR_RETURN(job.debounce_key, row.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(job.enqueued_by, row.opt_text(c++));
  return job;
}

}  // namespace

Result<Job> job_from_row(const SqliteRow& row, JobRowList list) { return read_job(row, list); }
Result<Job> job_from_row(const PgRow& row, JobRowList list) { return read_job(row, list); }

}  // namespace korvel::sql
