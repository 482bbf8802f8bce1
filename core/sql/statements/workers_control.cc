/*
 * Builds the SQL statements for the workers, circuit breaker, rate limit and queue state tables,
 * and turns result rows back into structs. Each statement function keeps its compiled form in a
 * function-local static, made on the first call, and binds fresh values on every call. Whole-row
 * writes come in pairs, a Postgres upsert and a SQLite replace, fed by the same field list and
 * value list. Those lists, the select columns and the row readers are linked by position alone, so
 * a column must be added at the same index in all of them.
 */
#include "core/sql/statements/workers_control.h"

#include "core/sql/statements/row_read.h"

namespace korvel::sql {
namespace {

namespace w = schema::workers;
namespace cb = schema::circuit_breakers;
namespace rl = schema::rate_limits;
namespace qs = schema::queue_state;
using T = BindType;
using Values = std::vector<std::optional<BindValue>>;

// Turns columns into select expressions and keeps their order, which the row readers depend on
// because they fetch by index.
std::vector<Expr> cols(std::initializer_list<Column> cs) {
  std::vector<Expr> out;
  out.reserve(cs.size());
  for (const Column& c : cs) out.push_back(col(c));
  return out;
}

// The conflict update that writes every column of the row again. A required field binds its
// VALUES slot a second time; optional field i binds slot `fields.size() + i`, which
// `bind_every_column` fills with the value or NULL, so an absent value clears the stored one.
std::vector<Assignment> every_column_again(const std::vector<InsertField>& fields) {
  std::vector<Assignment> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // With the 16 worker fields, `threads` is required at index 7 and reuses slot 7, while `tags`
    // is optional at index 4 and gets slot 20. The offset must match the one in
    // `bind_every_column`, or the update would read another column's value.
    auto slot = static_cast<Slot>(fields[i].optional ? fields.size() + i : i);
    out.push_back({fields[i].column, param(slot, fields[i].type), std::nullopt});
  }
  return out;
}

// Puts value i in slot i. An absent optional is handed on as an empty optional, not as a typed
// NULL, which is enough for a plain insert with no update part reading extra slots.
Args bind_row(Values values) {
  Args a;
  for (size_t i = 0; i < values.size(); ++i) a.set(static_cast<Slot>(i), std::move(values[i]));
  return a;
}

// Fills the slots that an insert with `every_column_again` refers to. `values` must have one entry
// per field, in field order, because it is indexed by field position. For workers the row itself
// takes slots 0 to 15 and the optional fields take 20 to 22 and 24 to 31; slot 23 would belong to
// `threads`, which is required and needs no second slot.
Args bind_every_column(const std::vector<InsertField>& fields, Values values) {
  Args a;
  for (size_t i = 0; i < fields.size(); ++i) {
    // A required field's update reads its own VALUES slot, so there is nothing more to bind.
    if (!fields[i].optional) continue;
    // The value is copied here and must be, since the loop below moves the originals out. Running
    // the loops in the other order would bind moved-from values in the update part. The NULL
    // carries the field's type, so the slot is bound even when the value is absent.
    a.set(static_cast<Slot>(fields.size() + i), values[i] ? *values[i] : BindValue::null(fields[i].type));
  }
  for (size_t i = 0; i < values.size(); ++i) a.set(static_cast<Slot>(i), std::move(values[i]));
  return a;
}

// ("t"."namespace" = $k) with a namespace in `slot`, ("t"."namespace" IS NULL) without.
Expr namespace_scope(Column ns, Slot slot) { return choose(slot, col_eq(ns, slot, T::Text), is_null(col(ns))); }

// The position of a field here is its slot number, so the order must equal that of
// `worker_values`. The trailing `true` marks a field that may be absent, and it decides whether
// the upsert gives the column a second slot. Changing that flag changes the SQL and the binding
// together, since both read this list.
const std::vector<InsertField>& worker_fields() {
  static const std::vector<InsertField> fields = {
      {w::worker_id, T::Text},
      {w::last_heartbeat, T::Int64},
      {w::queues, T::Text},
      {w::status, T::Text},
      {w::tags, T::Text, true},
      {w::resources, T::Text, true},
      {w::resource_health, T::Text, true},
      {w::threads, T::Int32},
      {w::started_at, T::Int64, true},
      {w::hostname, T::Text, true},
      {w::pid, T::Int32, true},
      {w::pool_type, T::Text, true},
      {w::sdk, T::Text, true},
      {w::sdk_version, T::Text, true},
      {w::registry_fingerprint, T::Text, true},
      {w::ns, T::Text, true},
  };
  return fields;
}

// Lists the values in the order of `worker_fields`. Fields marked optional there go through the
// `_if` helpers, which can yield an empty entry; required ones are wrapped directly and so are
// present for every row.
Values worker_values(const WorkerRow& r) {
  return {BindValue::text(r.worker_id), BindValue::i64(r.last_heartbeat), BindValue::text(r.queues),
          BindValue::text(r.status),    text_if(r.tags),                   text_if(r.resources),
          text_if(r.resource_health),   BindValue::i32(r.threads),         i64_if(r.started_at),
          text_if(r.hostname),          i32_if(r.pid),                     text_if(r.pool_type),
          text_if(r.sdk),               text_if(r.sdk_version),            text_if(r.registry_fingerprint),
          text_if(r.ns)};
}

// Just the three timestamps are optional, at indexes 3 to 5. The order must equal that of
// `breaker_values`, and the type given here is also the type used for a NULL when a timestamp is
// absent.
const std::vector<InsertField>& breaker_fields() {
  static const std::vector<InsertField> fields = {
      {cb::task_name, T::Text},
      {cb::state, T::Int32},
      {cb::failure_count, T::Int32},
      {cb::last_failure_at, T::Int64, true},
      {cb::opened_at, T::Int64, true},
      {cb::half_open_at, T::Int64, true},
      {cb::threshold, T::Int32},
      {cb::window_ms, T::Int64},
      {cb::cooldown_ms, T::Int64},
      {cb::half_open_max_probes, T::Int32},
      {cb::half_open_success_rate, T::Double},
      {cb::half_open_probe_count, T::Int32},
      {cb::half_open_success_count, T::Int32},
      {cb::half_open_failure_count, T::Int32},
  };
  return fields;
}

// One value per entry of `breaker_fields`, in the same order. Several neighbours share the type
// Int32, so swapping two of them would compile and store the counts in each other's columns.
Values breaker_values(const CircuitBreakerState& s) {
  return {BindValue::text(s.task_name),
          BindValue::i32(s.state),
          BindValue::i32(s.failure_count),
          i64_if(s.last_failure_at),
          i64_if(s.opened_at),
          i64_if(s.half_open_at),
          BindValue::i32(s.threshold),
          BindValue::i64(s.window_ms),
          BindValue::i64(s.cooldown_ms),
          BindValue::i32(s.half_open_max_probes),
          BindValue::f64(s.half_open_success_rate),
          BindValue::i32(s.half_open_probe_count),
          BindValue::i32(s.half_open_success_count),
          BindValue::i32(s.half_open_failure_count)};
}

// No field is optional, so the five values use slots 0 to 4 and the upsert needs no second set of
// slots.
const std::vector<InsertField>& rate_limit_fields() {
  static const std::vector<InsertField> fields = {
      {rl::key, T::Text}, {rl::tokens, T::Double}, {rl::max_tokens, T::Double},
      {rl::refill_rate, T::Double}, {rl::last_refill, T::Int64}};
  return fields;
}

// Serves both the Postgres upsert and the SQLite replace; the order follows `rate_limit_fields`.
Args rate_limit_args(const RateLimitRow& r) {
  return Args::of(BindValue::text(r.key), BindValue::f64(r.tokens), BindValue::f64(r.max_tokens),
                  BindValue::f64(r.refill_rate), BindValue::i64(r.last_refill));
}

// Reads one breaker by column index, for either driver's row wrapper. The indexes follow
// `circuit_breakers_columns`, so a query whose rows come here has to select that list. The first
// column that cannot be read ends the function with its error, and no partly filled state is
// returned.
template <class Row>
Result<CircuitBreakerState> breaker_from(const Row& r) {
  // Checked before any read, so a select list of a different length is reported as such. It cannot
  // notice two columns that changed places.
  KORVEL_TRY(r.expect_columns(14));
  CircuitBreakerState s;
  KORVEL_ASSIGN_OR_RETURN(s.task_name, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(s.state, r.i32(1));
  KORVEL_ASSIGN_OR_RETURN(s.failure_count, r.i32(2));
  KORVEL_ASSIGN_OR_RETURN(s.last_failure_at, r.opt_i64(3));
  KORVEL_ASSIGN_OR_RETURN(s.opened_at, r.opt_i64(4));
  KORVEL_ASSIGN_OR_RETURN(s.half_open_at, r.opt_i64(5));
  KORVEL_ASSIGN_OR_RETURN(s.threshold, r.i32(6));
  KORVEL_ASSIGN_OR_RETURN(s.window_ms, r.i64(7));
  KORVEL_ASSIGN_OR_RETURN(s.cooldown_ms, r.i64(8));
  KORVEL_ASSIGN_OR_RETURN(s.half_open_max_probes, r.i32(9));
  KORVEL_ASSIGN_OR_RETURN(s.half_open_success_rate, r.f64(10));
  KORVEL_ASSIGN_OR_RETURN(s.half_open_probe_count, r.i32(11));
  KORVEL_ASSIGN_OR_RETURN(s.half_open_success_count, r.i32(12));
  KORVEL_ASSIGN_OR_RETURN(s.half_open_failure_count, r.i32(13));
  return s;
}

// Worker counterpart of `breaker_from`, tied to the order of `workers_columns`. Columns that
// `worker_fields` marks optional are read with the `opt_` accessors so that NULL comes back as an
// absent value.
template <class Row>
Result<WorkerRow> worker_from(const Row& r) {
  KORVEL_TRY(r.expect_columns(16));
  // This local shares its name with the namespace alias: `w.tags` is the row's member, while
  // `w::tags` elsewhere in the code is the schema column.
  WorkerRow w;
  KORVEL_ASSIGN_OR_RETURN(w.worker_id, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(w.last_heartbeat, r.i64(1));
  KORVEL_ASSIGN_OR_RETURN(w.queues, r.text(2));
  KORVEL_ASSIGN_OR_RETURN(w.status, r.text(3));
  KORVEL_ASSIGN_OR_RETURN(w.tags, r.opt_text(4));
  KORVEL_ASSIGN_OR_RETURN(w.resources, r.opt_text(5));
  KORVEL_ASSIGN_OR_RETURN(w.resource_health, r.opt_text(6));
  KORVEL_ASSIGN_OR_RETURN(w.threads, r.i32(7));
  KORVEL_ASSIGN_OR_RETURN(w.started_at, r.opt_i64(8));
  KORVEL_ASSIGN_OR_RETURN(w.hostname, r.opt_text(9));
  KORVEL_ASSIGN_OR_RETURN(w.pid, r.opt_i32(10));
  KORVEL_ASSIGN_OR_RETURN(w.pool_type, r.opt_text(11));
  KORVEL_ASSIGN_OR_RETURN(w.sdk, r.opt_text(12));
  KORVEL_ASSIGN_OR_RETURN(w.sdk_version, r.opt_text(13));
  KORVEL_ASSIGN_OR_RETURN(w.registry_fingerprint, r.opt_text(14));
  KORVEL_ASSIGN_OR_RETURN(w.ns, r.opt_text(15));
  return w;
}

}  // namespace

// ---- workers --------------------------------------------------------------------------------

const std::vector<Expr>& workers_columns() {
  // Index i here is the column that `worker_from` reads as i; for example `threads` is eighth and
  // is read with index 7.
  static const std::vector<Expr> list =
      cols({w::worker_id, w::last_heartbeat, w::queues, w::status, w::tags, w::resources, w::resource_health,
            w::threads, w::started_at, w::hostname, w::pid, w::pool_type, w::sdk, w::sdk_version,
            w::registry_fingerprint, w::ns});
  return list;
}

// Inserts the worker or, when `worker_id` already exists, overwrites the whole stored row. A field
// absent from `row` becomes NULL instead of keeping its old value, so callers have to pass the
// full row and not just the changes.
Result<Statement> upsert_workers(const WorkerRow& row) {
  static const Template stmt = Template::compile(
      Insert(w::table).row(worker_fields()).on_conflict_do_update({w::worker_id}, every_column_again(worker_fields())),
      Dialect::Postgres);
  return stmt.bind(bind_every_column(worker_fields(), worker_values(row)));
}

// SQLite replaces a conflicting row by deleting it and inserting the new one. There is no update
// part, so `bind_row` with one slot per field is enough.
Result<Statement> replace_into_workers(const WorkerRow& row) {
  static const Template stmt = Template::compile(Insert(w::table).replace().row(worker_fields()), Dialect::Sqlite);
  return stmt.bind(bind_row(worker_values(row)));
}

Result<Statement> update_workers_set_status(Dialect d, std::string status, std::string worker_id) {
  static const CachedStatement stmt(
      Update(w::table).set(w::status, text_param(0)).where(col_eq(w::worker_id, 1, T::Text)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(status)), BindValue::text(std::move(worker_id))));
}

// Changes the status only if the worker also lies in the given namespace. With no `ns` the
// condition becomes IS NULL, so it matches workers without a namespace; it does not mean any
// namespace.
Result<Statement> update_workers_set_status_filtered(Dialect d, std::string status, std::string worker_id,
                                                     std::optional<std::string> ns) {
  static const CachedStatement stmt(Update(w::table)
                                        .set(w::status, text_param(0))
                                        .where(and_(col_eq(w::worker_id, 1, T::Text), namespace_scope(w::ns, 2))));
  return stmt.bind(d, Args::of(BindValue::text(std::move(status)), BindValue::text(std::move(worker_id)),
                               text_if(ns)));
}

Result<Statement> update_workers_set_last_heartbeat_resource_health(Dialect d, int64_t last_heartbeat,
                                                                    std::optional<std::string> resource_health,
                                                                    std::string worker_id) {
  static const CachedStatement stmt(Update(w::table)
                                        .set(w::last_heartbeat, i64_param(0))
                                        .set(w::resource_health, text_param(1))
                                        .where(col_eq(w::worker_id, 2, T::Text)));
  // An absent `resource_health` is bound as NULL and written, because the assignment is part of
  // the statement whatever the value. A heartbeat without health data therefore clears the stored
  // health.
  return stmt.bind(d, Args::of(BindValue::i64(last_heartbeat), text_or_null(resource_health),
                               BindValue::text(std::move(worker_id))));
}

Result<Statement> delete_from_workers_by_worker_id(Dialect d, std::string worker_id) {
  static const CachedStatement stmt(Delete(w::table).where(col_eq(w::worker_id, 0, T::Text)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(worker_id))));
}

