/*
 * Builds the SQL that writes, prunes and reads the task log, task metric, replay history and audit
 * tables, and turns result rows back into records. Each statement function keeps one static
 * CachedStatement, built on its first call, and binds the arguments of every call to it for the
 * dialect asked for; nothing here runs SQL. Placeholders, optional conditions and limits name an
 * argument by its zero-based index, so a builder chain and the Args list under it must change
 * together. The row readers take columns by position and depend in the same way on the order of
 * the column lists.
 */
#include "core/sql/statements/logs_metrics_audit.h"

#include "core/sql/statements/row_read.h"

namespace korvel::sql {
namespace {

namespace tl = schema::task_logs;
namespace tm = schema::task_metrics;
namespace rh = schema::replay_history;
namespace al = schema::audit_log;
using T = BindType;

// Keeps the order given: it becomes the SELECT order, which the row readers index into.
std::vector<Expr> cols(std::initializer_list<Column> cs) {
  std::vector<Expr> out;
  out.reserve(cs.size());
  for (const Column& c : cs) out.push_back(col(c));
  return out;
}

// DELETE FROM t WHERE ("t"."c" = ANY($1)), bound with one text list.
Delete delete_in_list(Column c, Table t) { return Delete(t).where(in_list(col(c), 0, T::TextList)); }

// The whole list is a single argument at index 0, the index `delete_in_list` names. Three ids
// still make one argument, not three.
Args id_list(std::vector<std::string> ids) { return Args::of(BindValue::text_list(std::move(ids))); }

// One template serves both drivers: `Row` is SqliteRow or PgRow, which offer the same getters.
// Positions 0 to 7 follow `task_logs_columns()`, so a column added or moved there needs the same
// change here.
template <class Row>
Result<LogEntry> log_from(const Row& r) {
  // Comes before the getters so that a result of another width ends in an error instead of being
  // read at wrong positions. It compares the number of columns, not their names.
  KORVEL_TRY(r.expect_columns(8));
  LogEntry e;
  KORVEL_ASSIGN_OR_RETURN(e.id, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(e.job_id, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(e.task_name, r.text(2));
  KORVEL_ASSIGN_OR_RETURN(e.level, r.text(3));
  KORVEL_ASSIGN_OR_RETURN(e.message, r.text(4));
  // `extra` and `ns` are the two optional fields of the insert, hence the optional getter; the
  // other columns are written on every insert.
  KORVEL_ASSIGN_OR_RETURN(e.extra, r.opt_text(5));
  KORVEL_ASSIGN_OR_RETURN(e.logged_at, r.i64(6));
  KORVEL_ASSIGN_OR_RETURN(e.ns, r.opt_text(7));
  return e;
}

// Follows `task_metrics_columns()`, where `task_name` (1) comes before `job_id` (2), the reverse
// of a log row. Both are text, so swapping them would fill the wrong members without a type error.
template <class Row>
Result<MetricEntry> metric_from(const Row& r) {
  // Log and replay rows are eight columns wide too, so this check cannot tell them from a metric
  // row; the caller has to pair the reader with the right SELECT.
  KORVEL_TRY(r.expect_columns(8));
  MetricEntry e;
  KORVEL_ASSIGN_OR_RETURN(e.id, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(e.task_name, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(e.job_id, r.text(2));
  KORVEL_ASSIGN_OR_RETURN(e.wall_time_ns, r.i64(3));
  KORVEL_ASSIGN_OR_RETURN(e.memory_bytes, r.i64(4));
  // SQLite has no boolean storage class, so the value needs a getter of its own, which each row
  // type supplies.
  KORVEL_ASSIGN_OR_RETURN(e.succeeded, r.boolean(5));
  KORVEL_ASSIGN_OR_RETURN(e.recorded_at, r.i64(6));
  KORVEL_ASSIGN_OR_RETURN(e.ns, r.opt_text(7));
  return e;
}

// Follows `replay_history_columns()`: the four required columns come first, then two nullable
// pairs, each with the original's value before the replay's.
template <class Row>
Result<ReplayHistoryEntry> replay_from(const Row& r) {
  KORVEL_TRY(r.expect_columns(8));
  ReplayHistoryEntry e;
  KORVEL_ASSIGN_OR_RETURN(e.id, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(e.original_job_id, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(e.replay_job_id, r.text(2));
  KORVEL_ASSIGN_OR_RETURN(e.replayed_at, r.i64(3));
  // Results are raw bytes and errors are text; each of the four can be absent on its own, so none
  // of them implies another.
  KORVEL_ASSIGN_OR_RETURN(e.original_result, r.opt_bytes(4));
  KORVEL_ASSIGN_OR_RETURN(e.replay_result, r.opt_bytes(5));
  KORVEL_ASSIGN_OR_RETURN(e.original_error, r.opt_text(6));
  KORVEL_ASSIGN_OR_RETURN(e.replay_error, r.opt_text(7));
  return e;
}

// Follows `audit_log_columns()`. The optional columns, `target_kind` and `target`, sit in the
// middle at 6 and 7, with required ones after them.
template <class Row>
Result<AuditRecord> audit_from(const Row& r) {
  KORVEL_TRY(r.expect_columns(11));
  AuditRecord e;
  KORVEL_ASSIGN_OR_RETURN(e.id, r.text(0));
  // Read as required text: an audit record carries a namespace every time, while in log and metric
  // rows it is optional.
  KORVEL_ASSIGN_OR_RETURN(e.ns, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(e.at_ms, r.i64(2));
  KORVEL_ASSIGN_OR_RETURN(e.token_id, r.text(3));
  KORVEL_ASSIGN_OR_RETURN(e.principal, r.text(4));
  KORVEL_ASSIGN_OR_RETURN(e.operation, r.text(5));
  KORVEL_ASSIGN_OR_RETURN(e.target_kind, r.opt_text(6));
  KORVEL_ASSIGN_OR_RETURN(e.target, r.opt_text(7));
  KORVEL_ASSIGN_OR_RETURN(e.outcome, r.text(8));
  KORVEL_ASSIGN_OR_RETURN(e.principal_kind, r.text(9));
  KORVEL_ASSIGN_OR_RETURN(e.access, r.text(10));
  return e;
}

}  // namespace

// The column order `log_from` relies on. The list is a function-local static, so it is built once,
// on first use, and the returned reference stays valid between calls.
const std::vector<Expr>& task_logs_columns() {
  static const std::vector<Expr> list =
      cols({tl::id, tl::job_id, tl::task_name, tl::level, tl::message, tl::extra, tl::logged_at, tl::ns});
  return list;
}

// The column order `metric_from` relies on; `select_task_metrics_since` selects exactly this list.
const std::vector<Expr>& task_metrics_columns() {
  static const std::vector<Expr> list = cols({tm::id, tm::task_name, tm::job_id, tm::wall_time_ns, tm::memory_bytes,
                                              tm::succeeded, tm::recorded_at, tm::ns});
  return list;
}

// The column order `replay_from` relies on; note that both results come before both errors.
const std::vector<Expr>& replay_history_columns() {
  static const std::vector<Expr> list =
      cols({rh::id, rh::original_job_id, rh::replay_job_id, rh::replayed_at, rh::original_result, rh::replay_result,
            rh::original_error, rh::replay_error});
  return list;
}

// The column order `audit_from` relies on, eleven columns in all.
const std::vector<Expr>& audit_log_columns() {
  static const std::vector<Expr> list =
      cols({al::id, al::ns, al::at_ms, al::token_id, al::principal, al::operation, al::target_kind, al::target,
            al::outcome, al::principal_kind, al::access});
  return list;
}

// ---- inserts --------------------------------------------------------------------------------

Result<Statement> insert_into_task_logs(Dialect d, const LogEntry& e) {
  // Initialised once, and C++ makes that initialisation thread-safe. The chain must not depend on
  // the arguments of the call, since the first caller's version would serve all later ones;
  // whatever varies goes through `bind`.
  static const CachedStatement stmt(Insert(tl::table)
                                        .field(tl::id, T::Text)
                                        .field(tl::job_id, T::Text)
                                        .field(tl::task_name, T::Text)
                                        .field(tl::level, T::Text)
                                        .field(tl::message, T::Text)
                                        .optional_field(tl::extra, T::Text)
                                        .field(tl::logged_at, T::Int64)
                                        .optional_field(tl::ns, T::Text));
  // One value for each field, in field order. An absent optional still takes its place through
  // `text_if`: with no `extra` there are eight arguments all the same, and `logged_at` stays at
  // index 6.
  return stmt.bind(d, Args::of(BindValue::text(e.id), BindValue::text(e.job_id), BindValue::text(e.task_name),
                               BindValue::text(e.level), BindValue::text(e.message), text_if(e.extra),
                               BindValue::i64(e.logged_at), text_if(e.ns)));
}

namespace {

// Shared by the single and the batch insert, so both write the same fields in the order
// `task_metrics_values` supplies them.
Insert task_metrics_insert() {
  return Insert(tm::table)
      .field(tm::id, T::Text)
      .field(tm::task_name, T::Text)
      .field(tm::job_id, T::Text)
      .field(tm::wall_time_ns, T::Int64)
      .field(tm::memory_bytes, T::Int64)
      .field(tm::succeeded, T::Bool)
      .field(tm::recorded_at, T::Int64)
      .optional_field(tm::ns, T::Text);
}

// Must list its eight values in the field order of `task_metrics_insert`. Several neighbours have
// the same type (`wall_time_ns` and `memory_bytes`, for instance), so a swap would still bind.
Args task_metrics_values(const MetricEntry& e) {
  return Args::of(BindValue::text(e.id), BindValue::text(e.task_name), BindValue::text(e.job_id),
                  BindValue::i64(e.wall_time_ns), BindValue::i64(e.memory_bytes), BindValue::boolean(e.succeeded),
                  BindValue::i64(e.recorded_at), text_if(e.ns));
}

}  // namespace

Result<Statement> insert_into_task_metrics(Dialect d, const MetricEntry& e) {
  static const CachedStatement stmt(task_metrics_insert());
  return stmt.bind(d, task_metrics_values(e));
}

// Needs a cached statement of its own because the multi-row setting for SQLite belongs to the
// builder, not to the bind. `bind_rows` takes `task_metrics_values` as a function and applies it
// to the entries; the result is a list, since one batch may take more than one statement.
Result<std::vector<Statement>> insert_into_task_metrics_batch(Dialect d, std::span<const MetricEntry> entries) {
  static const CachedStatement stmt(task_metrics_insert().multi_row_on_sqlite_too());
  return stmt.bind_rows(d, entries, task_metrics_values);
}

// The four outcome columns are optional, so a replay that ended in an error can be stored with
// `replay_error` set and no `replay_result`.
Result<Statement> insert_into_replay_history(Dialect d, const ReplayHistoryEntry& e) {
  static const CachedStatement stmt(Insert(rh::table)
                                        .field(rh::id, T::Text)
                                        .field(rh::original_job_id, T::Text)
                                        .field(rh::replay_job_id, T::Text)
                                        .field(rh::replayed_at, T::Int64)
                                        .optional_field(rh::original_result, T::Blob)
                                        .optional_field(rh::replay_result, T::Blob)
                                        .optional_field(rh::original_error, T::Text)
                                        .optional_field(rh::replay_error, T::Text));
  // `blob_if` does for bytes what `text_if` does for text: indexes 4 and 5 are the results, 6 and
  // 7 the errors, present or not.
  return stmt.bind(d, Args::of(BindValue::text(e.id), BindValue::text(e.original_job_id),
                               BindValue::text(e.replay_job_id), BindValue::i64(e.replayed_at),
                               blob_if(e.original_result), blob_if(e.replay_result), text_if(e.original_error),
                               text_if(e.replay_error)));
}

// Despite the name, nothing is updated: a record that conflicts with a stored row is skipped and
// the stored row stays as it was. Writing the same record again therefore leaves one row, and the
// changed-row count is zero for the repeat.
Result<Statement> upsert_audit_log(Dialect d, const AuditRecord& r) {
  static const CachedStatement stmt(Insert(al::table)
                                        .field(al::id, T::Text)
                                        .field(al::ns, T::Text)
                                        .field(al::at_ms, T::Int64)
                                        .field(al::token_id, T::Text)
                                        .field(al::principal, T::Text)
                                        .field(al::operation, T::Text)
                                        .optional_field(al::target_kind, T::Text)
                                        .optional_field(al::target, T::Text)
                                        .field(al::outcome, T::Text)
                                        .field(al::principal_kind, T::Text)
                                        .field(al::access, T::Text)
                                        .on_conflict_do_nothing());
  // `target_kind` and `target` are the only optional values, at indexes 6 and 7 of eleven.
  return stmt.bind(d, Args::of(BindValue::text(r.id), BindValue::text(r.ns), BindValue::i64(r.at_ms),
                               BindValue::text(r.token_id), BindValue::text(r.principal),
                               BindValue::text(r.operation), text_if(r.target_kind), text_if(r.target),
                               BindValue::text(r.outcome), BindValue::text(r.principal_kind),
                               BindValue::text(r.access)));
}

// ---- deletes --------------------------------------------------------------------------------

Result<Statement> delete_from_task_logs_by_id(Dialect d, std::vector<std::string> ids) {
  // The text has one list parameter, so the same cached statement serves lists of different
  // lengths.
  static const CachedStatement stmt(delete_in_list(tl::id, tl::table));
  return stmt.bind(d, id_list(std::move(ids)));
}

// Matches the owning job, not the log row, so one id may remove many rows or none.
Result<Statement> delete_from_task_logs_by_job_id(Dialect d, std::vector<std::string> job_ids) {
  static const CachedStatement stmt(delete_in_list(tl::job_id, tl::table));
  return stmt.bind(d, id_list(std::move(job_ids)));
}

// Takes metric row ids, the kind `select_task_metrics_ids_by_recorded_at` returns.
Result<Statement> delete_from_task_metrics_by_id(Dialect d, std::vector<std::string> ids) {
  static const CachedStatement stmt(delete_in_list(tm::id, tm::table));
  return stmt.bind(d, id_list(std::move(ids)));
}

// Removes all metric rows of the given jobs, whatever their age or namespace.
Result<Statement> delete_from_task_metrics_by_job_id(Dialect d, std::vector<std::string> job_ids) {
  static const CachedStatement stmt(delete_in_list(tm::job_id, tm::table));
  return stmt.bind(d, id_list(std::move(job_ids)));
}

// Looks at `original_job_id` alone: a row in which a given job is the replay, not the original,
// stays.
Result<Statement> delete_from_replay_history_by_original_job_id(Dialect d, std::vector<std::string> job_ids) {
  static const CachedStatement stmt(delete_in_list(rh::original_job_id, rh::table));
  return stmt.bind(d, id_list(std::move(job_ids)));
}

// Matches by id alone; namespace, age and access are tested earlier, in
// `select_audit_log_ids_before`.
Result<Statement> delete_from_audit_log_by_id(Dialect d, std::vector<std::string> ids) {
  static const CachedStatement stmt(delete_in_list(al::id, al::table));
  return stmt.bind(d, id_list(std::move(ids)));
}

// ---- reads ----------------------------------------------------------------------------------

Result<Statement> select_task_metrics_since(Dialect d, int64_t since, std::optional<std::string> task_name,
                                            std::optional<std::string> ns) {
  // The lower bound is inclusive: with `since` 1000 a row recorded at 1000 is returned and one at
  // 999 is not. The second argument of `Cond` is the index of the value the condition hangs on;
  // when that value is absent the condition is left out. No `ns` thus means rows of all
  // namespaces, not rows whose namespace is NULL.
  static const CachedStatement stmt(Select(tm::table)
                                        .columns(task_metrics_columns())
                                        .where(all_of({ge(col(tm::recorded_at), i64_param(0)),
                                                       Cond(col_eq(tm::task_name, 1, T::Text), 1),
                                                       Cond(col_eq(tm::ns, 2, T::Text), 2)}))
                                        .order_by({desc(tm::recorded_at)}));
  // The order must match the indexes above: 0 `since`, 1 `task_name`, 2 `ns`.
  return stmt.bind(d, Args::of(BindValue::i64(since), text_if(task_name), text_if(ns)));
}

// The cutoff is exclusive: with 1000, a row at 999 is selected and one at 1000 is kept. There is
// no ORDER BY, so when more rows match than `limit` allows, which of them come back is
// unspecified.
Result<Statement> select_task_metrics_ids_by_recorded_at(Dialect d, int64_t cutoff, int64_t limit) {
  // `limit(1)` does not mean one row: 1 is the index of the argument that holds the limit.
  static const CachedStatement stmt(
      Select(tm::table).columns({col(tm::id)}).where(lt(col(tm::recorded_at), i64_param(0))).limit(1));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff), BindValue::i64(limit)));
}

// Same test as the id select, without its limit, so it counts all rows older than the cutoff and
// not just one chunk.
Result<Statement> select_task_metrics_count_by_recorded_at(Dialect d, int64_t cutoff) {
  static const CachedStatement stmt(
      Select(tm::table).columns({count_star()}).where(lt(col(tm::recorded_at), i64_param(0))));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff)));
}

// Newest replay first; replays with an equal `replayed_at` come in no fixed order. The job is
// matched as the original, not as the replay.
Result<Statement> select_replay_history_rows_by_original_job_id_order_replayed_at_desc(Dialect d,
                                                                                       std::string original_job_id) {
  static const CachedStatement stmt(Select(rh::table)
                                        .columns(replay_history_columns())
                                        .where(col_eq(rh::original_job_id, 0, T::Text))
                                        .order_by({desc(rh::replayed_at)}));
  return stmt.bind(d, Args::of(BindValue::text(std::move(original_job_id))));
}

// Oldest line first, so the log reads in the order it was written, and without a limit.
// `select_task_logs_filtered` sorts the other way.
Result<Statement> select_task_logs_by_job(Dialect d, std::string job_id, std::optional<std::string> ns) {
  // The namespace test hangs on argument 1: with a namespace given, a job's lines under another
  // one, or under NULL, are not returned.
  static const CachedStatement stmt(
      Select(tl::table)
          .columns(task_logs_columns())
          .where(all_of({col_eq(tl::job_id, 0, T::Text), Cond(col_eq(tl::ns, 1, T::Text), 1)}))
          .order_by({asc(tl::logged_at)}));
  return stmt.bind(d, Args::of(BindValue::text(std::move(job_id)), text_if(ns)));
}

// Sorts newest first before the limit applies, so with 500 matching lines and a limit of 100 the
// latest 100 are returned.
Result<Statement> select_task_logs_filtered(Dialect d, int64_t since, std::optional<std::string> task_name,
                                            std::optional<std::string> level, std::optional<std::string> ns,
                                            int64_t limit) {
  // Three independent optional filters at indexes 1 to 3; the time bound at index 0 is always
  // present and inclusive. `limit(4)` again names an argument, the fifth.
  static const CachedStatement stmt(Select(tl::table)
                                        .columns(task_logs_columns())
                                        .where(all_of({ge(col(tl::logged_at), i64_param(0)),
                                                       Cond(col_eq(tl::task_name, 1, T::Text), 1),
                                                       Cond(col_eq(tl::level, 2, T::Text), 2),
                                                       Cond(col_eq(tl::ns, 3, T::Text), 3)}))
                                        .order_by({desc(tl::logged_at)})
                                        .limit(4));
  // Absent filters keep their places, so `limit` is at index 4 even when `since` is the only other
  // value given.
  return stmt.bind(d, Args::of(BindValue::i64(since), text_if(task_name), text_if(level), text_if(ns),
                               BindValue::i64(limit)));
}

// The log counterpart of the metric id select: exclusive cutoff, no order, `limit` taken from
// argument 1.
Result<Statement> select_task_logs_ids_by_logged_at(Dialect d, int64_t cutoff, int64_t limit) {
  static const CachedStatement stmt(
      Select(tl::table).columns({col(tl::id)}).where(lt(col(tl::logged_at), i64_param(0))).limit(1));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff), BindValue::i64(limit)));
}

