/*
 * Builds the statements that store, reschedule, look up and delete periodic tasks, and those that
 * keep key/value dashboard settings, and reads periodic task rows back into `PeriodicEntry`. Each
 * statement is a function-local static built once; a call only binds its arguments, whose
 * positions must match the slot numbers used in the tree. A periodic task is identified by
 * namespace and name together, and the shared identity condition keeps equal names in different
 * namespaces apart. The whole-row column list and the positional row reader form a pair that must
 * change together.
 */
#include "core/sql/statements/periodic_settings.h"

#include "core/sql/statements/row_read.h"

namespace korvel::sql {
namespace {

namespace pt = schema::periodic_tasks;
namespace ds = schema::dashboard_settings;
using T = BindType;

std::vector<Expr> cols(std::initializer_list<Column> cs) {
  std::vector<Expr> out;
  out.reserve(cs.size());
  for (const Column& c : cs) out.push_back(col(c));
  return out;
}

// ("periodic_tasks"."namespace" = $k) with a namespace in `slot`, IS NULL without.
Expr periodic_tasks_namespace_scope(Slot slot) {
  // A plain comparison with NULL is never true in SQL, so tasks stored without a namespace need
  // the separate IS NULL form. Absence here means "no namespace", not "any namespace".
  return choose(slot, col_eq(pt::ns, slot, T::Text), is_null(col(pt::ns)));
}

// The scope, then the name: ((scope) AND ("periodic_tasks"."name" = $k)).
Expr periodic_task_identity(Slot ns_slot, Slot name_slot) {
  return and_(periodic_tasks_namespace_scope(ns_slot), col_eq(pt::name, name_slot, T::Text));
}

// Whether a re-registration changes the stored schedule: another cron expression (slot
// `cron`), or another time zone, NULL-aware. With a new zone in slot `tz`: the stored one is NULL
// or differs; without: a zone is stored.
Expr periodic_tasks_schedule_changed(Slot cron, Slot tz) {
  // A plain inequality is enough for the cron expression only as long as the stored value is not
  // NULL; the reader also treats that column as required.
  Expr cron_changed = ne(col(pt::cron_expr), text_param(cron));
  // The slot of the new zone picks the form. With a new zone, a stored NULL needs its own test,
  // because NULL <> 'Europe/Berlin' yields NULL and the change would go unnoticed. Without one,
  // any stored zone counts as a change, since the update is about to clear it.
  return choose(tz, or_(or_(cron_changed, is_null(col(pt::timezone))), ne(col(pt::timezone), text_param(tz))),
                or_(cron_changed, is_not_null(col(pt::timezone))));
}

// Shared by both upserts, which differ only in what they do on a conflict. The field order sets
// the argument order of setting_args.
Insert setting_insert() {
  return Insert(ds::table)
      .field(ds::key, BindType::Text)
      .field(ds::value, BindType::Text)
      .field(ds::updated_at, BindType::Int64);
}

Args setting_args(std::string key, std::string value, int64_t updated_at) {
  return Args::of(BindValue::text(std::move(key)), BindValue::text(std::move(value)), BindValue::i64(updated_at));
}

template <class Row>
Result<PeriodicEntry> periodic_from(const Row& r) {
  // Values are read by position, so the indexes below follow periodic_tasks_columns(): 0 is name,
  // 7 last_run, 10 the namespace. The check catches a changed number of columns, but not two
  // columns that swapped places. A column added to the list needs a new index here and a higher
  // count.
  KORVEL_TRY(r.expect_columns(11));
  PeriodicEntry e;
  KORVEL_ASSIGN_OR_RETURN(e.name, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(e.task_name, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(e.cron_expr, r.text(2));
  KORVEL_ASSIGN_OR_RETURN(e.args, r.opt_bytes(3));
  KORVEL_ASSIGN_OR_RETURN(e.kwargs, r.opt_bytes(4));
  KORVEL_ASSIGN_OR_RETURN(e.queue, r.text(5));
  KORVEL_ASSIGN_OR_RETURN(e.enabled, r.boolean(6));
  KORVEL_ASSIGN_OR_RETURN(e.last_run, r.opt_i64(7));
  KORVEL_ASSIGN_OR_RETURN(e.next_run, r.i64(8));
  KORVEL_ASSIGN_OR_RETURN(e.timezone, r.opt_text(9));
  KORVEL_ASSIGN_OR_RETURN(e.ns, r.opt_text(10));
  return e;
}

}  // namespace

// ---- periodic_tasks -------------------------------------------------------------------------

const std::vector<Expr>& periodic_tasks_columns() {
  // This order is the contract with periodic_from; both whole-row selects below use it.
  static const std::vector<Expr> list = cols({pt::name, pt::task_name, pt::cron_expr, pt::args, pt::kwargs, pt::queue,
                                              pt::enabled, pt::last_run, pt::next_run, pt::timezone, pt::ns});
  return list;
}

Result<Statement> insert_into_periodic_tasks(Dialect d, const PeriodicEntry& e) {
  // last_run is not among the fields, so a value set in the entry is not written. It is stored
  // later, by the update that records a run.
  static const CachedStatement stmt(Insert(pt::table)
                                        .field(pt::name, T::Text)
                                        .field(pt::task_name, T::Text)
                                        .field(pt::cron_expr, T::Text)
                                        .optional_field(pt::args, T::Blob)
                                        .optional_field(pt::kwargs, T::Blob)
                                        .field(pt::queue, T::Text)
                                        .field(pt::enabled, T::Bool)
                                        .field(pt::next_run, T::Int64)
                                        .optional_field(pt::timezone, T::Text)
                                        .optional_field(pt::ns, T::Text));
  return stmt.bind(d, Args::of(BindValue::text(e.name), BindValue::text(e.task_name), BindValue::text(e.cron_expr),
                               blob_if(e.args), blob_if(e.kwargs), BindValue::text(e.queue),
                               BindValue::boolean(e.enabled), BindValue::i64(e.next_run), text_if(e.timezone),
                               text_if(e.ns)));
}

Result<Statement> update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run(
    Dialect d, const PeriodicEntry& e) {
  // Re-registering a task leaves enabled and last_run alone, so a paused task stays paused.
  // next_run moves only if the schedule changed: with the same cron expression, no zone on either
  // side and a stored next_run of 1000, an entry carrying 5000 leaves 1000 in place; adding a zone
  // stores 5000. The columns inside the CASE hold the row's old values, even though the same
  // UPDATE assigns cron_expr and timezone.
  static const CachedStatement stmt(
      Update(pt::table)
          .set(pt::task_name, text_param(0))
          .set(pt::cron_expr, text_param(1))
          .set(pt::args, blob_param(2))
          .set(pt::kwargs, blob_param(3))
          .set(pt::queue, text_param(4))
          .set(pt::timezone, text_param(5))
          .set(pt::next_run, case_when(group(periodic_tasks_schedule_changed(6, 7)), group(i64_param(8)),
                                       group(col(pt::next_run))))
          .where(periodic_task_identity(9, 10)));
  // The cron expression and the zone are bound twice, once to be stored (slots 1 and 5) and once
  // to be compared (slots 6 and 7). The stored zone goes in as an explicit NULL when absent, so
  // that an old one is erased, while the compared zone is left absent because its absence selects
  // the other form of the comparison. Args and kwargs are likewise overwritten with NULL.
  return stmt.bind(d, Args::of(BindValue::text(e.task_name), BindValue::text(e.cron_expr), blob_or_null(e.args),
                               blob_or_null(e.kwargs), BindValue::text(e.queue), text_or_null(e.timezone),
                               BindValue::text(e.cron_expr), text_if(e.timezone), BindValue::i64(e.next_run),
                               text_if(e.ns), BindValue::text(e.name)));
}

Result<Statement> update_periodic_tasks_set_enabled(Dialect d, bool enabled, std::optional<std::string> ns,
                                                    std::string name) {
  static const CachedStatement stmt(
      Update(pt::table).set(pt::enabled, bool_param(0)).where(periodic_task_identity(1, 2)));
  return stmt.bind(d, Args::of(BindValue::boolean(enabled), text_if(ns), BindValue::text(std::move(name))));
}

Result<Statement> update_periodic_tasks_set_last_run_next_run(Dialect d, int64_t last_run, int64_t next_run,
                                                              std::optional<std::string> ns, std::string name) {
  // Both times are written in one statement, so a reader cannot see the new last_run with the old
  // next_run.
  static const CachedStatement stmt(Update(pt::table)
                                        .set(pt::last_run, i64_param(0))
                                        .set(pt::next_run, i64_param(1))
                                        .where(periodic_task_identity(2, 3)));
  return stmt.bind(d, Args::of(BindValue::i64(last_run), BindValue::i64(next_run), text_if(ns),
                               BindValue::text(std::move(name))));
}

Result<Statement> delete_from_periodic_tasks_by_name(Dialect d, std::optional<std::string> ns, std::string name) {
  static const CachedStatement stmt(Delete(pt::table).where(periodic_task_identity(0, 1)));
  return stmt.bind(d, Args::of(text_if(ns), BindValue::text(std::move(name))));
}

Result<Statement> select_periodic_tasks_rows_by_filter(Dialect d, std::optional<std::string> ns) {
  // Without a namespace this lists only the tasks stored without one, unlike the due-task query
  // below.
  static const CachedStatement stmt(
      Select(pt::table).columns(periodic_tasks_columns()).where(periodic_tasks_namespace_scope(0)));
  return stmt.bind(d, Args::of(text_if(ns)));
}

Result<Statement> select_periodic_tasks_by_filter(Dialect d, int64_t now, std::optional<std::string> ns) {
  // Finds the tasks to run now. The bound is inclusive: a task with next_run 1000 is due at now =
  // 1000. The namespace condition depends on slot 2 and drops out when no namespace is given, so
  // such a call sees the due tasks of every namespace. There is no ORDER BY, so the caller must
  // not rely on the most overdue task coming first.
  static const CachedStatement stmt(
      Select(pt::table)
          .columns(periodic_tasks_columns())
          .where(all_of({and_(col_eq(pt::enabled, 0, T::Bool), le(col(pt::next_run), i64_param(1))),
                         Cond(col_eq(pt::ns, 2, T::Text), 2)})));
  return stmt.bind(d, Args::of(BindValue::boolean(true), BindValue::i64(now), text_if(ns)));
}

Result<PeriodicEntry> read_periodic_entry(const SqliteStatement& row) { return periodic_from(SqliteRow(row)); }
Result<PeriodicEntry> read_periodic_entry(const PgResult& rows, int row) { return periodic_from(PgRow(rows, row)); }

// ---- dashboard_settings ---------------------------------------------------------------------

Result<Statement> upsert_dashboard_settings(Dialect d, std::string key, std::string value, int64_t updated_at) {
  static const CachedStatement stmt = [] {
    // The insert has to exist before its conflict clause, because the assignments are derived from
    // its own fields. The key is excluded as the conflict target, so an existing row gets the new
    // value and updated_at. A field added to setting_insert is then updated on conflict too.
    Insert ins = setting_insert();
    ins.on_conflict_do_update({ds::key}, assignments_from_fields(ins.fields, {ds::key}));
    return CachedStatement(ins);
  }();
  return stmt.bind(d, setting_args(std::move(key), std::move(value), updated_at));
}

Result<Statement> upsert_dashboard_settings_2(Dialect d, std::string key, std::string value, int64_t updated_at) {
  // Writes the setting only if its key is not stored yet; an existing value and its updated_at
  // stay as they are.
  static const CachedStatement stmt(setting_insert().on_conflict_do_nothing());
  return stmt.bind(d, setting_args(std::move(key), std::move(value), updated_at));
}

Result<Statement> update_dashboard_settings_set_value_updated_at(Dialect d, std::string value, int64_t updated_at,
                                                                 std::string key, std::string expected) {
  // Compare-and-set: the row changes only while it still holds the expected value. If "v" was read
  // and another writer has since stored "v3", the condition fails and no row is updated. A missing
  // key gives the same result, so zero affected rows does not tell the two cases apart.
  static const CachedStatement stmt(
      Update(ds::table)
          .set(ds::value, text_param(0))
          .set(ds::updated_at, i64_param(1))
          .where(and_(col_eq(ds::key, 2, T::Text), col_eq(ds::value, 3, T::Text))));
  return stmt.bind(d, Args::of(BindValue::text(std::move(value)), BindValue::i64(updated_at),
                               BindValue::text(std::move(key)), BindValue::text(std::move(expected))));
}

Result<Statement> delete_from_dashboard_settings_by_key(Dialect d, std::string key) {
  static const CachedStatement stmt(Delete(ds::table).where(col_eq(ds::key, 0, T::Text)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(key))));
}

const std::vector<Expr>& cols_dashboard_settings_key_value_updated_at() {
  static const std::vector<Expr> list = cols({ds::key, ds::value, ds::updated_at});
  return list;
}

Result<Statement> select_dashboard_settings_key_value_updated_at_all(Dialect d) {
  static const CachedStatement stmt(Select(ds::table).columns(cols_dashboard_settings_key_value_updated_at()));
  return stmt.bind(d, Args());
}

Result<Statement> select_dashboard_settings_key_value_updated_at_by_key(Dialect d, std::string key) {
  // The argument of limit is a slot number, not a row count: the 1 here points at the second
  // argument, which happens to be bound to 1 as well.
  static const CachedStatement stmt(Select(ds::table)
                                        .columns(cols_dashboard_settings_key_value_updated_at())
                                        .where(col_eq(ds::key, 0, T::Text))
                                        .limit(1));
  return stmt.bind(d, Args::of(BindValue::text(std::move(key)), BindValue::i64(1)));
}

// ---- samples --------------------------------------------------------------------------------

std::vector<StatementSample> periodic_settings_samples() {
  PeriodicEntry entry;
  entry.name = "nightly";
  entry.task_name = "t";
  entry.cron_expr = "0 0 * * *";
  entry.args = Bytes{1, 2};
  entry.queue = "default";
  entry.next_run = 1000;
  entry.timezone = "Europe/Berlin";
  entry.ns = "ns";
  // Wraps a builder call so that it runs only when the sample is rendered, once the dialect is
  // known.
  auto both = [](std::string name, std::function<Result<Statement>(Dialect)> f) {
    return StatementSample{std::move(name), [f](Dialect d) { return one(f(d)); }};
  };
  // The lambdas that use the entry capture it by copy, since they outlive this function. Its zone
  // is set, so the update sample renders the comparison with a new zone.
  return {
      both("insert_into_periodic_tasks", [=](Dialect d) { return insert_into_periodic_tasks(d, entry); }),
      both("update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run",
           [=](Dialect d) {
             return update_periodic_tasks_set_task_name_cron_expr_args_kwargs_queue_timezone_next_run(d, entry);
           }),
      both("update_periodic_tasks_set_enabled",
           [](Dialect d) { return update_periodic_tasks_set_enabled(d, false, std::nullopt, "nightly"); }),
      both("update_periodic_tasks_set_last_run_next_run",
           [](Dialect d) { return update_periodic_tasks_set_last_run_next_run(d, 1, 2, "ns", "nightly"); }),
      both("delete_from_periodic_tasks_by_name",
           [](Dialect d) { return delete_from_periodic_tasks_by_name(d, "ns", "nightly"); }),
      both("select_periodic_tasks_rows_by_filter",
           [](Dialect d) { return select_periodic_tasks_rows_by_filter(d, std::nullopt); }),
      both("select_periodic_tasks_by_filter", [](Dialect d) { return select_periodic_tasks_by_filter(d, 1, "ns"); }),
      both("upsert_dashboard_settings", [](Dialect d) { return upsert_dashboard_settings(d, "k", "v", 1); }),
      both("upsert_dashboard_settings_2", [](Dialect d) { return upsert_dashboard_settings_2(d, "k", "v", 1); }),
      both("update_dashboard_settings_set_value_updated_at",
           [](Dialect d) { return update_dashboard_settings_set_value_updated_at(d, "v2", 2, "k", "v"); }),
      both("delete_from_dashboard_settings_by_key",
           [](Dialect d) { return delete_from_dashboard_settings_by_key(d, "k"); }),
      both("select_dashboard_settings_key_value_updated_at_all",
           [](Dialect d) { return select_dashboard_settings_key_value_updated_at_all(d); }),
      both("select_dashboard_settings_key_value_updated_at_by_key",
           [](Dialect d) { return select_dashboard_settings_key_value_updated_at_by_key(d, "k"); }),
  };
}

}  // namespace korvel::sql