// Deletes a listed worker only while its heartbeat is still strictly below the threshold. With
// threshold 1000, a heartbeat of 999 is deleted and one of 1000 stays, so a worker that reported
// again after the list was made survives.
Result<Statement> delete_from_workers_by_worker_id_last_heartbeat(Dialect d, std::vector<std::string> worker_ids,
                                                                  int64_t threshold) {
  static const CachedStatement stmt(Delete(w::table).where(
      and_(in_list(col(w::worker_id), 0, T::TextList), lt(col(w::last_heartbeat), i64_param(1)))));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(worker_ids)), BindValue::i64(threshold)));
}

// Without a namespace this returns the workers whose namespace is NULL, not all workers.
Result<Statement> select_workers_by_filter(Dialect d, std::optional<std::string> ns) {
  static const CachedStatement stmt(Select(w::table).columns(workers_columns()).where(namespace_scope(w::ns, 0)));
  return stmt.bind(d, Args::of(text_if(ns)));
}

Result<Statement> select_workers_status_by_worker_id(Dialect d, std::string worker_id) {
  static const CachedStatement stmt(
      Select(w::table).columns({col(w::status)}).where(col_eq(w::worker_id, 0, T::Text)).limit(1));
  // The condition uses slot 0 alone; the second argument fills slot 1, which `limit(1)` names,
  // with a row count of 1. The number in `limit` is a slot, so adding a condition with its own
  // slot means renumbering it.
  return stmt.bind(d, Args::of(BindValue::text(std::move(worker_id)), BindValue::i64(1)));
}

