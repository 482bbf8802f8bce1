/*
 * Builds the SQL statements that write, page through, count and trim archived jobs, and turns
 * result rows back into `Job` records; nothing here executes a statement. Most functions keep one
 * static statement description and bind it per call, so an argument's position must match the slot
 * number in the description. A condition tied to an empty slot drops out, which lets one
 * description serve several filters. The two batch-completion statements are written as text
 * instead, with markers and binds matched purely by order. Both read the live rows while they are
 * still running, so they must execute before those rows are deleted or change status.
 */
#include "core/sql/statements/archive.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>

#include "core/sql/statements/job_row.h"
#include "core/sql/statements/row_read.h"

namespace korvel::sql {
namespace {

namespace a = schema::archived_jobs;
using T = BindType;

// Keeps the given order, which matters for select lists because `read_job` reads columns by
// position.
std::vector<Expr> cols(std::initializer_list<Column> cs) {
  std::vector<Expr> out;
  out.reserve(cs.size());
  for (const Column& c : cs) out.push_back(col(c));
  return out;
}

// Binds the status as its 32-bit code, the same type that the status slots and the insert field
// declare.
BindValue status_value(JobStatus s) { return BindValue::i32(job_status_code(s)); }

// Wraps the text for a substring match: "k" becomes "%k%". No text stays no value, so the listing
// condition drops out. An empty text becomes "%%" and still filters, since LIKE never matches a
// NULL column.
std::optional<BindValue> pattern(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return BindValue::text("%" + *text + "%");
}

// (("archived_jobs"."<key>" < $t) OR (("archived_jobs"."<key>" = $t) AND ("archived_jobs"."id" < $i))):
// the rows after the cursor (t, i) in the order <key> DESC, id DESC. The time slot is bound twice.
// Ids compare bytewise, as in `keyset_order`.
Expr keyset_before(Column key, Slot time, Slot id) {
  // Both comparisons are strict, so the cursor's own row is not returned again. After the cursor
  // (5, "b"), the rows (4, "z") and (5, "a") qualify, while (5, "b") and (5, "c") do not.
  return or_(lt(col(key), i64_param(time)),
             and_(eq(col(key), i64_param(time)), lt(bytewise(col(a::id)), text_param(id))));
}

// <key> DESC, id DESC with the ids in byte order: the order of `keyset_before` and of the merge
// of live and archived pages.
std::vector<OrderItem> keyset_order(OrderItem key) { return {std::move(key), desc(bytewise(col(a::id)))}; }

// The namespace scope of the trim: equal to the bound namespace, or IS NULL without one.
Expr namespace_scope(Slot s) { return choose(s, col_eq(a::ns, s, T::Text), is_null(col(a::ns))); }

// ((result_ttl_ms IS NULL) AND (completed_at < $1)): no TTL of its own, completed before the cutoff.
Expr retention_window_expired() {
  // Slot 0 is the cutoff. A row completed exactly at the cutoff stays, and so does one without a
  // completion time, because comparing NULL is never true.
  return and_(is_null(col(a::result_ttl_ms)), lt(col(a::completed_at), i64_param(0)));
}

// The job's own result TTL has run out: completed_at + result_ttl_ms < now.
Expr result_ttl_expired() {
  // Slot 0 is the current time. With completed_at 1200 and a TTL of 300 the sum is 1500, so the
  // row is still kept at 1500 and counts as expired from 1501.
  return all_of({is_not_null(col(a::result_ttl_ms)), is_not_null(col(a::completed_at)),
                 lt(plus(col(a::completed_at), col(a::result_ttl_ms)), i64_param(0))});
}

// The order here is a contract with `archived_row_values`, which supplies one value per field by
// position. The fields marked true are those whose value may be absent. `archive_completed_text`
// also walks this list and reads most of the names from `jobs`, so a column added here must exist
// there too, or be given its own value in that function.
const std::vector<InsertField>& archived_insert_fields() {
  static const std::vector<InsertField> fields = {
      {a::id, T::Text},
      {a::queue, T::Text},
      {a::task_name, T::Text},
      {a::payload, T::Blob},
      {a::status, T::Int32},
      {a::priority, T::Int32},
      {a::created_at, T::Int64},
      {a::scheduled_at, T::Int64},
      {a::started_at, T::Int64, true},
      {a::completed_at, T::Int64, true},
      {a::retry_count, T::Int32},
      {a::max_retries, T::Int32},
      {a::result, T::Blob, true},
      {a::error, T::Text, true},
      {a::timeout_ms, T::Int64},
      {a::unique_key, T::Text, true},
      {a::progress, T::Int32, true},
      {a::metadata, T::Text, true},
      {a::notes, T::Text, true},
      {a::cancel_requested, T::Int32},
      {a::expires_at, T::Int64, true},
      {a::result_ttl_ms, T::Int64, true},
      {a::ns, T::Text, true},
      {a::enqueued_by, T::Text, true},
  };
  // Built once on first use; callers hold a reference, so the list must stay static.
  return fields;
}

// The archived row's values, one per insert field, absent where the record holds none.
Args archived_row_values(const Job& j) {
  // Positions follow `archived_insert_fields` one for one. Swapping two values of the same type
  // here would still compile and store each in the other's column. The `_if` helpers cover the
  // fields that list marks true.
  return Args::of(BindValue::text(j.id), BindValue::text(j.queue), BindValue::text(j.task_name),
                  BindValue::blob(j.payload), status_value(j.status), BindValue::i32(j.priority),
                  BindValue::i64(j.created_at), BindValue::i64(j.scheduled_at), i64_if(j.started_at),
                  i64_if(j.completed_at), BindValue::i32(j.retry_count), BindValue::i32(j.max_retries),
                  blob_if(j.result), text_if(j.error), BindValue::i64(j.timeout_ms), text_if(j.unique_key),
                  i32_if(j.progress), text_if(j.metadata), text_if(j.notes),
                  BindValue::i32(j.cancel_requested ? 1 : 0), i64_if(j.expires_at), i64_if(j.result_ttl_ms),
                  text_if(j.ns), text_if(j.enqueued_by));
}

// status, count(id), optionally grouped by queue first; conditions on queue and namespace, each
// when its slot holds a value.
const CachedStatement& status_counts(bool per_queue) {
  auto describe = [](bool by_queue) {
    // The plain columns of the select list and the grouping must stay the same set, otherwise the
    // query would select a column it does not group by.
    std::vector<Expr> list = by_queue ? cols({a::queue, a::status}) : cols({a::status});
    // The count goes last, so a row reads status, count or queue, status, count.
    list.push_back(count(col(a::id)));
    return Select(a::table)
        .columns(list)
        .where(all_of({Cond(col_eq(a::queue, 0, T::Text), 0), Cond(col_eq(a::ns, 1, T::Text), 1)}))
        .group_by(by_queue ? cols({a::queue, a::status}) : cols({a::status}));
  };
  // Both variants are built once, on the first call of either kind, and returned by reference.
  // Their slots are the same: 0 for the queue, 1 for the namespace.
  static const CachedStatement by_status(describe(false));
  static const CachedStatement by_queue_status(describe(true));
  return per_queue ? by_queue_status : by_status;
}

// The job-listing filters in their fixed order (slots 0..7), then the created keyset (8, 9).
Expr listing_filters() {
  // Both created_at bounds are inclusive. The slot numbers are shared with `listing_args` and the
  // two listing functions: the offset page leaves 8 and 9 empty, which removes the keyset
  // condition, and the limit sits at 10 in either case. A new filter means renumbering in all of
  // these places.
  return all_of({
      Cond(col_eq(a::status, 0, T::Int32), 0),
      Cond(col_eq(a::queue, 1, T::Text), 1),
      Cond(col_eq(a::task_name, 2, T::Text), 2),
      Cond(like(col(a::metadata), text_param(3)), 3),
      Cond(like(col(a::error), text_param(4)), 4),
      Cond(ge(col(a::created_at), i64_param(5)), 5),
      Cond(le(col(a::created_at), i64_param(6)), 6),
      Cond(col_eq(a::ns, 7, T::Text), 7),
      Cond(keyset_before(a::created_at, 8, 9), 8),
  });
}

// Fills slots 0 to 7 in the order of `listing_filters`. An unset filter still takes up its
// position as an empty value, so the later ones keep their slots and the callers can set slot 8
// onwards by number.
Args listing_args(const JobListFilter& f) {
  return Args::of(f.status ? std::optional(status_value(*f.status)) : std::nullopt, text_if(f.queue),
                  text_if(f.task_name), pattern(f.metadata_like), pattern(f.error_like), i64_if(f.created_after),
                  i64_if(f.created_before), text_if(f.ns));
}

// Reads a blob that must be present: a NULL becomes a storage error naming the column index, so it
// cannot pass for an empty payload.
template <class Row>
Result<Bytes> required_bytes(const Row& r, int c) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Bytes> b, r.opt_bytes(c));
  if (b) return std::move(*b);
  SqlError e;
  e.message = fmt::format("NULL in required column {}", c);
  return CoreError::storage(std::move(e));
}

