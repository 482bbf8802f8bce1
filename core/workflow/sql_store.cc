/*
 * Carries out the workflow store's reads and writes on the SQL tables of definitions, runs and
 * nodes. Statements are static texts with '?' placeholders; an operation takes a pooled
 * connection, binds its values in placeholder order and lets the row readers of sql_rows.cc build
 * the records. A store namespace limits which runs are visible: statements that read or update
 * runs carry a guard in their WHERE clause, while node operations first call check_run_namespace
 * and treat a hidden run as absent. Definitions have no namespace. Node updates by name mostly go
 * through update_node, which reports an unmatched node as an error.
 */
#include "core/workflow/sql_store.h"

#include <limits>
#include <span>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/records/unreadable.h"
#include "core/workflow/sql_text.h"

namespace korvel::workflow_sql {
namespace {

using sql::BindList;
using sql::BindValue;

// The order is fixed by read_run_row, which reads by position. The column lists are macros so that
// they join with the literals around them.
#define KW_RUN_COLUMNS                                                                                       \
  "id, definition_id, params, state, started_at, completed_at, error, parent_run_id, parent_node_name, " \
  "created_at, traceparent, tracestate"
// The same columns in the same order, qualified because the join with workflow_definitions would
// make id and created_at ambiguous.
#define KW_RUN_COLUMNS_R                                                                                     \
  "r.id, r.definition_id, r.params, r.state, r.started_at, r.completed_at, r.error, r.parent_run_id, "   \
  "r.parent_node_name, r.created_at, r.traceparent, r.tracestate"
// Must keep the order in which read_node_row reads its 14 columns.
#define KW_NODE_COLUMNS                                                                                      \
  "id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, completed_at, error, "  \
  "compensation_job_id, compensation_started_at, compensation_completed_at, compensation_error"
#define KW_DEFINITION_COLUMNS "id, name, version, dag_data, step_metadata, created_at"
// Takes the store's namespace twice. When it is NULL the first test holds and each row passes; for
// namespace "a" just the rows holding exactly "a" pass, so a run stored without a namespace is
// hidden. The cast gives the parameter a type, which PostgreSQL cannot infer from an IS NULL test
// alone.
#define KW_GUARD "(CAST(? AS TEXT) IS NULL OR namespace = ?)"
#define KW_GUARD_R "(CAST(? AS TEXT) IS NULL OR r.namespace = ?)"
// Ends in AND, so a condition must follow, and the name is the first value to bind. Joining by
// name takes in the runs of each version of the definition; a run whose definition row is absent
// does not appear.
#define KW_FROM_RUNS_BY_NAME \
  "SELECT " KW_RUN_COLUMNS_R " FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id WHERE d.name = ? AND "


// The record type a row reader yields.
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};
// Names the wrapper and not the record itself, hence the further ::type below: for read_run_row,
// which returns Result<WorkflowRun>, that gives WorkflowRun.
template <class Read>
using ReadValue = ResultValue<std::invoke_result_t<Read, const sql::Row&>>;

// The placeholders are bound for the dialect of the connection just taken, so the same text serves
// both databases. The result is an empty optional when no row matches.
template <class Read>
auto read_one(const SqlStore& s, const SqlText& t, BindList binds, Read read)
    -> Result<std::optional<typename ReadValue<Read>::type>> {
  using T = typename ReadValue<Read>::type;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, s.pool.checkout());
  return sql::query_one<T>(*conn, t.bind(conn.dialect(), std::move(binds)), read);
}

// Used for nodes. It has no exception for an unreadable record, unlike read_runs.
template <class Read>
auto read_all(const SqlStore& s, const SqlText& t, BindList binds, Read read)
    -> Result<std::vector<typename ReadValue<Read>::type>> {
  using T = typename ReadValue<Read>::type;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, s.pool.checkout());
  return sql::query_all<T>(*conn, t.bind(conn.dialect(), std::move(binds)), read);
}

