// Rows and values of the SQL workflow store, shared by its operations.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/workflow/sql_store.h"
#include "core/workflow/sql_text.h"

namespace korvel::workflow_sql {

std::string to_pg_placeholders(std::string_view sql) {
  std::string out;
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

Status check_node_updated(int64_t changed, const std::string& run_id, const std::string& node_name) {
  if (changed != 0) return {};
  return workflow::error_into_core(workflow::NodeNotFound{run_id, node_name});
}

Result<WorkflowRun> read_run_row(const sql::Row& row) {
  KORVEL_TRY(row.expect_columns(12));
  WorkflowRun r;
  KORVEL_ASSIGN_OR_RETURN(r.id, row.text(0));
  KORVEL_ASSIGN_OR_RETURN(r.definition_id, row.text(1));
  KORVEL_ASSIGN_OR_RETURN(r.params, row.opt_text(2));
  KORVEL_ASSIGN_OR_RETURN(std::string state, row.text(3));
  r.state = workflow::parse_run_state(state).value_or(WorkflowRunState::Pending);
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

Result<WorkflowNode> read_node_row(const sql::Row& row) {
  KORVEL_TRY(row.expect_columns(14));
  WorkflowNode n;
  KORVEL_ASSIGN_OR_RETURN(n.id, row.text(0));
  KORVEL_ASSIGN_OR_RETURN(n.run_id, row.text(1));
  KORVEL_ASSIGN_OR_RETURN(n.node_name, row.text(2));
  KORVEL_ASSIGN_OR_RETURN(n.job_id, row.opt_text(3));
  KORVEL_ASSIGN_OR_RETURN(std::string status, row.text(4));
  n.status = workflow::parse_node_status(status).value_or(WorkflowNodeStatus::Pending);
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
    const JsonError* e = steps.error().json_error();
    return CoreError::serialization(fmt::format("failed to deserialize step_metadata: {}",
                                                e != nullptr ? e->to_string() : steps.error().to_string()));
  }
  d.step_metadata = std::move(steps).value();
  return d;
}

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

constexpr size_t kNodesPerInsert = 50;  // 700 values, under either database's bind limit

std::string node_insert_sql(size_t rows) {
  std::string text =
      "INSERT INTO workflow_nodes (id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, "
      "completed_at, error, compensation_job_id, compensation_started_at, compensation_completed_at, "
      "compensation_error) VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) text += ", ";
    text += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  }
  return text;
}

// The insert of 1 to kNodesPerInsert rows, by row count; made once.
const SqlText& node_insert_rows_text(size_t rows) {
  static const std::vector<SqlText> texts = [] {
    std::vector<SqlText> out;
    out.reserve(kNodesPerInsert);
    for (size_t n = 1; n <= kNodesPerInsert; ++n) out.emplace_back(node_insert_sql(n));
    return out;
  }();
  return texts[rows - 1];
}

}  // namespace

const SqlText& node_insert_text() { return node_insert_rows_text(1); }

Status insert_node_in_tx(sql::Connection& conn, const std::vector<WorkflowNode>& nodes) {
  auto insert_all = [&]() -> Status {
    for (size_t start = 0; start < nodes.size(); start += kNodesPerInsert) {
      const size_t end = std::min(nodes.size(), start + kNodesPerInsert);
      sql::BindList binds;
      binds.reserve((end - start) * 14);
      for (size_t i = start; i < end; ++i) {
        for (sql::BindValue& v : node_row_values(nodes[i])) binds.push_back(std::move(v));
      }
      KORVEL_TRY(conn.execute(node_insert_rows_text(end - start).bind(conn.dialect(), std::move(binds))));
    }
    return {};
  };
  if (nodes.empty()) return {};
  // One statement is all or nothing by itself.
  if (nodes.size() <= kNodesPerInsert) return insert_all();
  return sql::in_transaction(conn, sql::TxnKind::Read, insert_all);
}

}  // namespace korvel::workflow_sql