// Reads the columns strictly in the order of `archived_job_full_columns` or, when not `full`,
// `archived_job_summary_columns`. One running index serves both layouts, so a change to either
// list needs the same change here. The first column that fails to read ends the call with its
// error.
template <class Row>
Result<Job> read_job(const Row& r, bool full) {
  // The summary has two columns fewer, payload and result. Checking the width first makes a
  // mismatched select list fail here instead of shifting values into the wrong members.
  KORVEL_TRY(r.expect_columns(full ? 24 : 22));
  Job j;
  int c = 0;
  KORVEL_ASSIGN_OR_RETURN(j.id, r.text(c++));
  KORVEL_ASSIGN_OR_RETURN(j.queue, r.text(c++));
  KORVEL_ASSIGN_OR_RETURN(j.task_name, r.text(c++));
  // The index advances only inside the branch, so the columns after it line up in both layouts:
  // status is column 4 in a full row and column 3 in a summary.
  if (full) {
    KORVEL_ASSIGN_OR_RETURN(j.payload, required_bytes(r, c++));
  }
  // The id is passed along, so it must have been read before this point.
  KORVEL_ASSIGN_OR_RETURN(j.status, job_status_from_column(r, c++, j.id));
  KORVEL_ASSIGN_OR_RETURN(j.priority, r.i32(c++));
  KORVEL_ASSIGN_OR_RETURN(j.created_at, r.i64(c++));
  KORVEL_ASSIGN_OR_RETURN(j.scheduled_at, r.i64(c++));
  KORVEL_ASSIGN_OR_RETURN(j.started_at, r.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(j.completed_at, r.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(j.retry_count, r.i32(c++));
  KORVEL_ASSIGN_OR_RETURN(j.max_retries, r.i32(c++));
  if (full) {
    KORVEL_ASSIGN_OR_RETURN(j.result, r.opt_bytes(c++));
  }
  KORVEL_ASSIGN_OR_RETURN(j.error, r.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(j.timeout_ms, r.i64(c++));
  KORVEL_ASSIGN_OR_RETURN(j.unique_key, r.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(j.progress, r.opt_i32(c++));
  KORVEL_ASSIGN_OR_RETURN(j.metadata, r.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(j.notes, r.opt_text(c++));
  // Stored as 0 or 1; any nonzero number reads as a requested cancel.
  KORVEL_ASSIGN_OR_RETURN(int64_t cancel, r.i64(c++));
  j.cancel_requested = cancel != 0;
  KORVEL_ASSIGN_OR_RETURN(j.expires_at, r.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(j.result_ttl_ms, r.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(j.ns, r.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(j.enqueued_by, r.opt_text(c++));
  return j;
}

}  // namespace

// The 24 columns `read_job` expects for a full row, in its reading order.
const std::vector<Expr>& archived_job_full_columns() {
  static const std::vector<Expr> list =
      cols({a::id, a::queue, a::task_name, a::payload, a::status, a::priority, a::created_at, a::scheduled_at,
            a::started_at, a::completed_at, a::retry_count, a::max_retries, a::result, a::error, a::timeout_ms,
            a::unique_key, a::progress, a::metadata, a::notes, a::cancel_requested, a::expires_at,
            a::result_ttl_ms, a::ns, a::enqueued_by});
  return list;
}

// The full list without payload and result, so that a listing does not load the blobs. A job read
// this way has neither, so passing it to an upsert would replace the stored ones.
const std::vector<Expr>& archived_job_summary_columns() {
  static const std::vector<Expr> list =
      cols({a::id, a::queue, a::task_name, a::status, a::priority, a::created_at, a::scheduled_at, a::started_at,
            a::completed_at, a::retry_count, a::max_retries, a::error, a::timeout_ms, a::unique_key, a::progress,
            a::metadata, a::notes, a::cancel_requested, a::expires_at, a::result_ttl_ms, a::ns, a::enqueued_by});
  return list;
}

// A plain insert with no conflict clause: an id that is already archived makes the statement fail.
// Use the upsert where the same job may be archived twice.
Result<Statement> insert_into_archived_jobs(Dialect d, const Job& job) {
  static const CachedStatement stmt(Insert(a::table).row(archived_insert_fields()));
  return stmt.bind(d, archived_row_values(job));
}

namespace {

// The archived row as an upsert by id that writes every other column from the new row.
Insert archived_upsert() {
  // Derived from the insert fields, so a column added there is also updated on conflict. The id is
  // skipped because it is the conflict key and already equal on both sides.
  std::vector<Assignment> set;
  for (const InsertField& f : archived_insert_fields()) {
    if (f.column.name() != a::id.name()) set.push_back({f.column, excluded(f.column), std::nullopt});
  }
  return Insert(a::table).row(archived_insert_fields()).on_conflict_do_update({a::id}, set);
}

}  // namespace

// Archiving the same id again overwrites the earlier row instead of failing, so the call can be
// repeated.
Result<Statement> upsert_archived_jobs(Dialect d, const Job& job) {
  static const CachedStatement stmt(archived_upsert());
  return stmt.bind(d, archived_row_values(job));
}

// Renders rows together on SQLite as well as PostgreSQL. Keep the ids within a batch distinct:
// PostgreSQL rejects an upsert that would update the same row twice in one statement. The result
// is a list, and the caller has to run each statement in it.
Result<std::vector<Statement>> upsert_archived_jobs_batch(Dialect d, std::span<const Job> jobs) {
  static const CachedStatement stmt(archived_upsert().multi_row_on_sqlite_too());
  return stmt.bind_rows(d, jobs, archived_row_values);
}

namespace {

// The texts of the two batch-completion statements for one row count and namespace test, made once
// each and shared: their prepared statements stay in the connection's cache.
class CompletionTexts {
 public:
  // `make` renders the text for a row count and a namespace test; it is called at most once per
  // combination unless it throws.
  explicit CompletionTexts(std::string (*make)(size_t rows, bool has_ns)) : make_(make) {}

  // `rows` must be between 1 and `kCompletedRowsMax`, which is not checked here: with 0 the
  // subtraction would wrap around. The callers run `completed_row_binds` first, and it refuses
  // other counts.
  std::shared_ptr<const std::string> get(size_t rows, bool has_ns) {
    // Held while the text is made too, so two threads asking for the same combination end up
    // sharing one string.
    std::lock_guard lock(mu_);
    // Two neighbouring entries per row count: one row gives index 0 without a namespace and 1 with
    // it, two rows give 2 and 3, and the maximum count ends at the last entry.
    std::shared_ptr<const std::string>& text = texts_[(rows - 1) * 2 + (has_ns ? 1 : 0)];
    if (!text) text = std::make_shared<const std::string>(make_(rows, has_ns));
    return text;
  }

 private:
  std::string (*make_)(size_t, bool);
  std::mutex mu_;
  // An entry is null until its combination is first asked for, and is not replaced afterwards.
  // Guarded by `mu_`.
  std::array<std::shared_ptr<const std::string>, kCompletedRowsMax * 2> texts_;
};

// WITH `done` (...) AS (VALUES ...): the rows, 6 markers each.
std::string completed_rows_cte(size_t rows) {
  // The column order is the order in which `completed_row_binds` pushes each row's six values.
  // Backquoted names and ? markers are accepted by SQLite but not by PostgreSQL, and the functions
  // built on this text take no dialect.
  std::string text =
      "WITH `done` (`id`, `result`, `attempt`, `metric_id`, `task_name`, `wall_time_ns`) AS (VALUES ";
  for (size_t i = 0; i < rows; ++i) text += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
  return text + ") ";
}

// The jobs of the rows that complete: the rows drive the loop (each finds its job by id), the
// status test reads the row found instead of choosing the status index.
std::string completed_jobs_from(bool has_ns) {
  // In SQLite, CROSS JOIN fixes `done` as the outer loop, and the unary + keeps the status test
  // from using an index. A row with an attempt matches only while the job's retry_count equals it:
  // attempt 2 finds nothing once the job is at 3. A row without one matches at any count. Rows
  // that do not match are left out without an error. The status marker, then the optional
  // namespace marker, come last in the statement.
  return std::string(" FROM `done` CROSS JOIN `jobs` WHERE `jobs`.`id` = `done`.`id` AND +`jobs`.`status` = ? AND "
                     "(`done`.`attempt` IS NULL OR `jobs`.`retry_count` = `done`.`attempt`)") +
         (has_ns ? " AND `jobs`.`namespace` = ?" : "");
}

std::string archive_completed_text(size_t rows, bool has_ns) {
  // The three lists grow in the same loop, which keeps each selected value under its column.
  std::string columns, select, update;
  for (const InsertField& f : archived_insert_fields()) {
    const std::string name = fmt::format("`{}`", f.column.name());
    columns += (columns.empty() ? "" : ", ") + name;
    std::string value = "`jobs`." + name;
    // These markers appear in field order, status before completed_at, and
    // `archive_completed_jobs` binds them in that order. Moving either field in the insert list
    // past the other would require swapping the binds.
    if (f.column.name() == a::status.name() || f.column.name() == a::completed_at.name()) value = "?";
    // The result comes from the batch and not from the live job row, so a row without one archives
    // NULL.
    if (f.column.name() == a::result.name()) value = "`done`.`result`";
    select += (select.empty() ? "" : ", ") + value;
    if (f.column.name() != a::id.name()) update += fmt::format("{}{} = excluded.{}", update.empty() ? "" : ", ", name, name);
  }
  // SQLite needs a WHERE clause in the SELECT here: without it, the parser would take the ON of ON
  // CONFLICT for a join condition. `completed_jobs_from` always supplies one.
  return completed_rows_cte(rows) + "INSERT INTO `archived_jobs` (" + columns + ") SELECT " + select +
         completed_jobs_from(has_ns) + " ON CONFLICT (`id`) DO UPDATE SET " + update;
}

std::string task_metrics_completed_text(size_t rows, bool has_ns) {
  // Uses the same join as the archive statement, so the two pick the same jobs as long as the live
  // rows do not change in between. The namespace is copied from the job, while the task name comes
  // from the batch row. The three markers are memory_bytes, succeeded and recorded_at, ahead of
  // the filter's markers.
  return completed_rows_cte(rows) +
         "INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, `succeeded`, "
         "`recorded_at`, `namespace`) SELECT `done`.`metric_id`, `done`.`task_name`, `jobs`.`id`, "
         "`done`.`wall_time_ns`, ?, ?, ?, `jobs`.`namespace`" +
         completed_jobs_from(has_ns);
}

// Produces the leading binds shared by both statements, six per row in the order of the `done`
// columns. The range check also protects the index computed in `CompletionTexts::get`, so this has
// to run first.
Result<BindList> completed_row_binds(std::span<const CompletedRow> rows) {
  if (rows.empty() || rows.size() > kCompletedRowsMax) {
    SqlError e;
    e.message = fmt::format("a batch completion statement takes 1 to {} rows, not {}", kCompletedRowsMax, rows.size());
    return CoreError::storage(std::move(e));
  }
  BindList binds;
  // The 5 is the longest tail, that of the metrics statement: three values, the status and the
  // namespace. Two rows with a namespace need 2 * 6 + 5 = 17 binds.
  binds.reserve(rows.size() * 6 + 5);
  for (const CompletedRow& r : rows) {
    binds.push_back(BindValue::text(r.job_id));
    binds.push_back(r.result ? BindValue::blob(*r.result) : BindValue::null(T::Blob));
    // A NULL attempt switches off the retry_count test for this row.
    binds.push_back(r.attempt ? BindValue::i32(*r.attempt) : BindValue::null(T::Int32));
    binds.push_back(BindValue::text(r.metric_id));
    binds.push_back(BindValue::text(r.task_name));
    binds.push_back(BindValue::i64(r.wall_time_ns));
  }
  return binds;
}

// Must be the last binds pushed. The namespace is added under the same condition that put its
// marker into the text; otherwise the number of binds and markers would differ.
void push_completed_filter(BindList& binds, const std::optional<std::string>& ns) {
  binds.push_back(status_value(JobStatus::Running));
  if (ns) binds.push_back(BindValue::text(*ns));
}

}  // namespace

// Copies the running jobs named in `rows` into the archive as complete at `now`. The live rows
// stay in `jobs`, so removing them is a separate step that has to come afterwards.
Result<Statement> archive_completed_jobs(std::span<const CompletedRow> rows, int64_t now,
                                         const std::optional<std::string>& ns) {
  // Each of the two functions has its own static cache, because the entries are keyed only by row
  // count and namespace test, not by which statement they hold.
  static CompletionTexts texts(archive_completed_text);
  // Fails for an empty or oversized batch before the text is looked up.
  KORVEL_ASSIGN_OR_RETURN(BindList binds, completed_row_binds(rows));
  // Complete is the new status to store; the Running pushed later is the status the live job must
  // still have.
  binds.push_back(status_value(JobStatus::Complete));
  binds.push_back(BindValue::i64(now));
  push_completed_filter(binds, ns);
  return Statement(texts.get(rows.size(), ns.has_value()), std::move(binds));
}

// Adds one metrics row per job that the batch completes. It depends on the live row still being
// there and running, just as the archive statement does.
Result<Statement> insert_task_metrics_of_completed_jobs(std::span<const CompletedRow> rows, int64_t now,
                                                        const std::optional<std::string>& ns) {
  static CompletionTexts texts(task_metrics_completed_text);
  KORVEL_ASSIGN_OR_RETURN(BindList binds, completed_row_binds(rows));
  // Bound in marker order: memory_bytes as 0, succeeded as true, recorded_at as `now`.
  binds.push_back(BindValue::i64(0));
  binds.push_back(BindValue::boolean(true));
  binds.push_back(BindValue::i64(now));
  push_completed_filter(binds, ns);
  return Statement(texts.get(rows.size(), ns.has_value()), std::move(binds));
}

// Overwrites the archived payload and result with those of the live job of the same id. A scalar
// subquery that finds no row yields NULL, so this must run while the live row still exists.
Result<Statement> update_archived_jobs_bytes_from_jobs(Dialect d, std::string id) {
  namespace j = schema::jobs;
  // Both subqueries and the outer WHERE refer to slot 0, so the single id argument serves all
  // three.
  auto live = [](Column c) { return subquery(Select(j::table).columns({col(c)}).where(col_eq(j::id, 0, T::Text))); };
  static const CachedStatement stmt(Update(a::table)
                                        .set(a::payload, live(j::payload))
                                        .set(a::result, live(j::result))
                                        .where(col_eq(a::id, 0, T::Text)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id))));
}

// The whole id list fills one slot as a single list value.
Result<Statement> delete_from_archived_jobs_by_id(Dialect d, std::vector<std::string> ids) {
  static const CachedStatement stmt(Delete(a::table).where(in_list(col(a::id), 0, T::TextList)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(ids))));
}

// The limit is a slot like any other, so the 1 has to be bound as the second argument.
Result<Statement> select_archived_jobs_by_id(Dialect d, std::string id) {
  static const CachedStatement stmt(
      Select(a::table).columns(archived_job_full_columns()).where(col_eq(a::id, 0, T::Text)).limit(1));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), BindValue::i64(1)));
}

// Picks complete jobs that finished strictly before the cutoff, whether or not they carry a TTL of
// their own. There is no ordering, so when more rows qualify than the limit allows, which ones
// come back is unspecified.
Result<Statement> select_archived_jobs_ids_by_status_completed_at(Dialect d, int64_t cutoff, int64_t limit) {
  static const CachedStatement stmt(
      Select(a::table)
          .columns({col(a::id)})
          .where(and_(col_eq(a::status, 0, T::Int32), lt(col(a::completed_at), i64_param(1))))
          .limit(2));
  return stmt.bind(d, Args::of(status_value(JobStatus::Complete), BindValue::i64(cutoff), BindValue::i64(limit)));
}

// Covers archived jobs of any status, but only those without their own TTL. The next function
// takes those that have one, so no job is picked by both.
Result<Statement> select_archived_jobs_ids_by_result_ttl_ms_null_completed_at(Dialect d, int64_t cutoff,
                                                                              int64_t limit) {
  static const CachedStatement stmt(
      Select(a::table).columns({col(a::id)}).where(retention_window_expired()).limit(1));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff), BindValue::i64(limit)));
}

