// The Redis workflow store: definitions, runs and nodes as hashes in the queue's Redis database,
// with sets and sorted sets as their indexes. Keys (after the queue's prefix "korvel:"), ids and
// names appended unchanged:
//   "wf:def:<id>" (hash), "wf:def:by_name:<name>" (definition ids scored by version),
//   "wf:run:<id>" (hash; "namespace" holds the inserting store's namespace),
//   "wf:runs:all", "wf:runs:by_def:<definition id>", "wf:runs:by_state:<state>" (run ids scored by
//   created_at), "wf:children:<parent run id>" (set of run ids),
//   "wf:run_nodes:<run id>" (set of node names), "wf:node:<run id>:<node name>" (hash).
// Absent optional values have no field; integers are decimal text. No key expires and nothing is
// deleted but a run's entry moving between state sets.
//
// Writes that belong together are one transaction or one server-side script: a run's state and its
// state-set entry move together, state and node writes never create a hash that did not exist, and
// a node insert refuses a node that exists (then writes none of its batch). The operations match
// those of core/workflow/store.h; listing by definition name covers the highest version of the
// name only, and equal created_at lists the greater id first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/reply.h"
#include "core/workflow/store.h"

namespace korvel::workflow_redis {

using workflow::RedisStore;
using workflow::RunCursor;
using workflow::WorkflowDefinition;
using workflow::WorkflowNode;
using workflow::WorkflowNodeStatus;
using workflow::WorkflowRun;
using workflow::WorkflowRunState;

// An HGETALL reply as field -> value bytes: nil is empty, an array is read in pairs (an odd last
// element ignored); any other reply fails with "unexpected HASH reply: ...".
using FieldMap = std::map<std::string, std::string>;

// The store's operations report a failure of the Redis client (a connection that could not be had,
// an error reply, a reply it cannot convert) as `CoreError::Other` with the client's own text.
template <class R>
R client_text(R result) {
  if (result.ok()) return result;
  if (const RedisError* e = result.error().redis_error()) return CoreError::other(e->text);
  return result;
}

Result<FieldMap> read_hash(redis::ReplyView reply);
Result<WorkflowNode> read_node(const FieldMap& fields);
// Whether the run is hidden from the store: never without a store namespace (nothing is sent);
// otherwise unless the run's hash holds exactly that namespace.
Result<bool> check_run_namespace(const RedisStore& store, const std::string& run_id);

Result<std::optional<WorkflowRun>> get_run(const RedisStore& store, const std::string& run_id);
Result<std::optional<WorkflowNode>> get_node(const RedisStore& store, const std::string& run_id,
                                             const std::string& node_name);
Result<std::vector<WorkflowNode>> get_run_nodes(const RedisStore& store, const std::string& run_id);
Result<std::vector<WorkflowRun>> list_runs(const RedisStore& store, const std::optional<std::string>& definition_name,
                                           std::optional<WorkflowRunState> state, int64_t limit, int64_t offset);
Status insert_run(const RedisStore& store, const WorkflowRun& run);
Status insert_node(const RedisStore& store, const WorkflowNode& node);
Status set_node_job_id(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                       const std::optional<std::string>& job_id);
Result<bool> mark_node_result(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                              bool succeeded, const std::optional<std::string>& error, int64_t completed_at);
Result<std::vector<WorkflowRun>> get_child_runs(const RedisStore& store, const std::string& parent_run_id);
Result<std::optional<WorkflowDefinition>> find_definition(const RedisStore& store, const std::string& name,
                                                          std::optional<int32_t> version);
Status fail_node(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                 const std::string& error);
Result<std::vector<WorkflowRun>> list_runs_after(const RedisStore& store,
                                                 const std::optional<std::string>& definition_name,
                                                 std::optional<WorkflowRunState> state, int64_t limit,
                                                 const std::optional<RunCursor>& after);
Status set_node_running(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                        int64_t started_at);
Status set_run_state(const RedisStore& store, const std::string& run_id, WorkflowRunState state,
                     const std::optional<std::string>& error);
Status insert_definition(const RedisStore& store, const WorkflowDefinition& definition);
Status set_run_completed_at(const RedisStore& store, const std::string& run_id, int64_t completed_at);
Result<std::optional<WorkflowRunState>> finalize_run(const RedisStore& store, const std::string& run_id,
                                                     WorkflowRunState state, const std::optional<std::string>& error,
                                                     int64_t completed_at);
Status insert_nodes(const RedisStore& store, const std::vector<WorkflowNode>& nodes);
Status insert_run_with_nodes(const RedisStore& store, const WorkflowRun& run, const std::vector<WorkflowNode>& nodes);
Status complete_node(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                     int64_t completed_at, const std::optional<std::string>& result_hash);
Status set_node_status(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                       WorkflowNodeStatus status);
Result<std::vector<WorkflowNode>> find_nodes_like(const RedisStore& store, const std::string& run_id,
                                                  const std::string& prefix);
Result<std::optional<WorkflowDefinition>> get_definition(const RedisStore& store, const std::string& definition_id);
Status set_node_compensated(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                            int64_t completed_at);
Status set_node_fan_out_count(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                              int32_t count);
Status set_node_compensation_job(const RedisStore& store, const std::string& run_id, const std::string& node_name,
                                 const std::string& compensation_job_id, int64_t started_at);
Status set_node_compensation_failed(const RedisStore& store, const std::string& run_id,
                                    const std::string& node_name, const std::string& error, int64_t completed_at);

}  // namespace korvel::workflow_redis