// The runs of a listing, a run that cannot be read passed over and logged with its id.
Result<std::vector<WorkflowRun>> read_runs(const SqlStore& s, const SqlText& t, BindList binds) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, s.pool.checkout());
  std::vector<WorkflowRun> out;
  KORVEL_TRY(conn->each_row(t.bind(conn.dialect(), std::move(binds)), [&](const sql::Row& row) -> Status {
    Result<WorkflowRun> run = read_run_row(row);
    // One run with an unknown state must not hide the rest of the listing. A page can therefore
    // hold fewer runs than its limit although more follow, so a short page does not prove the end
    // of the list.
    if (!run.ok() && records::is_unreadable_record_error(run.error(), workflow::kRunRecord)) {
      // The failed result holds no run, so the id is read from the row again for the log.
      Result<std::string> id = row.text(0);
      records::note_unreadable_record(workflow::kRunRecord, id.ok() ? *id : std::string("?"), run.error());
      return {};
    }
    // Another failure, such as a wrong column count, ends the walk and fails the whole listing.
    if (!run.ok()) return std::move(run).error();
    out.push_back(std::move(run).value());
    return {};
  }));
  return out;
}

// " AND state IN ('pending', ...)": the run's stored state is one of those `pick` takes.
std::string state_guard(bool (*pick)(WorkflowRunState)) {
  // The names are written into the text and not bound, so the guard adds no placeholder and can
  // follow a statement without changing its bind order. `pick` must accept at least one state, or
  // the list would be empty.
  std::string text = " AND state IN (";
  const std::span<const std::string_view> names = workflow::run_state_names();
  for (size_t i = 0; i < names.size(); ++i) {
    // The position in run_state_names is taken as the enum value, so the names must be in enum
    // order.
    if (!pick(static_cast<WorkflowRunState>(i))) continue;
    // A last character other than '(' means a name was already written. With the second of three
    // states refused, the list is the first and third with one comma between them.
    if (text.back() != '(') text += ", ";
    text.append("'").append(names[i]).append("'");
  }
  return text + ")";
}

// The run's stored state is one the engine knows.
std::string known_state_guard() {
  return state_guard([](WorkflowRunState) { return true; });
}

// Returns the number of rows changed, which callers use to tell a missing row from a written one.
Result<int64_t> write(const SqlStore& s, const SqlText& t, BindList binds) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, s.pool.checkout());
  return conn->execute(t.bind(conn.dialect(), std::move(binds)));
}

// Drops the row count, so an update that matched nothing counts as success.
Status done(Result<int64_t> changed) {
  if (!changed.ok()) return std::move(changed).error();
  return {};
}

// NULL for a store without a namespace, which is what opens the guard.
BindValue ns_value(const SqlStore& s) { return sql::text_or_null(s.ns); }
BindValue text_value(std::string_view v) { return BindValue::text(std::string(v)); }

// A node update: the run check, then the update, then the changed-row check.
Status update_node(const SqlStore& s, const std::string& run_id, const std::string& node_name, const SqlText& t,
                   BindList binds) {
  // The check gives its connection back before the write takes one, so an update holds one
  // connection at a time. The two are separate statements and not one transaction.
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  // The caller gets the same NodeNotFound as for a missing node and cannot tell that the run
  // exists elsewhere.
  if (hidden) return check_node_updated(0, run_id, node_name);
  KORVEL_ASSIGN_OR_RETURN(int64_t changed, write(s, t, std::move(binds)));
  return check_node_updated(changed, run_id, node_name);
}

// One of four texts by which filters are given: [none, state, name, name and state].
const SqlText& pick(const SqlText (&texts)[4], const std::optional<std::string>& name,
                    std::optional<WorkflowRunState> state) {
  // The name counts 2 and the state 1, so a name alone selects texts[2] and both together
  // texts[3]. The listings' arrays must keep that order.
  return texts[(name ? 2 : 0) + (state ? 1 : 0)];
}

// Binds in the order of the placeholders in the listing texts: name, state, then the guard's
// namespace twice. A filter that is not given has no placeholder in the chosen text and so must
// not be bound.
void add_filters(BindList& binds, const SqlStore& s, const std::optional<std::string>& name,
                 std::optional<WorkflowRunState> state) {
  if (name) binds.push_back(text_value(*name));
  if (state) binds.push_back(text_value(workflow::run_state_name(*state)));
  binds.push_back(ns_value(s));
  binds.push_back(ns_value(s));
}

}  // namespace