// Here the first argument is the current time, not a cutoff: each row's own TTL sets its deadline.
Result<Statement> select_archived_jobs_ids_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
    Dialect d, int64_t now, int64_t limit) {
  static const CachedStatement stmt(Select(a::table).columns({col(a::id)}).where(result_ttl_expired()).limit(1));
  return stmt.bind(d, Args::of(BindValue::i64(now), BindValue::i64(limit)));
}

// Shares its condition with the matching id query, so both judge a row alike for the same cutoff.
Result<Statement> select_archived_jobs_count_by_result_ttl_ms_null_completed_at(Dialect d, int64_t cutoff) {
  static const CachedStatement stmt(Select(a::table).columns({count_star()}).where(retention_window_expired()));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff)));
}

Result<Statement> select_archived_jobs_count_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
    Dialect d, int64_t now) {
  static const CachedStatement stmt(Select(a::table).columns({count_star()}).where(result_ttl_expired()));
  return stmt.bind(d, Args::of(BindValue::i64(now)));
}

// Counts the listed jobs that are archived with a status other than complete. If "a" is complete,
// "b" has another status and "c" is not archived, the count is 1.
Result<Statement> select_archived_jobs_count_by_id_status(Dialect d, std::vector<std::string> ids) {
  static const CachedStatement stmt(
      Select(a::table)
          .columns({count_star()})
          .where(and_(in_list(col(a::id), 0, T::TextList), ne(col(a::status), i32_param(1)))));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(ids)), status_value(JobStatus::Complete)));
}

