// Workflow records: definitions, runs and nodes as every workflow store keeps them, the run states
// and node statuses with their stored texts, and the workflow error with its message texts.
//
// Timestamps are signed 64-bit epoch milliseconds; ids are texts (UUID version 7 when the engine
// makes them). A run's namespace is not part of the record: a store writes its own namespace into
// the stored run and confines later operations to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/workflow/step_metadata.h"

namespace korvel::workflow {

enum class WorkflowRunState : uint8_t {
  Pending,
  Running,
  Paused,
  Completed,
  CompletedWithFailures,
  Failed,
  Cancelled,
  Compensating,
  Compensated,
  CompensationFailed,
};

enum class WorkflowNodeStatus : uint8_t {
  Pending,
  Running,
  Completed,
  Failed,
  Skipped,
  WaitingApproval,
  CacheHit,
  Compensating,
  Compensated,
  CompensationFailed,
};

// The stored and shown texts ("pending", "completed_with_failures", ...).
std::string_view run_state_name(WorkflowRunState state);
// The texts of every run state, in the order of WorkflowRunState.
std::span<const std::string_view> run_state_names();
std::string_view node_status_name(WorkflowNodeStatus status);
// The state (status) whose text is exactly `text`: no trimming, no case folding.
std::optional<WorkflowRunState> parse_run_state(std::string_view text);
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text);

// The kinds a workflow run and a workflow node that cannot be read are named by
// (core/records/unreadable.h); a run by its id, a node by "<run id>/<node name>".
inline constexpr std::string_view kRunRecord = "workflow run";
inline constexpr std::string_view kNodeRecord = "workflow node";
// The state of a stored run and the status of a stored node. A text that names none is
// `CoreError::Serialization`: the record cannot be read, and is never taken for one it does not name.
Result<WorkflowRunState> stored_run_state(std::string_view text);
Result<WorkflowNodeStatus> stored_node_status(std::string_view text);

// Completed, completed_with_failures, failed, cancelled, compensated, compensation_failed.
bool is_terminal(WorkflowRunState state);
// Pending, running, paused: the states a run's finalisation ends. A terminal run keeps its outcome
// and a compensating one is ended by its compensation.
bool is_finalizable(WorkflowRunState state);
// Completed, failed, skipped, cache_hit.
bool is_outcome(WorkflowNodeStatus status);
// The outcome statuses plus compensated and compensation_failed.
bool is_finished(WorkflowNodeStatus status);

struct WorkflowDefinition {
  std::string id;
  std::string name;
  int32_t version = 0;
  Bytes dag_data;  // the DAG document exactly as submitted
  StepMetadataMap step_metadata;
  int64_t created_at = 0;

  bool operator==(const WorkflowDefinition&) const = default;
};

struct WorkflowRun {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;
  WorkflowRunState state = WorkflowRunState::Pending;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  int64_t created_at = 0;
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;

  bool operator==(const WorkflowRun&) const = default;
};

struct WorkflowNode {
  std::string id;
  std::string run_id;
  std::string node_name;
  std::optional<std::string> job_id;
  WorkflowNodeStatus status = WorkflowNodeStatus::Pending;
  std::optional<std::string> result_hash;
  std::optional<int32_t> fan_out_count;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<int64_t> compensation_started_at;
  std::optional<int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;

  bool operator==(const WorkflowNode&) const = default;
};

// ---- The workflow error -------------------------------------------------------------------------
// Never travels as itself: error_into_core turns it into CoreError::other with its message.

struct DefinitionNotFound {
  std::string what;
};
struct RunNotFound {
  std::string run_id;
};
struct NodeNotFound {
  std::string run_id;
  std::string node_name;
};
struct InvalidTransition {
  WorkflowRunState from;
  WorkflowRunState to;
};
struct InvalidDag {
  std::string what;
};
struct DefinitionExists {
  std::string name;
  int32_t version;
};
struct InvalidStepMetadata {
  std::string what;
};

using WorkflowError = std::variant<DefinitionNotFound, RunNotFound, NodeNotFound, InvalidTransition, InvalidDag,
                                   DefinitionExists, InvalidStepMetadata>;

// "workflow run not found: <id>", "node '<name>' not found in workflow run <id>",
// "invalid workflow state transition: running → pending", ...
std::string error_message(const WorkflowError& error);
CoreError error_into_core(const WorkflowError& error);

}  // namespace korvel::workflow