// Strictly before the cutoff. Together with the next query it splits the workers in two for the
// same cutoff: at 1000, a heartbeat of 999 is found here, and 1000 is found there.
Result<Statement> select_workers_worker_id_by_last_heartbeat_before(Dialect d, int64_t cutoff) {
  static const CachedStatement stmt(
      Select(w::table).columns({col(w::worker_id)}).where(lt(col(w::last_heartbeat), i64_param(0))));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff)));
}

Result<Statement> select_workers_worker_id_by_last_heartbeat_at_or_after(Dialect d, int64_t cutoff) {
  static const CachedStatement stmt(
      Select(w::table).columns({col(w::worker_id)}).where(ge(col(w::last_heartbeat), i64_param(0))));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff)));
}

// The two overloads differ just in the wrapper around the driver's row; the column mapping is
// shared in `worker_from`. The Postgres one also needs the row number, because its result holds
// many rows.
Result<WorkerRow> read_worker_row(const SqliteStatement& row) { return worker_from(SqliteRow(row)); }
Result<WorkerRow> read_worker_row(const PgResult& rows, int row) { return worker_from(PgRow(rows, row)); }

// ---- circuit_breakers -----------------------------------------------------------------------

const std::vector<Expr>& circuit_breakers_columns() {
  // Must keep the order that `breaker_from` reads, with the three nullable timestamps at 3 to 5.
  static const std::vector<Expr> list =
      cols({cb::task_name, cb::state, cb::failure_count, cb::last_failure_at, cb::opened_at, cb::half_open_at,
            cb::threshold, cb::window_ms, cb::cooldown_ms, cb::half_open_max_probes, cb::half_open_success_rate,
            cb::half_open_probe_count, cb::half_open_success_count, cb::half_open_failure_count});
  return list;
}

