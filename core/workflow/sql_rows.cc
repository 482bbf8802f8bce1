// Rows and values of the SQL workflow store, shared by its operations.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/records/unreadable.h"
#include "core/workflow/sql_store.h"
#include "core/workflow/sql_text.h"

namespace korvel::workflow_sql {

// Numbers the placeholders from left to right, so "a = ? AND b = ?" becomes "a = $1 AND b = $2".
// Each '?' byte is replaced, even one inside a quoted literal, so a statement may use '?' for
// bound values alone. A value used in two places gets two numbers and must be bound twice.
std::string to_pg_placeholders(std::string_view sql) {
  std::string out;
  // A placeholder grows by one byte up to $9 and by two from $10; the spare bytes save a
  // reallocation for short statements and are no limit.
  out.reserve(sql.size() + 8);
  int n = 1;
  for (char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(n++);
    } else {
      out += c;
    }
  }
  return out;
}

// Turns an UPDATE's row count into a status: zero rows means that no node has this run id and
// name. Callers also pass 0 for a run hidden from the store, which gives the same error as a
// missing node.
Status check_node_updated(int64_t changed, const std::string& run_id, const std::string& node_name) {
  if (changed != 0) return {};
  return workflow::error_into_core(workflow::NodeNotFound{run_id, node_name});
}

// Reads by position, so the SELECT list must keep the order of KW_RUN_COLUMNS in sql_store.cc. The
// namespace column is not among the twelve, which puts traceparent at 10 here although it is the
// twelfth value of the insert.
Result<WorkflowRun> read_run_row(const sql::Row& row) {
  KORVEL_TRY(row.expect_columns(12));
  WorkflowRun r;
  KORVEL_ASSIGN_OR_RETURN(r.id, row.text(0));
  KORVEL_ASSIGN_OR_RETURN(r.definition_id, row.text(1));
  KORVEL_ASSIGN_OR_RETURN(r.params, row.opt_text(2));
  KORVEL_ASSIGN_OR_RETURN(std::string state, row.text(3));
  // A state text that maps to no known state becomes an unreadable-record error carrying the run
  // id, which is why the id is read first. Listings recognise this error and pass over the run,
  // while a column failure above or below ends them.
  Result<WorkflowRunState> stored = workflow::stored_run_state(state);
  if (!stored.ok()) return records::unreadable_record_error(workflow::kRunRecord, r.id, stored.error().to_string());
  r.state = *stored;
  KORVEL_ASSIGN_OR_RETURN(r.started_at, row.opt_i64(4));
  KORVEL_ASSIGN_OR_RETURN(r.completed_at, row.opt_i64(5));
  KORVEL_ASSIGN_OR_RETURN(r.error, row.opt_text(6));
  KORVEL_ASSIGN_OR_RETURN(r.parent_run_id, row.opt_text(7));
  KORVEL_ASSIGN_OR_RETURN(r.parent_node_name, row.opt_text(8));
  KORVEL_ASSIGN_OR_RETURN(r.created_at, row.i64(9));
  KORVEL_ASSIGN_OR_RETURN(r.traceparent, row.opt_text(10));
  KORVEL_ASSIGN_OR_RETURN(r.tracestate, row.opt_text(11));
  return r;
}

// Positions follow KW_NODE_COLUMNS, which has the same order as the insert's columns and
// node_row_values; a new column has to be added to all of them and to the count.
Result<WorkflowNode> read_node_row(const sql::Row& row) {
  KORVEL_TRY(row.expect_columns(14));
  WorkflowNode n;
  KORVEL_ASSIGN_OR_RETURN(n.id, row.text(0));
  KORVEL_ASSIGN_OR_RETURN(n.run_id, row.text(1));
  KORVEL_ASSIGN_OR_RETURN(n.node_name, row.text(2));
  KORVEL_ASSIGN_OR_RETURN(n.job_id, row.opt_text(3));
  KORVEL_ASSIGN_OR_RETURN(std::string status, row.text(4));
  Result<WorkflowNodeStatus> stored = workflow::stored_node_status(status);
  if (!stored.ok()) {
    // A node is named by run and node name, so node "b" of run "a" is reported as "a/b".
    return records::unreadable_record_error(workflow::kNodeRecord, n.run_id + "/" + n.node_name,
                                            stored.error().to_string());
  }
  n.status = *stored;
  KORVEL_ASSIGN_OR_RETURN(n.result_hash, row.opt_text(5));
  KORVEL_ASSIGN_OR_RETURN(n.fan_out_count, row.opt_i32(6));
  KORVEL_ASSIGN_OR_RETURN(n.started_at, row.opt_i64(7));
  KORVEL_ASSIGN_OR_RETURN(n.completed_at, row.opt_i64(8));
  KORVEL_ASSIGN_OR_RETURN(n.error, row.opt_text(9));
  KORVEL_ASSIGN_OR_RETURN(n.compensation_job_id, row.opt_text(10));
  KORVEL_ASSIGN_OR_RETURN(n.compensation_started_at, row.opt_i64(11));
  KORVEL_ASSIGN_OR_RETURN(n.compensation_completed_at, row.opt_i64(12));
  KORVEL_ASSIGN_OR_RETURN(n.compensation_error, row.opt_text(13));
  return n;
}