// With both slots empty neither condition is rendered, and the counts cover the whole archive.
Result<Statement> select_archived_jobs_status_id_all_grouped(Dialect d) {
  return status_counts(false).bind(d, Args());
}

// The namespace must be set at slot 1 explicitly; passed as the first argument it would filter on
// the queue.
Result<Statement> select_archived_jobs_status_id_by_namespace_grouped(Dialect d, std::string ns) {
  return status_counts(false).bind(d, Args().set(1, BindValue::text(std::move(ns))));
}

Result<Statement> select_archived_jobs_status_id_by_queue_grouped(Dialect d, std::string queue) {
  return status_counts(false).bind(d, Args::of(BindValue::text(std::move(queue))));
}

Result<Statement> select_archived_jobs_status_id_by_queue_namespace_grouped(Dialect d, std::string queue,
                                                                            std::string ns) {
  return status_counts(false).bind(d, Args::of(BindValue::text(std::move(queue)), BindValue::text(std::move(ns))));
}

Result<Statement> select_archived_jobs_queue_status_id_all_grouped(Dialect d) {
  return status_counts(true).bind(d, Args());
}

// As in the ungrouped variant, slot 0 stays empty so that the counts span all queues.
Result<Statement> select_archived_jobs_queue_status_id_by_namespace_grouped(Dialect d, std::string ns) {
  return status_counts(true).bind(d, Args().set(1, BindValue::text(std::move(ns))));
}

