// What the workflow members of `RiDevuz` share: the queue's workflow store and the routines that
// several of them run with the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/storage/handle.h"
#include "core/workflow/records.h"
#include "core/workflow/store.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

// The queue's workflow store (absent with a Python error set): the kept one, or on the first call one formed over the queue's
// storage and namespace (migrated when the queue's auto_migrate is on) and kept. RuntimeError with
// the error's text when migrating fails; nothing is kept then, so the next call tries again.
std::optional<workflow::WorkflowStore> workflow_storeOrRaise(const Queue& q);

// Runs `body(queue, store, state)` with the queue's workflow store, under a shared access of the
// queue and inside the entry guard; `convert()` binds and converts the arguments first.
template <class Convert, class Body>
PyObject* with_workflow_store(PyObject* self, Convert&& convert, Body&& body) {
  return binding::guard(self, [&]() -> PyObject* {
    if (!convert()) return nullptr;
    return with_queue(self, [&](const Queue& q, binding::ModuleState& state) -> PyObject* {
      std::optional<workflow::WorkflowStore> store = workflow_storeOrRaise(q);
      if (!store) return nullptr;
      return body(q, *store, state);
    });
  });
}

namespace workflow_ops {

// The run and node a job's metadata names through "workflow_run_id" and "workflow_node_name".
struct WorkflowNodeRef {
  std::string run_id;
  std::string node_name;
};

// Absent unless the metadata is a JSON object holding both members as strings.
std::optional<WorkflowNodeRef> node_of_job(const std::optional<std::string>& metadata);

// Skips the pending nodes of `nodes` in order, cancelling each one's job first. Failures are logged
// at warn level and the walk goes on; never fails.
void skip_nodes(const storage::Storage& storage, const workflow::WorkflowStore& store, const std::string& run_id,
                const std::vector<workflow::WorkflowNode>& nodes, const std::optional<std::string>& ns);

// Once every node of the run is finished: the run becomes failed (with `error`) when `failed` is
// set or a node failed, else completed (no error), with completed_at `now`; the new state. A run
// that is terminal or being compensated keeps its state (workflow::finalize_run), which is returned.
// Absent while a node is unfinished.
Result<std::optional<workflow::WorkflowRunState>> finalize_if_finished(const workflow::WorkflowStore& store,
                                                                       const std::string& run_id, bool failed,
                                                                       const std::optional<std::string>& error,
                                                                       int64_t now);

}  // namespace workflow_ops

}  // namespace korvel::py_queue