// The step metadata is stored as text and parsed after the columns are read, so a column failure
// is reported before a parse failure. Either one fails the whole definition.
Result<WorkflowDefinition> read_definition_row(const sql::Row& row) {
  KORVEL_TRY(row.expect_columns(6));
  WorkflowDefinition d;
  KORVEL_ASSIGN_OR_RETURN(d.id, row.text(0));
  KORVEL_ASSIGN_OR_RETURN(d.name, row.text(1));
  KORVEL_ASSIGN_OR_RETURN(d.version, row.i32(2));
  KORVEL_ASSIGN_OR_RETURN(d.dag_data, row.bytes(3));
  KORVEL_ASSIGN_OR_RETURN(std::string metadata, row.text(4));
  KORVEL_ASSIGN_OR_RETURN(d.created_at, row.i64(5));
  auto steps = workflow::read_step_metadata_map(metadata);
  if (!steps.ok()) {
    // The JSON error's own text is preferred; another kind of error falls back to its general
    // text.
    const JsonError* e = steps.error().json_error();
    return CoreError::serialization(fmt::format("failed to deserialize step_metadata: {}",
                                                e != nullptr ? e->to_string() : steps.error().to_string()));
  }
  d.step_metadata = std::move(steps).value();
  return d;
}

// One value for each of the 14 columns in node_insert_sql, in that order. Absent optionals become
// NULL, and the status is stored by name, the form read_node_row turns back into the enum.
sql::BindList node_row_values(const WorkflowNode& n) {
  using sql::BindValue;
  return {
      BindValue::text(n.id),
      BindValue::text(n.run_id),
      BindValue::text(n.node_name),
      sql::text_or_null(n.job_id),
      BindValue::text(std::string(workflow::node_status_name(n.status))),
      sql::text_or_null(n.result_hash),
      sql::i32_or_null(n.fan_out_count),
      sql::i64_or_null(n.started_at),
      sql::i64_or_null(n.completed_at),
      sql::text_or_null(n.error),
      sql::text_or_null(n.compensation_job_id),
      sql::i64_or_null(n.compensation_started_at),
      sql::i64_or_null(n.compensation_completed_at),
      sql::text_or_null(n.compensation_error),
  };
}

namespace {

// This is also the limit up to which a batch goes out as one statement. Combined with a run, a
// full batch binds 713 values, as the run adds 13.
constexpr size_t kNodesPerInsert = 50;  // 700 values, under either database's bind limit

// A macro, so that the text can be joined at compile time both alone and inside the WITH clause.
// Its 13 columns follow the order of run_row_values.
#define KW_RUN_INSERT                                                                                             \
  "INSERT INTO workflow_runs (id, definition_id, params, state, started_at, completed_at, error, parent_run_id, " \
  "parent_node_name, created_at, namespace, traceparent, tracestate) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"

// For two rows the text ends in "VALUES (...), (...)". The row count must be at least 1, since
// zero would leave VALUES with nothing after it.
std::string node_insert_sql(std::string_view prefix, size_t rows) {
  std::string text(prefix);
  text +=
      "INSERT INTO workflow_nodes (id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, "
      "completed_at, error, compensation_job_id, compensation_started_at, compensation_completed_at, "
      "compensation_error) VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) text += ", ";
    text += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  }
  return text;
}

// The insert of 1 to kNodesPerInsert node rows, by row count, after `prefix`; made once per prefix.
class NodeInserts {
 public:
  explicit NodeInserts(std::string_view prefix) {
    texts_.reserve(kNodesPerInsert);
    for (size_t n = 1; n <= kNodesPerInsert; ++n) texts_.emplace_back(node_insert_sql(prefix, n));
  }
  // Takes 1 to kNodesPerInsert; the index is not checked, so callers must rule out 0 and larger
  // batches first.
  const SqlText& rows(size_t n) const { return texts_[n - 1]; }