// Counts with the same exclusive cutoff as the id select above; the two conditions have to stay
// alike for the count to describe what that select can return.
Result<Statement> select_task_logs_count_by_logged_at(Dialect d, int64_t cutoff) {
  static const CachedStatement stmt(
      Select(tl::table).columns({count_star()}).where(lt(col(tl::logged_at), i64_param(0))));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff)));
}

// Works within one namespace, which is required here, so each namespace can have its own cutoff. A
// given `access` narrows the match to records with that value; without it records of every access
// value match.
Result<Statement> select_audit_log_ids_before(Dialect d, std::string ns, int64_t cutoff,
                                              std::optional<std::string> access, int64_t limit) {
  // The namespace and time tests are unconditional; the access test alone hangs on its argument,
  // at index 2. The limit is argument 3.
  static const CachedStatement stmt(
      Select(al::table)
          .columns({col(al::id)})
          .where(all_of({and_(col_eq(al::ns, 0, T::Text), lt(col(al::at_ms), i64_param(1))),
                         Cond(col_eq(al::access, 2, T::Text), 2)}))
          .limit(3));
  return stmt.bind(d, Args::of(BindValue::text(std::move(ns)), BindValue::i64(cutoff), text_if(access),
                               BindValue::i64(limit)));
}

// ---- row readers ----------------------------------------------------------------------------