// Without a namespace the page spans all of them, unlike the trim queries, where no namespace
// means only jobs that have none. Jobs without a completion time sort last.
Result<Statement> select_archived_jobs_page(Dialect d, std::optional<std::string> ns, int64_t limit,
                                            int64_t offset) {
  static const CachedStatement stmt(Select(a::table)
                                        .columns(archived_job_summary_columns())
                                        .where(all_of({Cond(col_eq(a::ns, 0, T::Text), 0)}))
                                        .order_by({desc(col(a::completed_at), Nulls::Last)})
                                        .limit(1)
                                        .offset(2));
  return stmt.bind(d, Args::of(text_if(ns), BindValue::i64(limit), BindValue::i64(offset)));
}

// Continues from a cursor instead of skipping rows, so a deep page does not have to step over the
// earlier ones. Without a cursor it returns the first page.
Result<Statement> select_archived_jobs_page_after(Dialect d, std::optional<std::string> ns,
                                                  std::optional<records::KeysetCursor> cursor, int64_t limit) {
  static const CachedStatement stmt(
      Select(a::table)
          .columns(archived_job_summary_columns())
          .where(all_of({Cond(col_eq(a::ns, 0, T::Text), 0), Cond(keyset_before(a::completed_at, 1, 2), 1)}))
          .order_by(keyset_order(desc(col(a::completed_at), Nulls::Last)))
          .limit(3));
  Args args = Args::of(text_if(ns));
  // Slot 1 decides whether the keyset condition is rendered, and that condition also reads slot 2,
  // so the two are set together or not at all.
  if (cursor) {
    args.set(1, BindValue::i64(cursor->value));
    args.set(2, BindValue::text(std::move(cursor->id)));
  }
  // Set by number because slots 1 and 2 may be empty; the limit keeps slot 3 either way.
  args.set(3, BindValue::i64(limit));
  return stmt.bind(d, std::move(args));
}