// True means hidden. Without a store namespace the answer is false and no query is sent, so a run
// that does not exist is not noticed here; with one, a missing run counts as hidden just like a
// run of another namespace.
Result<bool> check_run_namespace(const SqlStore& s, const std::string& run_id) {
  if (!s.ns) return false;
  static const SqlText t("SELECT COUNT(*) AS n FROM workflow_runs WHERE id = ? AND namespace = ?");
  KORVEL_ASSIGN_OR_RETURN(auto n, read_one(s, t, {text_value(run_id), text_value(*s.ns)},
                                           [](const sql::Row& r) { return r.i64(0); }));
  return !n || *n == 0;
}

// A run without a parent passes. As the check rests on check_run_namespace, a missing parent is
// refused only by a store that has a namespace.
Status check_parent_run(const SqlStore& s, const WorkflowRun& run) {
  if (!run.parent_run_id) return {};
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, *run.parent_run_id));
  if (hidden) return CoreError::other(fmt::format("parent workflow run not found: {}", *run.parent_run_id));
  return {};
}

// A hidden run and a missing one both give an empty optional, while a stored run with an unknown
// state gives an error.
Result<std::optional<WorkflowRun>> get_run(const SqlStore& s, const std::string& run_id) {
  static const SqlText t("SELECT " KW_RUN_COLUMNS " FROM workflow_runs WHERE id = ? AND " KW_GUARD);
  return read_one(s, t, {text_value(run_id), ns_value(s), ns_value(s)}, read_run_row);
}

Result<std::optional<WorkflowNode>> get_node(const SqlStore& s, const std::string& run_id,
                                             const std::string& node_name) {
  static const SqlText t("SELECT " KW_NODE_COLUMNS " FROM workflow_nodes WHERE run_id = ? AND node_name = ?");
  // The node columns hold no namespace, so visibility is decided through the run before the node
  // is read.
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return std::optional<WorkflowNode>();
  return read_one(s, t, {text_value(run_id), text_value(node_name)}, read_node_row);
}

Result<std::vector<WorkflowNode>> get_run_nodes(const SqlStore& s, const std::string& run_id) {
  // There is no ORDER BY, so callers must not rely on the order of the nodes. A hidden run gives
  // an empty list, as does a run without nodes.
  static const SqlText t("SELECT " KW_NODE_COLUMNS " FROM workflow_nodes WHERE run_id = ?");
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return std::vector<WorkflowNode>();
  return read_all(s, t, {text_value(run_id)}, read_node_row);
}

Result<std::vector<WorkflowRun>> list_runs(const SqlStore& s, const std::optional<std::string>& name,
                                           std::optional<WorkflowRunState> state, int64_t limit, int64_t offset) {
  // In the order pick expects. Runs are sorted by created_at alone here; list_runs_after also
  // breaks ties by id.
  static const SqlText texts[4] = {
      SqlText("SELECT " KW_RUN_COLUMNS " FROM workflow_runs WHERE " KW_GUARD
              " ORDER BY created_at DESC LIMIT ? OFFSET ?"),
      SqlText("SELECT " KW_RUN_COLUMNS " FROM workflow_runs WHERE state = ? AND " KW_GUARD
              " ORDER BY created_at DESC LIMIT ? OFFSET ?"),
      SqlText(KW_FROM_RUNS_BY_NAME KW_GUARD_R " ORDER BY r.created_at DESC LIMIT ? OFFSET ?"),
      SqlText(KW_FROM_RUNS_BY_NAME "r.state = ? AND " KW_GUARD_R " ORDER BY r.created_at DESC LIMIT ? OFFSET ?"),
  };
  BindList binds;
  add_filters(binds, s, name, state);
  // Limit and offset are the last placeholders in each text, so they are bound after the filters.
  binds.push_back(BindValue::i64(limit));
  binds.push_back(BindValue::i64(offset));
  return read_runs(s, pick(texts, name, state), std::move(binds));
}

