// The workflow store: definitions, runs and nodes beside the queue's job storage, on the same
// backend and pool.
//
// `WorkflowStore` is a closed choice of backend, matched with std::visit by every operation below,
// so a new backend does not compile until each operation handles it. Two arms: the SQL store,
// written once over sql::Connection for SQLite and PostgreSQL (core/workflow/sql_store.h), and the
// Redis store (core/workflow/redis_store.h), which has no schema and no migrations.
//
// Namespaces: a store made with a namespace sees only runs (and their nodes) stored under exactly
// that namespace; one without sees every run. Definitions are shared by all namespaces. A run is
// stored under the namespace of the store that inserts it.
//
// A store owns nothing exclusive: copies share the queue's pool and may be used from any thread at
// once; every operation checks out its own connection(s) for the length of the call. Errors common
// to all operations: CoreError::pool (no connection in time), CoreError::storage (the database's
// error). Workflow errors leave as CoreError::other with their message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/store.h"
#include "core/sql/connection.h"
#include "core/storage/handle.h"
#include "core/workflow/records.h"

namespace korvel::workflow {

struct SqlStore {
  sql::SqlPool pool;
  std::optional<std::string> ns;
};

struct RedisStore {
  redis::Store db;
  std::optional<std::string> ns;
};

struct WorkflowStore {
  std::variant<SqlStore, RedisStore> backend;
};

// The store over the storage handle's backend and pool, without touching the database (with
// auto-migration off, a missing table shows on the first operation that needs it). Fails with
// CoreError::Other on a backend that has no workflow store.
Result<WorkflowStore> store_for(const storage::Storage& storage, std::optional<std::string> ns);
// store_for after applying the pending workflow migrations on one connection of the pool.
Result<WorkflowStore> open(const storage::Storage& storage, std::optional<std::string> ns);
// Applies the pending workflow migrations; the names applied by this call, in order (empty when
// the schema is current). Processes migrating one database at once both succeed.
Result<std::vector<std::string>> migrate(const WorkflowStore& store);

// A keyset position in the newest-first run listing.
struct RunCursor {
  int64_t created_at = 0;
  std::string id;
};

// ---- The 25 operations ---------------------------------------------------------------------------
// Node updates fail with "node '<name>' not found in workflow run <id>" when the run is hidden from
// the store or no node matched; node inserts with "workflow run not found: <id>" for a hidden run.
// Updates other than mark_node_result overwrite whatever status the node has.

Result<std::optional<WorkflowRun>> get_run(const WorkflowStore& store, const std::string& run_id);
// None when the run is hidden or the node does not exist.
Result<std::optional<WorkflowNode>> get_node(const WorkflowStore& store, const std::string& run_id,
                                             const std::string& node_name);
// In no defined order; empty for a hidden run. Every node or none: a node that cannot be read fails
// the call naming it ("stored workflow node <run id>/<name> cannot be read: <reason>"), since the
// run's finalization, failure cascade, cancel and fan-out completion decide on the whole list.
Result<std::vector<WorkflowNode>> get_run_nodes(const WorkflowStore& store, const std::string& run_id);
// Visible runs, newest created_at first; a definition name matches every version of it.
Result<std::vector<WorkflowRun>> list_runs(const WorkflowStore& store, const std::optional<std::string>& definition_name,
                                           std::optional<WorkflowRunState> state, int64_t limit, int64_t offset);
// Stored under the store's namespace. A parent_run_id hidden from a store with a namespace fails
// with "parent workflow run not found: <id>" and writes nothing.
Status insert_run(const WorkflowStore& store, const WorkflowRun& run);
Status insert_node(const WorkflowStore& store, const WorkflowNode& node);
// Without a job id, clears the node's.
Status set_node_job_id(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                       const std::optional<std::string>& job_id);
// Records a job's outcome on a node that has none yet: succeeded sets "completed" and
// completed_at, otherwise "failed" and the error ("fan-out child failed" when absent). False, and
// nothing written, for a hidden run, a missing node, or a node in any finished status (completed,
// failed, skipped, cache_hit, compensated, compensation_failed). Decides and writes in one
// statement, so of two outcomes recorded at once only one applies.
Result<bool> mark_node_result(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                              bool succeeded, const std::optional<std::string>& error, int64_t completed_at);
Result<std::vector<WorkflowRun>> get_child_runs(const WorkflowStore& store, const std::string& parent_run_id);
// That version, or the highest version of the name without one.
Result<std::optional<WorkflowDefinition>> find_definition(const WorkflowStore& store, const std::string& name,
                                                          std::optional<int32_t> version);
Status fail_node(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                 const std::string& error);
// Visible runs strictly after the cursor in (created_at, id) descending order, ids compared as
// bytes; from the newest without a cursor.
Result<std::vector<WorkflowRun>> list_runs_after(const WorkflowStore& store,
                                                 const std::optional<std::string>& definition_name,
                                                 std::optional<WorkflowRunState> state, int64_t limit,
                                                 const std::optional<RunCursor>& after);
Status set_node_running(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                        int64_t started_at);
// Writes the state and the error (clearing an earlier one when absent); an unknown or hidden run is
// left alone without an error.
Status set_run_state(const WorkflowStore& store, const std::string& run_id, WorkflowRunState state,
                     const std::optional<std::string>& error);
// A second definition of the same id or (name, version) fails with the unique-constraint error.
Status insert_definition(const WorkflowStore& store, const WorkflowDefinition& definition);
Status set_run_completed_at(const WorkflowStore& store, const std::string& run_id, int64_t completed_at);
// All or none: the run checks first (each run once), then one transaction.
Status insert_nodes(const WorkflowStore& store, const std::vector<WorkflowNode>& nodes);
// "completed" with completed_at and the hash (NULL when absent, replacing an earlier one).
Status complete_node(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                     int64_t completed_at, const std::optional<std::string>& result_hash);
Status set_node_status(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                       WorkflowNodeStatus status);
// The run's nodes whose name begins with `prefix`, byte for byte (case-sensitive; '%', '_' and
// '[' have no special meaning); empty for a hidden run.
Result<std::vector<WorkflowNode>> find_nodes_like(const WorkflowStore& store, const std::string& run_id,
                                                  const std::string& prefix);
Result<std::optional<WorkflowDefinition>> get_definition(const WorkflowStore& store, const std::string& definition_id);
Status set_node_compensated(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                            int64_t completed_at);
// Also makes the node "running".
Status set_node_fan_out_count(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                              int32_t count);
// "compensating" with the compensation job and its start.
Status set_node_compensation_job(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                                 const std::string& compensation_job_id, int64_t started_at);
Status set_node_compensation_failed(const WorkflowStore& store, const std::string& run_id,
                                    const std::string& node_name, const std::string& error, int64_t completed_at);

// ---- Finalisation's write -----------------------------------------------------------------------

// Ends a run that is finalizable (is_finalizable) in `state` with `error` (clearing an earlier one
// when absent) and `completed_at`, all in one write that decides on the stored state, so a run that
// is terminal or being compensated keeps its state however late or concurrent the call. The state
// the run holds after the call: `state`, or the one it kept; absent for a missing or hidden run.
Result<std::optional<WorkflowRunState>> finalize_run(const WorkflowStore& store, const std::string& run_id,
                                                     WorkflowRunState state, const std::optional<std::string>& error,
                                                     int64_t completed_at);

// ---- Submission's write -------------------------------------------------------------------------

// insert_run of a new run with insert_nodes of its own nodes, as one write: both or nothing.
Status insert_run_with_nodes(const WorkflowStore& store, const WorkflowRun& run, const std::vector<WorkflowNode>& nodes);

}  // namespace korvel::workflow