// Overwrites every column when the task already has a breaker. With 14 fields, the timestamps at
// indexes 3 to 5 have their update values in slots 17 to 19, so a state without `opened_at` clears
// the stored one.
Result<Statement> upsert_circuit_breakers(const CircuitBreakerState& state) {
  static const Template stmt =
      Template::compile(Insert(cb::table)
                            .row(breaker_fields())
                            .on_conflict_do_update({cb::task_name}, every_column_again(breaker_fields())),
                        Dialect::Postgres);
  return stmt.bind(bind_every_column(breaker_fields(), breaker_values(state)));
}

Result<Statement> replace_into_circuit_breakers(const CircuitBreakerState& state) {
  static const Template stmt = Template::compile(Insert(cb::table).replace().row(breaker_fields()), Dialect::Sqlite);
  return stmt.bind(bind_row(breaker_values(state)));
}

// Has no ORDER BY, so callers cannot count on the order of the rows.
Result<Statement> select_circuit_breakers_rows_all(Dialect d) {
  static const CachedStatement stmt(Select(cb::table).columns(circuit_breakers_columns()));
  return stmt.bind(d, Args());
}

Result<Statement> select_circuit_breakers_rows_by_task_name(Dialect d, std::string task_name) {
  static const CachedStatement stmt(
      Select(cb::table).columns(circuit_breakers_columns()).where(col_eq(cb::task_name, 0, T::Text)).limit(1));
  return stmt.bind(d, Args::of(BindValue::text(std::move(task_name)), BindValue::i64(1)));
}