// Leaves slots 8 and 9 unset, so the shared filters render without the keyset condition, and
// paging rests on limit and offset alone.
Result<Statement> select_archived_jobs_listing_page(Dialect d, JobListFilter filter, int64_t limit, int64_t offset) {
  static const CachedStatement stmt(Select(a::table)
                                        .columns(archived_job_summary_columns())
                                        .where(listing_filters())
                                        .order_by({desc(a::created_at)})
                                        .limit(10)
                                        .offset(11));
  Args args = listing_args(filter);
  args.set(10, BindValue::i64(limit));
  args.set(11, BindValue::i64(offset));
  return stmt.bind(d, std::move(args));
}

// Uses the same filters as the offset page, but orders by created_at and then id, both descending.
// The id breaks ties, so jobs created at the same moment are neither repeated nor skipped between
// pages.
Result<Statement> select_archived_jobs_listing_page_after(Dialect d, JobListFilter filter,
                                                          std::optional<JobCursor> cursor, int64_t limit) {
  static const CachedStatement stmt(Select(a::table)
                                        .columns(archived_job_summary_columns())
                                        .where(listing_filters())
                                        .order_by(keyset_order(desc(a::created_at)))
                                        .limit(10));
  Args args = listing_args(filter);
  // Slot 8 switches the keyset condition on and slot 9 completes it, so both come from the same
  // cursor.
  if (cursor) {
    args.set(8, BindValue::i64(cursor->created_at));
    args.set(9, BindValue::text(std::move(cursor->id)));
  }
  args.set(10, BindValue::i64(limit));
  return stmt.bind(d, std::move(args));
}