Result<LogEntry> read_log_entry(const SqliteStatement& row) { return log_from(SqliteRow(row)); }
// The PostgreSQL readers pick one row of a complete result by index, while the SQLite ones read
// the row the statement currently stands on. Both go through the same template, so one column
// order holds for the two.
Result<LogEntry> read_log_entry(const PgResult& rows, int row) { return log_from(PgRow(rows, row)); }
Result<MetricEntry> read_metric_entry(const SqliteStatement& row) { return metric_from(SqliteRow(row)); }
Result<MetricEntry> read_metric_entry(const PgResult& rows, int row) { return metric_from(PgRow(rows, row)); }
Result<ReplayHistoryEntry> read_replay_history_entry(const SqliteStatement& row) {
  return replay_from(SqliteRow(row));
}
Result<ReplayHistoryEntry> read_replay_history_entry(const PgResult& rows, int row) {
  return replay_from(PgRow(rows, row));
}
Result<AuditRecord> read_audit_record(const SqliteStatement& row) { return audit_from(SqliteRow(row)); }
Result<AuditRecord> read_audit_record(const PgResult& rows, int row) { return audit_from(PgRow(rows, row)); }

// ---- samples --------------------------------------------------------------------------------

std::vector<StatementSample> logs_metrics_audit_samples() {
  // The sample records mix present and absent optionals: the log has a namespace but no `extra`,
  // the metric has no namespace, and the replay has an original result and a replay error but not
  // their counterparts.
  LogEntry log{"l1", "j1", "t", "info", "hello", std::nullopt, 1000, "ns"};
  MetricEntry metric{"m1", "t", "j1", 5000, 1024, true, 1000, std::nullopt};
  ReplayHistoryEntry replay{"r1", "j1", "j2", 1000, Bytes{1}, std::nullopt, std::nullopt, "boom"};
  // `principal_kind` and `access` are not set below and keep the defaults of AuditRecord.
  AuditRecord audit;
  audit.id = "a1";
  audit.ns = "default";
  audit.at_ms = 1000;
  audit.token_id = "tok";
  audit.principal = "alice";
  audit.operation = "jobs.cancel";
  audit.target_kind = "job";
  audit.target = "j1";
  audit.outcome = "OK";
  // Adapts a builder of a single statement to the list a StatementSample returns, by way of `one`.
  // The function is captured by copy because the sample is called after this function has
  // returned.
  auto both = [](std::string name, std::function<Result<Statement>(Dialect)> f) {
    return StatementSample{std::move(name), [f](Dialect d) { return one(f(d)); }};
  };
  const std::vector<std::string> ids = {"a", "b"};
  // The lambdas capture by value for the same reason. The audit delete is given an empty id list
  // and the select by job no namespace, so these two forms are sampled as well.
  return {
      both("insert_into_task_logs", [=](Dialect d) { return insert_into_task_logs(d, log); }),
      both("insert_into_task_metrics", [=](Dialect d) { return insert_into_task_metrics(d, metric); }),
      StatementSample{"insert_into_task_metrics_batch",
                      [=](Dialect d) {
                        // The two rows differ in `ns`, absent in the first and set in the second,
                        // so the batch covers rows with and without an optional value side by
                        // side.
                        MetricEntry first = metric;
                        first.id = "m2";
                        MetricEntry second = metric;
                        second.id = "m3";
                        second.ns = "ns";
                        const MetricEntry entries[] = {first, second};
                        return insert_into_task_metrics_batch(d, entries);
                      }},
      both("insert_into_replay_history", [=](Dialect d) { return insert_into_replay_history(d, replay); }),
      both("upsert_audit_log", [=](Dialect d) { return upsert_audit_log(d, audit); }),
      both("delete_from_task_logs_by_id", [=](Dialect d) { return delete_from_task_logs_by_id(d, ids); }),
      both("delete_from_task_logs_by_job_id", [=](Dialect d) { return delete_from_task_logs_by_job_id(d, ids); }),
      both("delete_from_task_metrics_by_id", [=](Dialect d) { return delete_from_task_metrics_by_id(d, ids); }),
      both("delete_from_task_metrics_by_job_id",
           [=](Dialect d) { return delete_from_task_metrics_by_job_id(d, ids); }),
      both("delete_from_replay_history_by_original_job_id",
           [=](Dialect d) { return delete_from_replay_history_by_original_job_id(d, ids); }),
      both("delete_from_audit_log_by_id", [=](Dialect d) { return delete_from_audit_log_by_id(d, {}); }),
      both("select_task_metrics_since", [](Dialect d) { return select_task_metrics_since(d, 1, "t", "ns"); }),
      both("select_task_metrics_ids_by_recorded_at",
           [](Dialect d) { return select_task_metrics_ids_by_recorded_at(d, 1, 500); }),
      both("select_task_metrics_count_by_recorded_at",
           [](Dialect d) { return select_task_metrics_count_by_recorded_at(d, 1); }),
      both("select_replay_history_rows_by_original_job_id_order_replayed_at_desc",
           [](Dialect d) { return select_replay_history_rows_by_original_job_id_order_replayed_at_desc(d, "j1"); }),
      both("select_task_logs_by_job", [](Dialect d) { return select_task_logs_by_job(d, "j1", std::nullopt); }),
      both("select_task_logs_filtered",
           [](Dialect d) { return select_task_logs_filtered(d, 1, "t", "info", "ns", 100); }),
      both("select_task_logs_ids_by_logged_at", [](Dialect d) { return select_task_logs_ids_by_logged_at(d, 1, 500); }),
      both("select_task_logs_count_by_logged_at", [](Dialect d) { return select_task_logs_count_by_logged_at(d, 1); }),
      both("select_audit_log_ids_before",
           [](Dialect d) { return select_audit_log_ids_before(d, "default", 1, "read", 500); }),
  };
}

}  // namespace korvel::sql