Result<CircuitBreakerState> read_circuit_breaker(const SqliteStatement& row) { return breaker_from(SqliteRow(row)); }
Result<CircuitBreakerState> read_circuit_breaker(const PgResult& rows, int row) {
  return breaker_from(PgRow(rows, row));
}

// ---- rate_limits ----------------------------------------------------------------------------

Result<Statement> upsert_rate_limits(const RateLimitRow& row) {
  // Every field is required, so the plain `assignments_from_fields` does here what
  // `every_column_again` does for rows with optional fields, and the five insert arguments are all
  // that is bound.
  static const Template stmt = Template::compile(
      Insert(rl::table)
          .row(rate_limit_fields())
          .on_conflict_do_update({rl::key}, assignments_from_fields(rate_limit_fields())),
      Dialect::Postgres);
  return stmt.bind(rate_limit_args(row));
}

Result<Statement> replace_into_rate_limits(const RateLimitRow& row) {
  static const Template stmt = Template::compile(Insert(rl::table).replace().row(rate_limit_fields()), Dialect::Sqlite);
  return stmt.bind(rate_limit_args(row));
}

// Compiled for SQLite alone, hence no dialect parameter. The columns come back in the order key,
// tokens, max_tokens, refill_rate, last_refill, which a reader must follow.
Result<Statement> select_rate_limits_rows_by_key(std::string key) {
  static const Template stmt = Template::compile(
      Select(rl::table)
          .columns(cols({rl::key, rl::tokens, rl::max_tokens, rl::refill_rate, rl::last_refill}))
          .where(col_eq(rl::key, 0, T::Text))
          .limit(1),
      Dialect::Sqlite);
  return stmt.bind(Args::of(BindValue::text(std::move(key)), BindValue::i64(1)));
}