// Returns the ids to trim first: earliest completion first, ties by id, jobs without a completion
// time last. No namespace selects only the jobs that have none.
Result<Statement> select_archived_jobs_ids_oldest_in_namespace(Dialect d, std::optional<std::string> ns,
                                                               int64_t limit) {
  static const CachedStatement stmt(Select(a::table)
                                        .columns({col(a::id)})
                                        .where(namespace_scope(0))
                                        .order_by({asc(col(a::completed_at), Nulls::Last), asc(a::id)})
                                        .limit(1));
  return stmt.bind(d, Args::of(text_if(ns), BindValue::i64(limit)));
}

// Uses the same scope as the oldest-ids query, so the count refers to the rows that query draws
// from.
Result<Statement> select_archived_jobs_count_in_namespace(Dialect d, std::optional<std::string> ns) {
  static const CachedStatement stmt(Select(a::table).columns({count_star()}).where(namespace_scope(0)));
  return stmt.bind(d, Args::of(text_if(ns)));
}

// The row must come from a select of the full columns; the summary readers below need the shorter
// list. Any other width is refused by `read_job`.
Result<Job> read_archived_job(const SqliteRow& row) { return read_job(row, true); }
Result<Job> read_archived_job(const PgRow& row) { return read_job(row, true); }
Result<Job> read_archived_job_summary(const SqliteRow& row) { return read_job(row, false); }
Result<Job> read_archived_job_summary(const PgRow& row) { return read_job(row, false); }

