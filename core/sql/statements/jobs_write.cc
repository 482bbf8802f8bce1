/*
 * Builds, without running, the SQL that inserts, updates and deletes `jobs` rows and releases jobs
 * that wait on dependencies. Statements of fixed shape are described once in a function-local
 * static and bound anew on each call; the position of a value in `Args` must equal the slot number
 * in the description, so the two are edited together. The dependency statements at the end are
 * instead formatted as text per dialect, with their values gathered in a `BindList` as the text is
 * written. Many updates carry the expected status in their WHERE, so a lost race shows as no row
 * changed, not as an error.
 */
#include "core/sql/statements/jobs_write.h"

#include <fmt/format.h>

#include "core/records/fanout.h"
#include "core/sql/statements/jobs_filters.h"

namespace korvel::sql {
namespace {

namespace j = schema::jobs;
using T = BindType;

// The order here is a contract with `job_insert_args`, which lists its 23 values in the same
// sequence: a column added to one must be added at the same place in the other. Columns left out,
// such as started_at, error and progress, take the table's defaults on insert.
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

// `row.job` is dereferenced unchecked, so it must point to a live job. Topic and subscription both
// come from `routing`, so a row has either both or neither. cancel_requested starts at 0 whatever
// the job record says.
Args job_insert_args(const JobInsertRow& row) {
  const Job& job = *row.job;
  const std::optional<JobRouting>& r = row.routing;
  return Args::of(BindValue::text(job.id), BindValue::text(job.queue), BindValue::text(job.task_name),
                  BindValue::blob(job.payload), job_status_value(job.status), BindValue::i32(job.priority),
                  BindValue::i64(job.created_at), BindValue::i64(job.scheduled_at),
                  BindValue::i32(job.retry_count), BindValue::i32(job.max_retries),
                  BindValue::i64(job.timeout_ms), text_if(job.unique_key), text_if(job.metadata),
                  text_if(job.notes), BindValue::i32(0), i64_if(job.expires_at), i64_if(job.result_ttl_ms),
                  text_if(job.ns), BindValue::boolean(job.has_deps),
                  r ? std::optional(BindValue::text(r->topic)) : std::nullopt,
                  r ? std::optional(BindValue::text(r->subscription)) : std::nullopt, text_if(job.debounce_key),
                  text_if(job.enqueued_by));
}

// One description serves both the single insert and the batch, so the two cannot drift apart in
// columns or order.
const CachedStatement& jobs_insert() {
  static const CachedStatement stmt(Insert(j::table).row(job_insert_fields()).multi_row());
  return stmt;
}

// status, scheduled_at, started_at, completed_at, error over slots 0 to 4.
Update state_update() {
  // The update comes back without a WHERE, which each caller must add or every job would change.
  // Slots 0 to 4 are taken, so further SET values and filters count from 5.
  return Update(j::table)
      .set(j::status, i32_param(0))
      .set(j::scheduled_at, i64_param(1))
      .set(j::started_at, i64_param(2))
      .set(j::completed_at, i64_param(3))
      .set(j::error, text_param(4));
}

// All five columns are written on each use, so a caller that means to keep a value, such as
// started_at, has to pass it again.
Args state_args(const JobStateUpdate& s) {
  return Args::of(job_status_value(s.status), BindValue::i64(s.scheduled_at), i64_or_null(s.started_at),
                  i64_or_null(s.completed_at), text_or_null(s.error));
}

BindValue flag_value(bool b) { return BindValue::i32(b ? 1 : 0); }

}  // namespace

// The row keeps a pointer to `job` and no copy, so the job must outlive the row; do not pass a
// temporary. Routing is read from the job's notes, and notes that yield no pair leave it empty.
JobInsertRow job_insert_row(const Job& job) {
  JobInsertRow row{&job, std::nullopt};
  if (auto pair = records::notes_topic_subscription(job.notes)) {
    row.routing = JobRouting{std::move(pair->first), std::move(pair->second)};
  }
  return row;
}

Result<Statement> insert_into_jobs(Dialect d, const JobInsertRow& row) {
  // The batch description binds a single row as the plain INSERT in both dialects.
  return jobs_insert().bind(d, job_insert_args(row));
}

// The result may hold more than one statement, and the whole batch is inserted only when all of
// them have been run.
Result<std::vector<Statement>> insert_into_jobs_batch(Dialect d, std::span<const JobInsertRow> rows) {
  std::vector<Args> args;
  args.reserve(rows.size());
  for (const JobInsertRow& r : rows) args.push_back(job_insert_args(r));
  return jobs_insert().bind_batch(d, std::move(args));
}

// Matches by id alone, so the job is rescheduled whatever its status.
Result<Statement> update_jobs_set_scheduled_at(Dialect d, int64_t scheduled_at, std::string id) {
  static const CachedStatement stmt(
      Update(j::table).set(j::scheduled_at, i64_param(0)).where(filter_jobs_id_eq(1)));
  return stmt.bind(d, Args::of(BindValue::i64(scheduled_at), BindValue::text(std::move(id))));
}

Result<Statement> update_jobs_set_scheduled_at_payload(Dialect d, int64_t scheduled_at, Bytes payload,
                                                       std::string id) {
  static const CachedStatement stmt(Update(j::table)
                                        .set(j::scheduled_at, i64_param(0))
                                        .set(j::payload, blob_param(1))
                                        .where(filter_jobs_id_eq(2)));
  return stmt.bind(d, Args::of(BindValue::i64(scheduled_at), BindValue::blob(std::move(payload)),
                               BindValue::text(std::move(id))));
}

// A compare-and-set on the status. If two callers both move a job from pending to running, the
// first changes one row; the second finds it running, matches nothing and changes none. The caller
// has to look at the number of changed rows to know whether it won.
Result<Statement> update_jobs_set_status_started_at(Dialect d, JobStatus status, int64_t started_at,
                                                    std::string id, JobStatus expected) {
  static const CachedStatement stmt(Update(j::table)
                                        .set(j::status, i32_param(0))
                                        .set(j::started_at, i64_param(1))
                                        .where(filter_jobs_id_status(2, 3)));
  return stmt.bind(d, Args::of(job_status_value(status), BindValue::i64(started_at), BindValue::text(std::move(id)),
                               job_status_value(expected)));
}

// The list form of the same compare-and-set. RETURNING gives the rows as they are after the
// update, and only those that changed: an id absent from the result was not in `expected` or does
// not exist. The rows come in no promised order, so match them by id.
Result<Statement> update_jobs_set_status_started_at_by_ids_returning(Dialect d, JobStatus status, int64_t started_at,
                                                                     std::vector<std::string> ids, JobStatus expected) {
  static const CachedStatement stmt(Update(j::table)
                                        .set(j::status, i32_param(0))
                                        .set(j::started_at, i64_param(1))
                                        .where(filter_jobs_ids_status(2, 3))
                                        .returning(job_full_columns()));
  return stmt.bind(d, Args::of(job_status_value(status), BindValue::i64(started_at),
                               BindValue::text_list(std::move(ids)), job_status_value(expected)));
}

Result<Statement> update_jobs_set_status_scheduled_at_started_at_completed_at_error_by_id_status(
    Dialect d, JobStateUpdate set, std::string id, JobStatus expected) {
  static const CachedStatement stmt(state_update().where(filter_jobs_id_status(5, 6)));
  // The state fills slots 0 to 4; the id and expected status follow at 5 and 6, as the filter
  // above numbers them.
  Args args = state_args(set);
  args.set(5, BindValue::text(std::move(id)));
  args.set(6, job_status_value(expected));
  return stmt.bind(d, std::move(args));
}

Result<Statement> update_jobs_set_status_scheduled_at_started_at_completed_at_error_cancel_requested(
    Dialect d, JobStateUpdate set, bool cancel_requested, std::string id, JobStatus expected) {
  // The additional SET value takes slot 5, which moves the id and expected status to 6 and 7.
  static const CachedStatement stmt(
      state_update().set(j::cancel_requested, i32_param(5)).where(filter_jobs_id_status(6, 7)));
  Args args = state_args(set);
  args.set(5, flag_value(cancel_requested));
  args.set(6, BindValue::text(std::move(id)));
  args.set(7, job_status_value(expected));
  return stmt.bind(d, std::move(args));
}

// Unlike the two forms above, this one tests no expected status: it overwrites the state of the
// job wherever it stands. Only the id and, when given, the namespace limit it.
Result<Statement> update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered(
    Dialect d, JobStateUpdate set, std::string id, std::optional<std::string> ns) {
  static const CachedStatement stmt(
      state_update().where(all_of({filter_jobs_id_eq(5), jobs_namespace_when_given(6)})));
  Args args = state_args(set);
  args.set(5, BindValue::text(std::move(id)));
  args.set(6, text_if(ns));
  return stmt.bind(d, std::move(args));
}

Result<Statement> update_jobs_set_cancel_requested(Dialect d, bool cancel_requested, std::string id,
                                                   JobStatus expected, std::optional<std::string> ns) {
  static const CachedStatement stmt(Update(j::table)
                                        .set(j::cancel_requested, i32_param(0))
                                        .where(all_of({filter_jobs_id_status(1, 2), jobs_namespace_when_given(3)})));
  return stmt.bind(d, Args::of(flag_value(cancel_requested), BindValue::text(std::move(id)),
                               job_status_value(expected), text_if(ns)));
}

Result<Statement> update_jobs_set_progress(Dialect d, int32_t progress, std::string id,
                                           std::optional<std::string> ns) {
  static const CachedStatement stmt(Update(j::table)
                                        .set(j::progress, i32_param(0))
                                        .where(all_of({filter_jobs_id_eq(1), jobs_namespace_when_given(2)})));
  return stmt.bind(d, Args::of(BindValue::i32(progress), BindValue::text(std::move(id)), text_if(ns)));
}

// Guards a retry against a stale caller: the job must still be running and its retry_count must
// still equal `attempt`. With attempt 2 and increment 1, the row goes from 2 to 3; a second call
// with attempt 2 then matches nothing, so one failure is not counted twice. The WHERE sees the
// count as it was before the SET.
Result<Statement> update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(
    Dialect d, JobRetryUpdate set, std::string id, int32_t attempt, std::optional<std::string> ns) {
  static const CachedStatement stmt(
      Update(j::table)
          .set(j::status, i32_param(0))
          .set(j::scheduled_at, i64_param(1))
          .set(j::retry_count, retry_count_plus(2))
          .set(j::started_at, i64_param(3))
          .set(j::completed_at, i64_param(4))
          .set(j::error, text_param(5))
          .where(all_of({filter_jobs_id_status(6, 7), col_eq(j::retry_count, 8, T::Int32),
                         jobs_namespace_when_given(9)})));
  return stmt.bind(d, Args::of(job_status_value(set.status), BindValue::i64(set.scheduled_at),
                               BindValue::i32(set.increment), i64_or_null(set.started_at),
                               i64_or_null(set.completed_at), text_or_null(set.error),
                               BindValue::text(std::move(id)), job_status_value(JobStatus::Running),
                               BindValue::i32(attempt), text_if(ns)));
}

Result<Statement> delete_from_jobs_by_id(Dialect d, std::string id) {
  static const CachedStatement stmt(Delete(j::table).where(filter_jobs_id_eq(0)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id))));
}