// ---- queue_state ----------------------------------------------------------------------------

Result<Statement> update_queue_state_set_paused_paused_at(Dialect d, bool paused, int64_t paused_at,
                                                          std::optional<std::string> ns, std::string queue_name) {
  // Both columns are written whichever way `paused` is set, so `paused_at` is stored on resuming
  // too. If no row matches the queue and namespace, nothing changes; creating the row takes
  // `insert_into_queue_state`. The queue name stays in slot 3 even when the namespace is absent.
  static const CachedStatement stmt(
      Update(qs::table)
          .set(qs::paused, bool_param(0))
          .set(qs::paused_at, i64_param(1))
          .where(and_(namespace_scope(qs::ns, 2), col_eq(qs::queue_name, 3, T::Text))));
  return stmt.bind(d, Args::of(BindValue::boolean(paused), BindValue::i64(paused_at), text_if(ns),
                               BindValue::text(std::move(queue_name))));
}

Result<Statement> insert_into_queue_state(Dialect d, std::string queue_name, bool paused, int64_t paused_at,
                                          std::optional<std::string> ns) {
  // The fields take slots in the order they are added, which the arguments below repeat. There is
  // no conflict clause, so a row that breaks a unique key makes the statement fail and leaves the
  // stored one as it was.
  static const CachedStatement stmt(Insert(qs::table)
                                        .field(qs::queue_name, T::Text)
                                        .field(qs::paused, T::Bool)
                                        .field(qs::paused_at, T::Int64)
                                        .optional_field(qs::ns, T::Text));
  return stmt.bind(d, Args::of(BindValue::text(std::move(queue_name)), BindValue::boolean(paused),
                               BindValue::i64(paused_at), text_if(ns)));
}

Result<Statement> delete_from_queue_state_by_queue_name(Dialect d, std::optional<std::string> ns,
                                                        std::string queue_name) {
  // Namespace is slot 0 and queue name slot 1, matching the parameter order. Without a namespace
  // the delete is limited to the row whose namespace is NULL, and queues of the same name in other
  // namespaces are kept.
  static const CachedStatement stmt(
      Delete(qs::table).where(and_(namespace_scope(qs::ns, 0), col_eq(qs::queue_name, 1, T::Text))));
  return stmt.bind(d, Args::of(text_if(ns), BindValue::text(std::move(queue_name))));
}

Result<Statement> select_queue_state_queue_name_by_paused(Dialect d, std::optional<std::string> ns) {
  static const CachedStatement stmt(Select(qs::table)
                                        .columns({col(qs::queue_name)})
                                        .where(and_(namespace_scope(qs::ns, 0), col_eq(qs::paused, 1, T::Bool))));
  // The flag is bound as true here, so the query lists paused queues and callers cannot ask for
  // the others.
  return stmt.bind(d, Args::of(text_if(ns), BindValue::boolean(true)));
}

// ---- samples --------------------------------------------------------------------------------