Result<std::vector<WorkflowRun>> list_runs_after(const SqlStore& s, const std::optional<std::string>& name,
                                                 std::optional<WorkflowRunState> state, int64_t limit,
                                                 const std::optional<RunCursor>& after) {
  // Each page starts strictly after the cursor in descending (created_at, id) order. With the
  // cursor at 100 and "m", run "k" created at 100 and a run created at 99 follow, but "m" itself
  // and "p" at 100 do not. The id is written the same way in the comparison and in the ORDER BY;
  // if the two orders differed, pages could skip or repeat runs.
  static const SqlText texts[4] = {
      SqlText("SELECT " KW_RUN_COLUMNS " FROM workflow_runs WHERE " KW_GUARD
              " AND (created_at < ? OR (created_at = ? AND id{C} < ?)) ORDER BY created_at DESC, id{C} DESC LIMIT ?"),
      SqlText("SELECT " KW_RUN_COLUMNS " FROM workflow_runs WHERE state = ? AND " KW_GUARD
              " AND (created_at < ? OR (created_at = ? AND id{C} < ?)) ORDER BY created_at DESC, id{C} DESC LIMIT ?"),
      SqlText(KW_FROM_RUNS_BY_NAME KW_GUARD_R
              " AND (r.created_at < ? OR (r.created_at = ? AND r.id{C} < ?)) ORDER BY r.created_at DESC, r.id{C} DESC "
              "LIMIT ?"),
      SqlText(KW_FROM_RUNS_BY_NAME "r.state = ? AND " KW_GUARD_R
              " AND (r.created_at < ? OR (r.created_at = ? AND r.id{C} < ?)) ORDER BY r.created_at DESC, r.id{C} DESC "
              "LIMIT ?"),
  };
  // Without a cursor: every run created before the largest instant (an empty id admits none at it).
  const int64_t at = after ? after->created_at : std::numeric_limits<int64_t>::max();
  BindList binds;
  add_filters(binds, s, name, state);
  // Bound twice, once for the "earlier than" test and once for the "same instant" test.
  binds.push_back(BindValue::i64(at));
  binds.push_back(BindValue::i64(at));
  binds.push_back(text_value(after ? std::string_view(after->id) : std::string_view()));
  binds.push_back(BindValue::i64(limit));
  return read_runs(s, pick(texts, name, state), std::move(binds));
}

// Children come in no set order, and those that cannot be read are left out as in the other
// listings.
Result<std::vector<WorkflowRun>> get_child_runs(const SqlStore& s, const std::string& parent_run_id) {
  static const SqlText t("SELECT " KW_RUN_COLUMNS " FROM workflow_runs WHERE parent_run_id = ? AND " KW_GUARD);
  return read_runs(s, t, {text_value(parent_run_id), ns_value(s), ns_value(s)});
}

// The parent is checked by a separate statement before the insert. The run is stored with this
// store's namespace, so the guards of later calls on the same store will find it.
Status insert_run(const SqlStore& s, const WorkflowRun& run) {
  KORVEL_TRY(check_parent_run(s, run));
  return done(write(s, run_insert_text(), run_row_values(run, s.ns)));
}

Status insert_run_with_nodes(const SqlStore& s, const WorkflowRun& run, const std::vector<WorkflowNode>& nodes) {
  // Done before the checkout below because the check takes a connection of its own; the other way
  // round one call would hold two, and a pool with a single connection could not serve it.
  KORVEL_TRY(check_parent_run(s, run));
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, s.pool.checkout());
  return insert_run_and_nodes_in_tx(*conn, run, s.ns, nodes);
}

Status insert_node(const SqlStore& s, const WorkflowNode& node) {
  // An insert into a hidden run is refused with RunNotFound, where the node updates answer
  // NodeNotFound.
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, node.run_id));
  if (hidden) return workflow::error_into_core(workflow::RunNotFound{node.run_id});
  return done(write(s, node_insert_text(), node_row_values(node)));
}

