/*
 * Gives callers one set of workflow operations over SQL and Redis, choosing the implementation by
 * the variant held in the WorkflowStore. store_for makes such a handle from a storage backend and
 * a namespace, and open also runs the migrations before handing it out. The operations then
 * forward their arguments unchanged and return the backend's result, with Redis results passed
 * through client_text first. Nothing is remembered between calls, so the rules on rows, keys and
 * namespaces belong to the two backends.
 */
#include "core/workflow/store.h"

#include "core/migrations/runner.h"
#include "core/migrations/workflow.h"
#include "core/workflow/redis_store.h"
#include "core/workflow/sql_store.h"

namespace korvel::workflow {

// Runs no migration, so a SQL handle made here relies on the workflow tables already being there.
// SQLite and PostgreSQL both become a SqlStore. The lambdas share ns by reference, yet moving it
// in each is sound because std::visit calls exactly one of them. Their spelled-out return type
// keeps them alike, as std::visit requires.
Result<WorkflowStore> store_for(const storage::Storage& storage, std::optional<std::string> ns) {
  return std::visit(
      storage::Overloaded{
          [&](const storage::SqliteBackend& b) -> Result<WorkflowStore> {
            return WorkflowStore{SqlStore{b.sql(), std::move(ns)}};
          },
          [&](const storage::PostgresBackend& b) -> Result<WorkflowStore> {
            return WorkflowStore{SqlStore{b.sql(), std::move(ns)}};
          },
          [&](const storage::RedisBackend& b) -> Result<WorkflowStore> {
            // The store is built from the backend seen as a redis::Store, not as a RedisBackend.
            return WorkflowStore{RedisStore{static_cast<const redis::Store&>(b), std::move(ns)}};
          },
      },
      storage.backend);
}

Result<WorkflowStore> open(const storage::Storage& storage, std::optional<std::string> ns) {
  KORVEL_ASSIGN_OR_RETURN(WorkflowStore store, store_for(storage, std::move(ns)));
  // The list that migrate returns is dropped, but a failure is returned in place of the store, so
  // no caller gets a handle from open whose migrations failed. The migration step runs on each
  // open.
  KORVEL_TRY(migrate(store));
  return store;
}

// For SQL the result is whatever the migration runner reports; for Redis it is an empty list,
// which counts as success.
Result<std::vector<std::string>> migrate(const WorkflowStore& store) {
  return std::visit(
      storage::Overloaded{
          [](const SqlStore& s) -> Result<std::vector<std::string>> {
            // The one connection is held until the runner returns, and a failed checkout ends the
            // call before any migration starts.
            KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, s.pool.checkout());
            const migrations::MigrationList list = migrations::workflow_all();
            // SqlStore does not say which dialect it has, so the connection is asked: a null
            // pointer from sqlite() means it is not SQLite. Both runners get the same migration
            // list and record table.
            if (sql::SqliteConnection* c = conn->sqlite()) {
              return migrations::run_sqlite(*c, migrations::kWorkflowRecordTable, list);
            }
            // Relies on a connection being one of two kinds; a third dialect would need its own
            // branch before this line.
            return migrations::run_postgres(*conn->postgres(), migrations::kWorkflowRecordTable, list);
          },
          // Keys are made as they are written: nothing to migrate.
          [](const RedisStore&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
      },
      store.backend);
}

// Each operation: the open backend's operation of the same word with the same arguments.
#define KW_DISPATCH(call)                                                                     \
  return std::visit(storage::Overloaded{[&](const SqlStore& s) { return workflow_sql::call; },  \
                                        [&](const RedisStore& s) {                              \
                                          return workflow_redis::client_text(workflow_redis::call); \
                                        }},                                                     \
                    store.backend)

// The macro pastes the call into both lambdas, so s is a SqlStore in one and a RedisStore in the
// other. Here it yields workflow_sql::get_run(s, run_id) or
// workflow_redis::client_text(workflow_redis::get_run(s, run_id)). Both must have the same type or
// std::visit does not compile, so a changed signature has to change in both backends. The macro is
// itself a return statement and needs a parameter named store.
Result<std::optional<WorkflowRun>> get_run(const WorkflowStore& store, const std::string& run_id) {
  // Commas inside the call's own parentheses do not split it, so the macro still sees one
  // argument.
  KW_DISPATCH(get_run(s, run_id));
}
Result<std::optional<WorkflowNode>> get_node(const WorkflowStore& store, const std::string& run_id,
                                             const std::string& node_name) {
  KW_DISPATCH(get_node(s, run_id, node_name));
}
Result<std::vector<WorkflowNode>> get_run_nodes(const WorkflowStore& store, const std::string& run_id) {
  KW_DISPATCH(get_run_nodes(s, run_id));
}
Result<std::vector<WorkflowRun>> list_runs(const WorkflowStore& store, const std::optional<std::string>& definition_name,
                                           std::optional<WorkflowRunState> state, int64_t limit, int64_t offset) {
  KW_DISPATCH(list_runs(s, definition_name, state, limit, offset));
}
Status insert_run(const WorkflowStore& store, const WorkflowRun& run) { KW_DISPATCH(insert_run(s, run)); }
Status insert_node(const WorkflowStore& store, const WorkflowNode& node) { KW_DISPATCH(insert_node(s, node)); }
Status set_node_job_id(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                       const std::optional<std::string>& job_id) {
  KW_DISPATCH(set_node_job_id(s, run_id, node_name, job_id));
}
// Two outcomes to keep apart: a failed Result means the operation went wrong, while false is an
// answer from the backend.
Result<bool> mark_node_result(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                              bool succeeded, const std::optional<std::string>& error, int64_t completed_at) {
  KW_DISPATCH(mark_node_result(s, run_id, node_name, succeeded, error, completed_at));
}
Result<std::vector<WorkflowRun>> get_child_runs(const WorkflowStore& store, const std::string& parent_run_id) {
  KW_DISPATCH(get_child_runs(s, parent_run_id));
}
Result<std::optional<WorkflowDefinition>> find_definition(const WorkflowStore& store, const std::string& name,
                                                          std::optional<int32_t> version) {
  KW_DISPATCH(find_definition(s, name, version));
}
Status fail_node(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                 const std::string& error) {
  KW_DISPATCH(fail_node(s, run_id, node_name, error));
}
Result<std::vector<WorkflowRun>> list_runs_after(const WorkflowStore& store,
                                                 const std::optional<std::string>& definition_name,
                                                 std::optional<WorkflowRunState> state, int64_t limit,
                                                 const std::optional<RunCursor>& after) {
  KW_DISPATCH(list_runs_after(s, definition_name, state, limit, after));
}
Status set_node_running(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                        int64_t started_at) {
  KW_DISPATCH(set_node_running(s, run_id, node_name, started_at));
}
Status set_run_state(const WorkflowStore& store, const std::string& run_id, WorkflowRunState state,
                     const std::optional<std::string>& error) {
  KW_DISPATCH(set_run_state(s, run_id, state, error));
}
Status insert_definition(const WorkflowStore& store, const WorkflowDefinition& definition) {
  KW_DISPATCH(insert_definition(s, definition));
}
// Separate from set_run_state, so a reader may see the run between the two calls with only one
// change made. finalize_run takes state, error and completion time in a single call.
Status set_run_completed_at(const WorkflowStore& store, const std::string& run_id, int64_t completed_at) {
  KW_DISPATCH(set_run_completed_at(s, run_id, completed_at));
}
Result<std::optional<WorkflowRunState>> finalize_run(const WorkflowStore& store, const std::string& run_id,
                                                     WorkflowRunState state, const std::optional<std::string>& error,
                                                     int64_t completed_at) {
  KW_DISPATCH(finalize_run(s, run_id, state, error, completed_at));
}
Status insert_nodes(const WorkflowStore& store, const std::vector<WorkflowNode>& nodes) {
  KW_DISPATCH(insert_nodes(s, nodes));
}
// Not the same as insert_run followed by insert_nodes: the SQL backend stores the run and its
// nodes together or not at all, whereas a failure between two calls would leave a run without its
// nodes.
Status insert_run_with_nodes(const WorkflowStore& store, const WorkflowRun& run, const std::vector<WorkflowNode>& nodes) {
  KW_DISPATCH(insert_run_with_nodes(s, run, nodes));
}
Status complete_node(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                     int64_t completed_at, const std::optional<std::string>& result_hash) {
  KW_DISPATCH(complete_node(s, run_id, node_name, completed_at, result_hash));
}
Status set_node_status(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                       WorkflowNodeStatus status) {
  KW_DISPATCH(set_node_status(s, run_id, node_name, status));
}
// The prefix goes on as given; any escaping of pattern characters is up to the backend.
Result<std::vector<WorkflowNode>> find_nodes_like(const WorkflowStore& store, const std::string& run_id,
                                                  const std::string& prefix) {
  KW_DISPATCH(find_nodes_like(s, run_id, prefix));
}
Result<std::optional<WorkflowDefinition>> get_definition(const WorkflowStore& store, const std::string& definition_id) {
  KW_DISPATCH(get_definition(s, definition_id));
}
Status set_node_compensated(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                            int64_t completed_at) {
  KW_DISPATCH(set_node_compensated(s, run_id, node_name, completed_at));
}
Status set_node_fan_out_count(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                              int32_t count) {
  KW_DISPATCH(set_node_fan_out_count(s, run_id, node_name, count));
}
Status set_node_compensation_job(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                                 const std::string& compensation_job_id, int64_t started_at) {
  KW_DISPATCH(set_node_compensation_job(s, run_id, node_name, compensation_job_id, started_at));
}
Status set_node_compensation_failed(const WorkflowStore& store, const std::string& run_id,
                                    const std::string& node_name, const std::string& error, int64_t completed_at) {
  KW_DISPATCH(set_node_compensation_failed(s, run_id, node_name, error, completed_at));
}

#undef KW_DISPATCH

}  // namespace korvel::workflow