 private:
  std::vector<SqlText> texts_;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const NodeInserts& node_inserts() {
  static const NodeInserts inserts("");
  return inserts;
}

// The run insert as a PostgreSQL WITH clause, so one statement stores the run and its nodes.
const NodeInserts& run_and_node_inserts() {
  // PostgreSQL runs the INSERT in the WITH clause even though nothing selects from new_run. The
  // run's placeholders come first in the text, so its values must be bound before those of the
  // nodes.
  static const NodeInserts inserts("WITH new_run AS (" KW_RUN_INSERT ") ");
  return inserts;
}

// Appends the nodes from start up to but not including end, after whatever binds already holds;
// the combined insert relies on this to keep the run's values in front.
void append_node_values(sql::BindList& binds, const std::vector<WorkflowNode>& nodes, size_t start, size_t end) {
  binds.reserve(binds.size() + (end - start) * 14);
  for (size_t i = start; i < end; ++i) {
    for (sql::BindValue& v : node_row_values(nodes[i])) binds.push_back(std::move(v));
  }
}

// Every node, in multi-row inserts; inside the caller's transaction when there is more than one.
Status insert_node_rows(sql::Connection& conn, const std::vector<WorkflowNode>& nodes) {
  // 120 nodes go out as batches of 50, 50 and 20, and an empty list sends nothing. The first
  // failing batch ends the loop; undoing the earlier ones is left to the caller's transaction.
  for (size_t start = 0; start < nodes.size(); start += kNodesPerInsert) {
    const size_t end = std::min(nodes.size(), start + kNodesPerInsert);
    sql::BindList binds;
    append_node_values(binds, nodes, start, end);
    KORVEL_TRY(conn.execute(node_inserts().rows(end - start).bind(conn.dialect(), std::move(binds))));
  }
  return {};
}

}  // namespace

const SqlText& node_insert_text() { return node_inserts().rows(1); }

const SqlText& run_insert_text() {
  static const SqlText text(KW_RUN_INSERT);
  return text;
}

// The namespace comes from the store and not from the run, and is NULL for a store without one.
// The order must stay that of KW_RUN_INSERT.
sql::BindList run_row_values(const WorkflowRun& run, const std::optional<std::string>& ns) {
  using sql::BindValue;
  return {
      BindValue::text(run.id),
      BindValue::text(run.definition_id),
      sql::text_or_null(run.params),
      BindValue::text(std::string(workflow::run_state_name(run.state))),
      sql::i64_or_null(run.started_at),
      sql::i64_or_null(run.completed_at),
      sql::text_or_null(run.error),
      sql::text_or_null(run.parent_run_id),
      sql::text_or_null(run.parent_node_name),
      BindValue::i64(run.created_at),
      sql::text_or_null(ns),
      sql::text_or_null(run.traceparent),
      sql::text_or_null(run.tracestate),
  };
}

// Up to 50 nodes take a single statement; 51 need two, so a transaction keeps the second from
// failing after the first was stored.
Status insert_node_in_tx(sql::Connection& conn, const std::vector<WorkflowNode>& nodes) {
  // One statement is all or nothing by itself.
  if (nodes.size() <= kNodesPerInsert) return insert_node_rows(conn, nodes);
  return sql::in_transaction(conn, sql::TxnKind::Read, [&] { return insert_node_rows(conn, nodes); });
}

Status insert_run_and_nodes_in_tx(sql::Connection& conn, const WorkflowRun& run, const std::optional<std::string>& ns,
                                  const std::vector<WorkflowNode>& nodes) {
  // An INSERT inside WITH is a PostgreSQL form, so other dialects take the transaction below. So
  // does an empty list, for which there is no zero-row text, and a list too long for one
  // statement.
  if (conn.dialect() == sql::Dialect::Postgres && !nodes.empty() && nodes.size() <= kNodesPerInsert) {
    sql::BindList binds = run_row_values(run, ns);
    append_node_values(binds, nodes, 0, nodes.size());
    KORVEL_TRY(conn.execute(run_and_node_inserts().rows(nodes.size()).bind(conn.dialect(), std::move(binds))));
    return {};
  }
  // The run is inserted before the nodes that refer to it. With no nodes, the transaction holds
  // the run insert alone.
  return sql::in_transaction(conn, sql::TxnKind::Read, [&]() -> Status {
    KORVEL_TRY(conn.execute(run_insert_text().bind(conn.dialect(), run_row_values(run, ns))));
    return insert_node_rows(conn, nodes);
  });
}

#undef KW_RUN_INSERT

}  // namespace korvel::workflow_sql