namespace {

// A batch-completion statement over two rows, without and with a namespace.
Result<std::vector<Statement>> without_and_with_namespace(
    Result<Statement> (*render)(std::span<const CompletedRow>, int64_t, const std::optional<std::string>&)) {
  // One row carries a result and an attempt and the other has neither, so both the value and the
  // NULL binds are exercised.
  const std::vector<CompletedRow> rows = {CompletedRow{"a", Bytes{1}, 2, "m1", "t", 10},
                                          CompletedRow{"b", std::nullopt, std::nullopt, "m2", "t", 20}};
  std::vector<Statement> out;
  // The namespace changes the text itself, not just the binds, hence one statement for each case.
  for (const std::optional<std::string>& ns : {std::optional<std::string>(), std::optional<std::string>("ns")}) {
    KORVEL_ASSIGN_OR_RETURN(Statement s, render(rows, 5, ns));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Pairs statement names with functions that render them using made-up arguments. The lambdas run
// after this function has returned, so those that need its locals capture them by value.
std::vector<StatementSample> archive_samples() {
  auto job = [] {
    Job j;
    j.id = "00000000-0000-7000-8000-000000000001";
    j.queue = "default";
    j.task_name = "task";
    j.payload = {1, 2, 3};
    j.status = JobStatus::Complete;
    j.created_at = 1000;
    j.scheduled_at = 1000;
    j.started_at = 1100;
    j.completed_at = 1200;
    j.max_retries = 3;
    j.result = Bytes{4};
    j.timeout_ms = 300000;
    j.progress = 100;
    j.metadata = "{}";
    j.ns = "ns";
    j.enqueued_by = "me";
    return j;
  };
  // Sets each of the eight filters, so that none of the listing conditions drops out of the
  // rendered samples.
  JobListFilter every;
  every.status = JobStatus::Complete;
  every.queue = "default";
  every.task_name = "task";
  every.metadata_like = "k";
  every.error_like = "e";
  every.created_after = 1;
  every.created_before = 2;
  every.ns = "ns";
  const std::vector<std::string> ids = {"a", "b"};
  using S = StatementSample;
  return {
      S{"insert_into_archived_jobs", [=](Dialect d) { return one(insert_into_archived_jobs(d, job())); }},
      S{"upsert_archived_jobs", [=](Dialect d) { return one(upsert_archived_jobs(d, job())); }},
      S{"upsert_archived_jobs_batch",
        [=](Dialect d) {
          // The second job has its own id, so the batch does not upsert one row twice, and no
          // result, which covers an absent value next to a present one.
          Job second = job();
          second.id = "b";
          second.result.reset();
          const Job jobs[] = {job(), second};
          return upsert_archived_jobs_batch(d, jobs);
        }},
      S{"archive_completed_jobs", [](Dialect) { return without_and_with_namespace(archive_completed_jobs); }, false,
        true},
      S{"insert_task_metrics_of_completed_jobs",
        [](Dialect) { return without_and_with_namespace(insert_task_metrics_of_completed_jobs); }, false, true},
      S{"update_archived_jobs_bytes_from_jobs",
        [](Dialect d) { return one(update_archived_jobs_bytes_from_jobs(d, "a")); }},
      S{"delete_from_archived_jobs_by_id", [=](Dialect d) { return one(delete_from_archived_jobs_by_id(d, ids)); }},
      S{"select_archived_jobs_by_id", [](Dialect d) { return one(select_archived_jobs_by_id(d, "a")); }},
      S{"select_archived_jobs_ids_by_status_completed_at",
        [](Dialect d) { return one(select_archived_jobs_ids_by_status_completed_at(d, 5, 500)); }},
      S{"select_archived_jobs_ids_by_result_ttl_ms_null_completed_at",
        [](Dialect d) { return one(select_archived_jobs_ids_by_result_ttl_ms_null_completed_at(d, 5, 500)); }},
      S{"select_archived_jobs_ids_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms",
        [](Dialect d) {
          return one(
              select_archived_jobs_ids_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
                  d, 5, 500));
        }},
      S{"select_archived_jobs_count_by_result_ttl_ms_null_completed_at",
        [](Dialect d) { return one(select_archived_jobs_count_by_result_ttl_ms_null_completed_at(d, 5)); }},
      S{"select_archived_jobs_count_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms",
        [](Dialect d) {
          return one(
              select_archived_jobs_count_by_result_ttl_ms_notnull_completed_at_notnull_completed_at_result_ttl_ms(
                  d, 5));
        }},
      S{"select_archived_jobs_count_by_id_status",
        [=](Dialect d) { return one(select_archived_jobs_count_by_id_status(d, ids)); }},
      S{"select_archived_jobs_status_id_all_grouped",
        [](Dialect d) { return one(select_archived_jobs_status_id_all_grouped(d)); }},
      S{"select_archived_jobs_status_id_by_queue_namespace_grouped",
        [](Dialect d) { return one(select_archived_jobs_status_id_by_queue_namespace_grouped(d, "q", "ns")); }},
      S{"select_archived_jobs_queue_status_id_by_namespace_grouped",
        [](Dialect d) { return one(select_archived_jobs_queue_status_id_by_namespace_grouped(d, "ns")); }},
      S{"select_archived_jobs_page", [](Dialect d) { return one(select_archived_jobs_page(d, "ns", 10, 0)); }},
      S{"select_archived_jobs_page_after",
        [](Dialect d) {
          return one(select_archived_jobs_page_after(d, "ns", records::KeysetCursor{5, "a"}, 10));
        }},
      S{"select_archived_jobs_listing_page",
        [=](Dialect d) { return one(select_archived_jobs_listing_page(d, every, 10, 20)); }},
      S{"select_archived_jobs_listing_page_after",
        [=](Dialect d) { return one(select_archived_jobs_listing_page_after(d, every, JobCursor{5, "a"}, 10)); }},
      S{"select_archived_jobs_ids_oldest_in_namespace",
        [](Dialect d) { return one(select_archived_jobs_ids_oldest_in_namespace(d, std::nullopt, 500)); }},
      S{"select_archived_jobs_count_in_namespace",
        [](Dialect d) { return one(select_archived_jobs_count_in_namespace(d, "ns")); }},
  };
}

}  // namespace korvel::sql