// The whole list is one value in slot 0, however many ids it holds. Ids that match no row are
// passed over without error.
Result<Statement> delete_from_jobs_by_ids(Dialect d, std::vector<std::string> ids) {
  static const CachedStatement stmt(Delete(j::table).where(filter_jobs_id_in(0)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(ids))));
}

namespace {

// "<q>name<q>" in the dialect's quotes.
std::string quoted(Dialect d, std::string_view name) {
  // The name goes into the text as it stands, so pass only fixed table, column and alias names;
  // values belong in the binds.
  const char q = d == Dialect::Sqlite ? '`' : '"';
  return fmt::format("{0}{1}{0}", q, name);
}

// `column` in the list bound as the statement's only value: "= ANY($1)" on PostgreSQL, one "?"
// per id on SQLite.
std::string member_of(Dialect d, std::string_view column, const std::vector<std::string>& ids, BindList& binds) {
  // `$1` is written literally, so `binds` must be empty on entry. An empty list matches no row in
  // either dialect: an empty array here, and "IN ()" on SQLite, which accepts it.
  if (d == Dialect::Postgres) {
    binds.push_back(BindValue::text_list(ids));
    return fmt::format("{} = ANY($1)", column);
  }
  std::string marks;
  for (const std::string& id : ids) {
    // Three ids give "?, ?, ?". Markers are matched by position, so each id is pushed in the same
    // pass that writes its marker.
    marks += marks.empty() ? "?" : ", ?";
    binds.push_back(BindValue::text(id));
  }
  return fmt::format("{} IN ({})", column, marks);
}

// "job_dependencies"."<column>" and "jobs"."<column>".
std::string dep_col(Dialect d, std::string_view column) {
  return quoted(d, "job_dependencies") + "." + quoted(d, column);
}
std::string job_col(Dialect d, std::string_view column) { return quoted(d, "jobs") + "." + quoted(d, column); }

// A subquery of the ids of the jobs that depend on any of `parents`, read through the dependency
// rows.
std::string dependents_of(Dialect d, const std::vector<std::string>& parents, BindList& binds) {
  // Finds direct dependents only, not the jobs that wait on those in turn. A job depending on two
  // of the parents appears twice, which does not matter under IN.
  return fmt::format("(SELECT {} FROM {} WHERE {})", dep_col(d, "job_id"), quoted(d, "job_dependencies"),
                     member_of(d, dep_col(d, "depends_on_job_id"), parents, binds));
}

// The job of the statement waits on nothing that is not Complete (see jobs_write.h).
std::string ready(Dialect d) {
  auto c = [&](std::string_view table, std::string_view column) { return quoted(d, table) + "." + quoted(d, column); };
  // The status code is written into the text rather than bound, which leaves the id list as the
  // only bound value and keeps `$1` right.
  const int complete = job_status_code(JobStatus::Complete);
  // For each dependency row of the job, looks for its parent in `jobs` and in `archived_jobs` with
  // a status other than Complete. If parent A is archived as Complete and B is still running, B's
  // row is found and the job is not ready; once B is Complete, nothing is found and it is. A
  // parent in neither table does not hold the job back. The inner `jobs` is aliased "p" so that
  // "jobs"."id" means the row of the outer statement, which must therefore leave its table
  // unaliased.
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM {0} AS {1} WHERE {2} = {3} AND (EXISTS (SELECT 1 FROM {4} AS {5} WHERE {6} = {7} "
      "AND {8} <> {9}) OR EXISTS (SELECT 1 FROM {10} AS {11} WHERE {12} = {7} AND {13} <> {9})))",
      quoted(d, "job_dependencies"), quoted(d, "w"), c("w", "job_id"), job_col(d, "id"), quoted(d, "jobs"),
      quoted(d, "p"), c("p", "id"), c("w", "depends_on_job_id"), c("p", "status"), complete,
      quoted(d, "archived_jobs"), quoted(d, "a"), c("a", "id"), c("a", "status"));
}

// `which` is a finished SQL condition whose values the caller has already bound. Clearing has_deps
// is what lets the claim reads see the job, and testing it for TRUE makes a repeated release
// change nothing. The SET column is unqualified because PostgreSQL rejects a table name there.
std::string release_waiting(Dialect d, std::string_view which) {
  return fmt::format("UPDATE {} SET {} = FALSE WHERE {} = TRUE AND {} AND {}", quoted(d, "jobs"), quoted(d, "has_deps"),
                     job_col(d, "has_deps"), which, ready(d));
}

}  // namespace

// Returns all flagged dependents, ready or not. On PostgreSQL they are locked in id order, so two
// transactions finishing parents of the same jobs do not deadlock on them. Run before the release
// in one READ COMMITTED transaction, the lock also makes the later finisher wait, and its release
// then sees the other parent's committed status.
Result<Statement> select_jobs_waiting_on(Dialect d, std::vector<std::string> parents) {
  BindList binds;
  const std::string dependents = dependents_of(d, parents, binds);
  return Statement(fmt::format("SELECT {0} FROM {1} WHERE {2} = TRUE AND {0} IN {3} ORDER BY {0}{4}",
                               job_col(d, "id"), quoted(d, "jobs"), job_col(d, "has_deps"), dependents,
                               d == Dialect::Postgres ? " FOR UPDATE" : ""),
                   std::move(binds));
}

Result<Statement> update_jobs_release_waiting_on(Dialect d, std::vector<std::string> parents) {
  BindList binds;
  // Built ahead of the return because it fills `binds`: C++ does not fix the order of arguments,
  // so inside the call the list might be moved away first.
  const std::string dependents = dependents_of(d, parents, binds);
  return Statement(release_waiting(d, fmt::format("{} IN {}", job_col(d, "id"), dependents)), std::move(binds));
}

// Takes the ids of the waiting jobs themselves, not of their parents. Readiness is tested again in
// the update, so a listed job with an unfinished parent stays waiting.
Result<Statement> update_jobs_release_waiting(Dialect d, std::vector<std::string> ids) {
  BindList binds;
  const std::string listed = member_of(d, job_col(d, "id"), ids, binds);
  return Statement(release_waiting(d, listed), std::move(binds));
}

}  // namespace korvel::sql