Status insert_nodes(const SqlStore& s, const std::vector<WorkflowNode>& nodes) {
  // Run ids already checked, so a batch of many nodes of one run costs a single query. The whole
  // batch is checked before the first insert, so one hidden run keeps each of the nodes from being
  // written.
  std::unordered_set<std::string> checked;
  for (const WorkflowNode& n : nodes) {
    if (!checked.insert(n.run_id).second) continue;
    KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, n.run_id));
    if (hidden) return workflow::error_into_core(workflow::RunNotFound{n.run_id});
  }
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, s.pool.checkout());
  return insert_node_in_tx(*conn, nodes);
}

// An absent job id clears the stored one to NULL.
Status set_node_job_id(const SqlStore& s, const std::string& run_id, const std::string& node_name,
                       const std::optional<std::string>& job_id) {
  static const SqlText t("UPDATE workflow_nodes SET job_id = ? WHERE run_id = ? AND node_name = ?");
  // The new value comes before the keys because SET precedes WHERE; the other node updates bind in
  // the same order.
  return update_node(s, run_id, node_name, t, {sql::text_or_null(job_id), text_value(run_id), text_value(node_name)});
}

Result<bool> mark_node_result(const SqlStore& s, const std::string& run_id, const std::string& node_name,
                              bool succeeded, const std::optional<std::string>& error, int64_t completed_at) {
// A node in one of these statuses keeps it, so the first result stands and a repeated report
// changes no row. The test is part of the UPDATE, so when two reports arrive together just one of
// them changes the node.
#define KW_NOT_FINISHED \
  " WHERE run_id = ? AND node_name = ? AND status NOT IN ('completed', 'failed', 'skipped', 'cache_hit', "   \
  "'compensated', 'compensation_failed')"
  static const SqlText completing("UPDATE workflow_nodes SET status = 'completed', completed_at = ?" KW_NOT_FINISHED);
  // A failure stores the error but no completion time, so completed_at is ignored when succeeded
  // is false.
  static const SqlText failing("UPDATE workflow_nodes SET status = 'failed', error = ?" KW_NOT_FINISHED);
#undef KW_NOT_FINISHED
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  // Hidden run, missing node and already finished node all answer false without an error; true
  // means that this call set the result.
  if (hidden) return false;
  // Both texts begin with one placeholder, a time in one and a text in the other, so the remaining
  // binds are shared. The error is ignored on success and replaced by a default text when a
  // failure brings none.
  BindValue first = succeeded ? BindValue::i64(completed_at) : text_value(error ? *error : "fan-out child failed");
  KORVEL_ASSIGN_OR_RETURN(int64_t changed, write(s, succeeded ? completing : failing,
                                                 {std::move(first), text_value(run_id), text_value(node_name)}));
  return changed > 0;
}

Result<std::optional<WorkflowDefinition>> find_definition(const SqlStore& s, const std::string& name,
                                                          std::optional<int32_t> version) {
  static const SqlText exact("SELECT " KW_DEFINITION_COLUMNS " FROM workflow_definitions WHERE name = ? AND version = ?");
  static const SqlText latest("SELECT " KW_DEFINITION_COLUMNS
                              " FROM workflow_definitions WHERE name = ? ORDER BY version DESC LIMIT 1");
  // A given version must match exactly, with no fallback to another one; without a version the
  // highest is taken. Neither query is limited by the store's namespace.
  if (version) return read_one(s, exact, {text_value(name), BindValue::i32(*version)}, read_definition_row);
  return read_one(s, latest, {text_value(name)}, read_definition_row);
}

Result<std::optional<WorkflowDefinition>> get_definition(const SqlStore& s, const std::string& definition_id) {
  static const SqlText t("SELECT " KW_DEFINITION_COLUMNS " FROM workflow_definitions WHERE id = ?");
  return read_one(s, t, {text_value(definition_id)}, read_definition_row);
}

Status insert_definition(const SqlStore& s, const WorkflowDefinition& d) {
  static const SqlText t(
      "INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) VALUES (?, ?, ?, ?, "
      "?, ?)");
  // The step metadata is written as the text that read_definition_row parses back, and the DAG as
  // bytes.
  return done(write(s, t,
               {text_value(d.id), text_value(d.name), BindValue::i32(d.version), BindValue::blob(d.dag_data),
                BindValue::text(workflow::serialize_step_metadata(d.step_metadata)), BindValue::i64(d.created_at)}));
}

