// Submission: a workflow as the builder serializes it, with one job payload per step, becomes a
// definition (found again or stored), a run, one node per step and one queued job per step that
// can run now, each job depending on its predecessors' jobs so the queue runs the steps in order.
//
// Order of work, one store operation or enqueue after another on the caller's thread (no
// transaction spans a submission): read the DAG; check every step has metadata and a payload;
// find or store the definition; resolve the trace context; choose an id for each runnable step's
// job; store the run (already running, so nothing submission writes later can reopen a run that
// its jobs finished meanwhile) with every step's node in one write (cache hits finished, deferred
// steps pending without a job, the others pending with their job's id); then enqueue all the
// runnable steps' jobs through the quota gate in one batch, in topological order, each naming its
// predecessors' jobs. So a job that finishes at once always finds its node, and the run never
// shows all its stored nodes finished while steps are still to come. Nothing is stored when the
// DAG, the steps or the definition check refuse the submission, nor when the run and its nodes
// cannot be stored. A failed enqueue leaves the run failed with the failure's text and
// completed_at set (best effort); the nodes stay, pending, and no job is stored (the nodes' job
// ids are cleared, best effort).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/storage/handle.h"
#include "core/workflow/dag.h"
#include "core/workflow/step_metadata.h"
#include "core/workflow/store.h"
#include "core/workflow/trace_context.h"

namespace korvel::workflow {

struct WorkflowSubmission {
  std::string name;
  int32_t version = 0;
  Bytes dag_data;  // stored and compared byte for byte
  StepMetadataMap step_metadata;
  std::unordered_map<std::string, Bytes> node_payloads;
  std::string queue_default;
  std::optional<std::string> params;  // stored as given
  std::set<std::string> deferred_node_names;                  // a node but no job
  std::unordered_map<std::string, std::string> cache_hit_nodes;  // a finished node with this result hash
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::optional<TraceContext> trace;
  std::optional<std::string> ns;
  std::optional<int64_t> result_ttl_ms;
  int64_t default_timeout_ms = 0;
  int32_t default_priority = 0;
  int32_t default_max_retries = 0;
};

struct WorkflowHandle {
  std::string run_id;
  std::string name;
  std::string definition_id;

  bool operator==(const WorkflowHandle&) const = default;
};

// The submission itself is inconsistent (a ValueError to Python).
struct InvalidSubmission {
  std::string message;
};
// A storage, graph or enqueue failure otherwise.
using SubmitError = std::variant<InvalidSubmission, CoreError>;
using SubmitOutcome = std::variant<WorkflowHandle, SubmitError>;

std::string submit_error_text(const SubmitError& error);

// The step metadata document as submission reads it; a failure is "invalid step_metadata: invalid
// JSON: <reader's message>" (CoreError::other).
Result<StepMetadataMap> parse_step_metadata(std::string_view text);

// {"workflow_node_name":"<step>","workflow_run_id":"<run>"}, with "traceparent" (and "tracestate")
// first when the run carries a trace context.
std::string node_job_metadata(const std::string& run_id, const std::string& node_name,
                              const std::optional<TraceContext>& trace);

// The submitted context as it is; otherwise the parent run's (when it is visible to the store),
// validated again; otherwise none.
Result<std::optional<TraceContext>> resolve_trace_context(const WorkflowStore& store,
                                                          const std::optional<TraceContext>& submitted,
                                                          const std::optional<std::string>& parent_run_id);

// Enqueues through the quota gate on `storage` (a job the gate sheds comes back dead-lettered and
// its id is used like any other; a batch the gate refuses stores none of its jobs).
SubmitOutcome submit(const WorkflowStore& store, const storage::Storage& storage, WorkflowSubmission submission);

}  // namespace korvel::workflow
