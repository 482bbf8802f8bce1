// The workflow classes of the module: `PyWorkflowBuilder`, which describes a workflow and writes
// its two documents, and the four read-only snapshots that carry workflow data out of the engine
// (`PyWorkflowHandle`, `PyWorkflowRun`, `PyWorkflowRunNode`, `PyWorkflowRunStatus`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/workflow/records.h"
#include "core/workflow/submit.h"
#include "python/binding/module_state.h"

namespace korvel::py_workflow {

PyTypeObject* new_builder_typeOrRaise(PyObject* module);
PyTypeObject* new_handle_typeOrRaise(PyObject* module);
PyTypeObject* new_run_status_typeOrRaise(PyObject* module);
PyTypeObject* new_run_typeOrRaise(PyObject* module);
PyTypeObject* new_run_node_typeOrRaise(PyObject* module);

// A run as Python sees it: the state as its text, the trace context dropped.
struct PyWorkflowRun {
  std::string id;
  std::string definition_id;
  std::string state;
  std::optional<std::string> params;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  int64_t created_at = 0;

  static PyWorkflowRun from_run(workflow::WorkflowRun run);
};

// A node as Python sees it: the status as its text, the node's own id and run id dropped.
struct PyWorkflowRunNode {
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> result_hash;
  std::optional<int32_t> fan_out_count;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<int64_t> compensation_started_at;
  std::optional<int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;

  static PyWorkflowRunNode from_node(workflow::WorkflowNode node);
};

// One node of a run status: name, status text, job id, error.
struct NodeStatusEntry {
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> error;
};

struct PyWorkflowRunStatus {
  std::string run_id;
  std::string state;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::vector<NodeStatusEntry> nodes;  // in the store's order

  static PyWorkflowRunStatus from_run(workflow::WorkflowRun run, std::vector<workflow::WorkflowNode> nodes);
};

// New objects of the classes above (null with the interpreter's error when allocation fails).
PyObject* new_workflow_handle_object(binding::ModuleState& state, workflow::WorkflowHandle handle);
PyObject* new_run_status_object(binding::ModuleState& state, PyWorkflowRunStatus status);
PyObject* new_run_list(binding::ModuleState& state, std::vector<workflow::WorkflowRun> runs);
PyObject* new_run_object(binding::ModuleState& state, workflow::WorkflowRun run);
PyObject* new_node_list(binding::ModuleState& state, std::vector<workflow::WorkflowNode> nodes);

}  // namespace korvel::py_workflow