// Does not look at the stored status, so unlike mark_node_result it also turns an already finished
// node into a failed one. The completion time is left as it was.
Status fail_node(const SqlStore& s, const std::string& run_id, const std::string& node_name, const std::string& error) {
  static const SqlText t("UPDATE workflow_nodes SET status = 'failed', error = ? WHERE run_id = ? AND node_name = ?");
  return update_node(s, run_id, node_name, t, {text_value(error), text_value(run_id), text_value(node_name)});
}

// Calling it again replaces the earlier start time. A completion time or error from before stays
// in the row.
Status set_node_running(const SqlStore& s, const std::string& run_id, const std::string& node_name,
                        int64_t started_at) {
  static const SqlText t(
      "UPDATE workflow_nodes SET status = 'running', started_at = ? WHERE run_id = ? AND node_name = ?");
  return update_node(s, run_id, node_name, t, {BindValue::i64(started_at), text_value(run_id), text_value(node_name)});
}

Status set_run_state(const SqlStore& s, const std::string& run_id, WorkflowRunState state,
                     const std::optional<std::string>& error) {
  // The error is written each time, so passing none clears an earlier one. The last condition
  // leaves alone a run whose stored state is unknown, where an overwrite would hide the unreadable
  // value. A known state may be replaced by any other; no transition is checked here.
  static const SqlText t("UPDATE workflow_runs SET state = ?, error = ? WHERE id = ? AND " KW_GUARD +
                         known_state_guard());
  KORVEL_ASSIGN_OR_RETURN(int64_t changed, write(s, t,
                                                 {text_value(workflow::run_state_name(state)), sql::text_or_null(error),
                                                  text_value(run_id), ns_value(s), ns_value(s)}));
  if (changed > 0) return {};
  // Nothing written: a missing or hidden run is left alone, one that cannot be read is named.
  Result<std::optional<WorkflowRun>> stored = get_run(s, run_id);
  if (!stored.ok()) return std::move(stored).error();
  return {};
}

// Looks at neither the state nor the row count: a missing or hidden run counts as success, and the
// state is not changed.
Status set_run_completed_at(const SqlStore& s, const std::string& run_id, int64_t completed_at) {
  static const SqlText t("UPDATE workflow_runs SET completed_at = ? WHERE id = ? AND " KW_GUARD);
  return done(write(s, t, {BindValue::i64(completed_at), text_value(run_id), ns_value(s), ns_value(s)}));
}

Result<std::optional<WorkflowRunState>> finalize_run(const SqlStore& s, const std::string& run_id,
                                                     WorkflowRunState state, const std::optional<std::string>& error,
                                                     int64_t completed_at) {
  // State, error and completion time change together, and only while the stored state is one that
  // is_finalizable accepts. Testing within the UPDATE leaves no gap in which another caller could
  // change the state between the test and the write.
  static const SqlText t("UPDATE workflow_runs SET state = ?, error = ?, completed_at = ? WHERE id = ? AND " KW_GUARD +
                         state_guard(workflow::is_finalizable));
  KORVEL_ASSIGN_OR_RETURN(int64_t changed,
                          write(s, t,
                                {text_value(workflow::run_state_name(state)), sql::text_or_null(error),
                                 BindValue::i64(completed_at), text_value(run_id), ns_value(s), ns_value(s)}));
  // The answer is the state the run holds, not whether this call wrote it. A run whose state was
  // not finalizable returns that state with its error and completion time untouched, so the caller
  // must compare it with the state asked for.
  if (changed > 0) return std::optional<WorkflowRunState>(state);
  // Nothing written: the run is missing or hidden, or keeps the state it holds (a run that cannot
  // be read is named).
  KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRun> stored, get_run(s, run_id));
  // An empty optional stands for a missing or hidden run.
  if (!stored) return std::optional<WorkflowRunState>();
  return std::optional<WorkflowRunState>(stored->state);
}