std::vector<StatementSample> workers_control_samples() {
  // Filled by position with every optional member present, so the worker samples show the row with
  // nothing left out.
  WorkerRow worker{"w1", 1000, "[\"default\"]", "active", "[]", "{}", "{}", 4, 900, "host", 42, "native",
                   "python", "2.1.0", "fp", "ns"};
  CircuitBreakerState breaker;
  // Besides the name, just `opened_at` is set; the other members stay as constructed, so this
  // sample mixes a present timestamp with ones left unset.
  breaker.task_name = "t";
  breaker.opened_at = 5;
  RateLimitRow bucket{"k", 1.5, 10, 2, 1000};
  // Wraps a function whose dialect is fixed inside it, so the dialect handed to the sample is
  // ignored. The two flags, true then false, mark the entry as Postgres but not SQLite;
  // `sqlite_only` reverses them.
  auto pg_only = [](std::string name, std::function<Result<Statement>()> f) {
    return StatementSample{std::move(name), [f](Dialect) { return one(f()); }, true, false};
  };
  auto sqlite_only = [](std::string name, std::function<Result<Statement>()> f) {
    return StatementSample{std::move(name), [f](Dialect) { return one(f()); }, false, true};
  };
  // Passes the requested dialect on and leaves the two flags at their defaults.
  auto both = [](std::string name, std::function<Result<Statement>(Dialect)> f) {
    return StatementSample{std::move(name), [f](Dialect d) { return one(f(d)); }};
  };
  // The sample rows are captured by copy because the callables are run after this function has
  // returned and its locals are gone. Between them the entries cover both forms of the namespace
  // condition, with "ns" and with no namespace.
  return {
      pg_only("upsert_workers", [=] { return upsert_workers(worker); }),
      sqlite_only("replace_into_workers", [=] { return replace_into_workers(worker); }),
      both("update_workers_set_status", [](Dialect d) { return update_workers_set_status(d, "draining", "w1"); }),
      both("update_workers_set_status_filtered",
           [](Dialect d) { return update_workers_set_status_filtered(d, "draining", "w1", "ns"); }),
      both("update_workers_set_last_heartbeat_resource_health",
           [](Dialect d) { return update_workers_set_last_heartbeat_resource_health(d, 1, std::nullopt, "w1"); }),
      both("delete_from_workers_by_worker_id", [](Dialect d) { return delete_from_workers_by_worker_id(d, "w1"); }),
      both("delete_from_workers_by_worker_id_last_heartbeat",
           [](Dialect d) { return delete_from_workers_by_worker_id_last_heartbeat(d, {"w1", "w2"}, 1); }),
      both("select_workers_by_filter", [](Dialect d) { return select_workers_by_filter(d, std::nullopt); }),
      both("select_workers_status_by_worker_id", [](Dialect d) { return select_workers_status_by_worker_id(d, "w1"); }),
      both("select_workers_worker_id_by_last_heartbeat_before",
           [](Dialect d) { return select_workers_worker_id_by_last_heartbeat_before(d, 1); }),
      both("select_workers_worker_id_by_last_heartbeat_at_or_after",
           [](Dialect d) { return select_workers_worker_id_by_last_heartbeat_at_or_after(d, 1); }),
      pg_only("upsert_circuit_breakers", [=] { return upsert_circuit_breakers(breaker); }),
      sqlite_only("replace_into_circuit_breakers", [=] { return replace_into_circuit_breakers(breaker); }),
      both("select_circuit_breakers_rows_all", [](Dialect d) { return select_circuit_breakers_rows_all(d); }),
      both("select_circuit_breakers_rows_by_task_name",
           [](Dialect d) { return select_circuit_breakers_rows_by_task_name(d, "t"); }),
      pg_only("upsert_rate_limits", [=] { return upsert_rate_limits(bucket); }),
      sqlite_only("replace_into_rate_limits", [=] { return replace_into_rate_limits(bucket); }),
      sqlite_only("select_rate_limits_rows_by_key", [] { return select_rate_limits_rows_by_key("k"); }),
      both("update_queue_state_set_paused_paused_at",
           [](Dialect d) { return update_queue_state_set_paused_paused_at(d, true, 1, "ns", "q"); }),
      both("insert_into_queue_state", [](Dialect d) { return insert_into_queue_state(d, "q", true, 1, std::nullopt); }),
      both("delete_from_queue_state_by_queue_name",
           [](Dialect d) { return delete_from_queue_state_by_queue_name(d, "ns", "q"); }),
      both("select_queue_state_queue_name_by_paused",
           [](Dialect d) { return select_queue_state_queue_name_by_paused(d, std::nullopt); }),
  };
}

}  // namespace korvel::sql
