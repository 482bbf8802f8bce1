// The SQL workflow store, written once over sql::Connection for SQLite and PostgreSQL.
//
// Every statement is a fixed text with "?" placeholders, rewritten once for PostgreSQL by
// to_pg_placeholders; no text is ever assembled from values. Run statements carry the namespace
// guard "(CAST(? AS TEXT) IS NULL OR namespace = ?)", bound twice with the store's namespace (NULL
// without one). Node operations first ask check_run_namespace, on a connection of its own that is
// back in the pool before the operation takes its own. Listings order ids by bytes on both
// dialects (COLLATE "C" on PostgreSQL). The operations match those of core/workflow/store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/sql/connection.h"
#include "core/workflow/store.h"

namespace korvel::workflow_sql {

using workflow::RunCursor;
using workflow::SqlStore;
using workflow::WorkflowDefinition;
using workflow::WorkflowNode;
using workflow::WorkflowNodeStatus;
using workflow::WorkflowRun;
using workflow::WorkflowRunState;

// "?" becomes "$1", "$2", ... in order of appearance, everywhere (the texts hold no other "?").
std::string to_pg_placeholders(std::string_view sql);
// Success for a non-zero count; otherwise "node '<name>' not found in workflow run <id>".
Status check_node_updated(int64_t changed, const std::string& run_id, const std::string& node_name);
// Whether the run is hidden from the store: never without a store namespace (no statement runs);
// otherwise unless a run of that id is stored under exactly that namespace.
Result<bool> check_run_namespace(const SqlStore& store, const std::string& run_id);

// Rows of the three select lists (run columns without `namespace`). A run whose state, or a node
// whose status, names none the engine knows is an unreadable record naming it
// (core/records/unreadable.h); step metadata that does not read fails with
// CoreError::serialization "failed to deserialize step_metadata: ...".
Result<WorkflowRun> read_run_row(const sql::Row& row);
Result<WorkflowNode> read_node_row(const sql::Row& row);
Result<WorkflowDefinition> read_definition_row(const sql::Row& row);
// The fourteen `workflow_nodes` values of a node in column order, absent values as typed NULLs.
sql::BindList node_row_values(const WorkflowNode& node);
// Stores every node or none: multi-row inserts of up to 50 nodes each, more than one of them in one
// plain transaction (BEGIN ... COMMIT); the first failing insert rolls back and is returned.
Status insert_node_in_tx(sql::Connection& conn, const std::vector<WorkflowNode>& nodes);
// The run's thirteen `workflow_runs` values in column order (`ns` the store's namespace).
sql::BindList run_row_values(const WorkflowRun& run, const std::optional<std::string>& ns);
// Stores the run and its nodes or nothing: on PostgreSQL, with 1 to 50 nodes, one statement (the run
// insert as a WITH clause of the node insert); otherwise the inserts in one plain transaction.
Status insert_run_and_nodes_in_tx(sql::Connection& conn, const WorkflowRun& run, const std::optional<std::string>& ns,
                                  const std::vector<WorkflowNode>& nodes);
// Fails with "parent workflow run not found: <id>" for a parent run hidden from the store.
Status check_parent_run(const SqlStore& store, const WorkflowRun& run);

Result<std::optional<WorkflowRun>> get_run(const SqlStore& store, const std::string& run_id);
Result<std::optional<WorkflowNode>> get_node(const SqlStore& store, const std::string& run_id,
                                             const std::string& node_name);
Result<std::vector<WorkflowNode>> get_run_nodes(const SqlStore& store, const std::string& run_id);
Result<std::vector<WorkflowRun>> list_runs(const SqlStore& store, const std::optional<std::string>& definition_name,
                                           std::optional<WorkflowRunState> state, int64_t limit, int64_t offset);
Status insert_run(const SqlStore& store, const WorkflowRun& run);
Status insert_node(const SqlStore& store, const WorkflowNode& node);
Status set_node_job_id(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                       const std::optional<std::string>& job_id);
Result<bool> mark_node_result(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                              bool succeeded, const std::optional<std::string>& error, int64_t completed_at);
Result<std::vector<WorkflowRun>> get_child_runs(const SqlStore& store, const std::string& parent_run_id);
Result<std::optional<WorkflowDefinition>> find_definition(const SqlStore& store, const std::string& name,
                                                          std::optional<int32_t> version);
Status fail_node(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                 const std::string& error);
Result<std::vector<WorkflowRun>> list_runs_after(const SqlStore& store,
                                                 const std::optional<std::string>& definition_name,
                                                 std::optional<WorkflowRunState> state, int64_t limit,
                                                 const std::optional<RunCursor>& after);
Status set_node_running(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                        int64_t started_at);
Status set_run_state(const SqlStore& store, const std::string& run_id, WorkflowRunState state,
                     const std::optional<std::string>& error);
Status insert_definition(const SqlStore& store, const WorkflowDefinition& definition);
Status set_run_completed_at(const SqlStore& store, const std::string& run_id, int64_t completed_at);
Result<std::optional<WorkflowRunState>> finalize_run(const SqlStore& store, const std::string& run_id,
                                                     WorkflowRunState state, const std::optional<std::string>& error,
                                                     int64_t completed_at);
Status insert_nodes(const SqlStore& store, const std::vector<WorkflowNode>& nodes);
Status insert_run_with_nodes(const SqlStore& store, const WorkflowRun& run, const std::vector<WorkflowNode>& nodes);
Status complete_node(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                     int64_t completed_at, const std::optional<std::string>& result_hash);
Status set_node_status(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                       WorkflowNodeStatus status);
Result<std::vector<WorkflowNode>> find_nodes_like(const SqlStore& store, const std::string& run_id,
                                                  const std::string& prefix);
Result<std::optional<WorkflowDefinition>> get_definition(const SqlStore& store, const std::string& definition_id);
Status set_node_compensated(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                            int64_t completed_at);
Status set_node_fan_out_count(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                              int32_t count);
Status set_node_compensation_job(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                                 const std::string& compensation_job_id, int64_t started_at);
Status set_node_compensation_failed(const SqlStore& store, const std::string& run_id, const std::string& node_name,
                                    const std::string& error, int64_t completed_at);

}  // namespace korvel::workflow_sql