// Replaces whatever status the node had. An absent result hash clears a stored one, and an earlier
// error text is kept.
Status complete_node(const SqlStore& s, const std::string& run_id, const std::string& node_name, int64_t completed_at,
                     const std::optional<std::string>& result_hash) {
  static const SqlText t(
      "UPDATE workflow_nodes SET status = 'completed', completed_at = ?, result_hash = ? WHERE run_id = ? AND "
      "node_name = ?");
  return update_node(s, run_id, node_name, t,
                     {BindValue::i64(completed_at), sql::text_or_null(result_hash), text_value(run_id),
                      text_value(node_name)});
}

// Changes the status alone; times, errors and job ids keep their values, so a status that goes
// with one of those has its own operation.
Status set_node_status(const SqlStore& s, const std::string& run_id, const std::string& node_name,
                       WorkflowNodeStatus status) {
  static const SqlText t("UPDATE workflow_nodes SET status = ? WHERE run_id = ? AND node_name = ?");
  return update_node(s, run_id, node_name, t,
                     {text_value(workflow::node_status_name(status)), text_value(run_id), text_value(node_name)});
}

// A plain byte prefix: no LIKE, so '%', '_' and letter case in the prefix match only themselves.
Result<std::vector<WorkflowNode>> find_nodes_like(const SqlStore& s, const std::string& run_id,
                                                  const std::string& prefix) {
  // Cuts each node name to the prefix's length and compares: "fan_" finds "fan_1" but not "fanX1".
  // A name shorter than the prefix cannot match, and an empty prefix matches each node of the run.
  // The prefix is bound twice, for the length and for the comparison.
  static const SqlText t("SELECT " KW_NODE_COLUMNS
                         " FROM workflow_nodes WHERE run_id = ? AND substr(node_name, 1, length(?)) = ?");
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return std::vector<WorkflowNode>();
  return read_all(s, t, {text_value(run_id), text_value(prefix), text_value(prefix)}, read_node_row);
}

// The time goes into the compensation's own column, so completed_at still tells when the node's
// original work ended.
Status set_node_compensated(const SqlStore& s, const std::string& run_id, const std::string& node_name,
                            int64_t completed_at) {
  static const SqlText t(
      "UPDATE workflow_nodes SET status = 'compensated', compensation_completed_at = ? WHERE run_id = ? AND "
      "node_name = ?");
  return update_node(s, run_id, node_name, t,
                     {BindValue::i64(completed_at), text_value(run_id), text_value(node_name)});
}

// The count and the running status are set by one statement, so no reader sees the new count with
// the old status. The start time is not set here.
Status set_node_fan_out_count(const SqlStore& s, const std::string& run_id, const std::string& node_name,
                              int32_t count) {
  static const SqlText t(
      "UPDATE workflow_nodes SET fan_out_count = ?, status = 'running' WHERE run_id = ? AND node_name = ?");
  return update_node(s, run_id, node_name, t, {BindValue::i32(count), text_value(run_id), text_value(node_name)});
}

// Status, job id and start time change together, so a node shown as compensating by this call also
// names its job. The node's original job_id is kept.
Status set_node_compensation_job(const SqlStore& s, const std::string& run_id, const std::string& node_name,
                                 const std::string& compensation_job_id, int64_t started_at) {
  static const SqlText t(
      "UPDATE workflow_nodes SET status = 'compensating', compensation_job_id = ?, compensation_started_at = ? WHERE "
      "run_id = ? AND node_name = ?");
  return update_node(s, run_id, node_name, t,
                     {text_value(compensation_job_id), BindValue::i64(started_at), text_value(run_id),
                      text_value(node_name)});
}

Status set_node_compensation_failed(const SqlStore& s, const std::string& run_id, const std::string& node_name,
                                    const std::string& error, int64_t completed_at) {
  // The text goes into compensation_error, leaving the error of the node's original work in place.
  // The time is bound before the error, the reverse of the parameter order.
  static const SqlText t(
      "UPDATE workflow_nodes SET status = 'compensation_failed', compensation_completed_at = ?, compensation_error = "
      "? WHERE run_id = ? AND node_name = ?");
  return update_node(s, run_id, node_name, t,
                     {BindValue::i64(completed_at), text_value(error), text_value(run_id), text_value(node_name)});
}

}  // namespace korvel::workflow_sql
