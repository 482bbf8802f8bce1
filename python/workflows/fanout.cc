// `RiDevuz` workflow fan-out, deferred jobs and run-tree cancellation. Every child node of an
// expansion is stored (pending, without a job) before the first child job is enqueued, and each
// job id is recorded on its node right after, so an outcome that arrives early finds its node.
// The interpreter lock is released for all storage work.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/quota_gate/quota_gate.h"
#include "core/records/uuid.h"
#include "core/workflow/submit.h"
#include "core/workflow/trace_context.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"
#include "python/workflows/queue_workflows.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using workflow::WorkflowNode;
using workflow::WorkflowNodeStatus;
using workflow::WorkflowRun;
using workflow::WorkflowRunState;
using workflow::WorkflowStore;

// Grows a workflow run while it executes and cancels it together with its sub-runs. An expansion
// stores child nodes, enqueues their jobs and sets the parent's count; a later completion check
// finds those children by name and settles the parent once they have finished. A deferred node
// takes the same job-building path for a single node. The Python-facing functions convert their
// arguments first and then do the storage work without the interpreter lock. The store carries the
// state from one call to the next, so expansion has to come before the checks.
constexpr size_t kMaxFanOut = 10000;
// Log target of the warning that cancel_tree writes when the sub-runs of a run cannot be listed.
constexpr std::string_view kLifecycleTarget = "_korvel::py_queue::workflow_ops::lifecycle";

// The position of a name is the index that expand_fan_out hands to getOrRaise, from run_id at 0 to
// priority at 8. Reordering the names means renumbering those calls.
constexpr auto kExpand =
    binding::params("RiDevuz.expand_fan_out()", 9, "run_id", "parent_node_name", "child_names", "child_payloads",
                    "task_name", "queue", "max_retries", "timeout_ms", "priority");
constexpr auto kFanOutCount =
    binding::params("RiDevuz.set_workflow_node_fan_out_count()", 3, "run_id", "node_name", "count");
constexpr auto kCheckFanOut =
    binding::params("RiDevuz.check_fan_out_completion()", 2, "run_id", "parent_node_name");
constexpr auto kDeferred = binding::params("RiDevuz.create_deferred_job()", 8, "run_id", "node_name", "payload",
                                           "task_name", "queue", "max_retries", "timeout_ms", "priority");
constexpr auto kCancelRun = binding::params("RiDevuz.cancel_workflow_run()", 1, "run_id");

// The job settings an expansion or a deferred node gives its jobs.
struct NodeJobSettings {
  // One set of settings serves a whole expansion; the children differ only in node name and
  // payload. The zeros below are start values, replaced during argument conversion because both
  // parameter tables make these settings required.
  std::string task_name;
  std::string queue;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  int32_t priority = 0;
};

// The run, or "workflow run not found: <id>".
Result<WorkflowRun> require_run(const WorkflowStore& store, const std::string& run_id) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run, workflow::get_run(store, run_id));
  // Turning a missing run into an error lets callers pass it on with KORVEL_ASSIGN_OR_RETURN
  // instead of testing an optional themselves.
  if (!run) return workflow::error_into_core(workflow::RunNotFound{run_id});
  return std::move(*run);
}

// Enqueues the job of `node_name` (due at `now`, no dependencies) through the quota gate.
Result<Job> enqueue_node_job(const Queue& q, const WorkflowRun& run, const std::string& node_name, Bytes payload,
                             const NodeJobSettings& settings, int64_t now) {
  NewJob job;
  job.queue = settings.queue;
  job.task_name = settings.task_name;
  job.payload = std::move(payload);
  // Run id and node name travel in the job's metadata, so the job itself says which node it
  // belongs to. The trace context is the one stored on the run.
  job.metadata = workflow::node_job_metadata(run.id, node_name,
                                             workflow::parse_trace_context(run.traceparent, run.tracestate));
  // Namespace and result lifetime come from the queue object, not from the Python arguments.
  job.ns = q.ns;
  // The caller supplies the time, so the children of one expansion share a single due time however
  // long the enqueue loop takes.
  job.scheduled_at = now;
  job.timeout_ms = settings.timeout_ms;
  job.priority = settings.priority;
  job.max_retries = settings.max_retries;
  job.result_ttl_ms = q.result_ttl_ms;
  // Hands back the stored job, whose id the callers then record on the node.
  return quota_gate::enqueue_gated(q.storage, std::move(job));
}

// Returns the child job ids in the order of names. payloads is taken by value because its elements
// are moved into the jobs one by one. It must be as long as names, since the loop uses one index
// for both; expand_fan_out checks this beforehand.
Result<std::vector<std::string>> expand(const Queue& q, const WorkflowStore& store, const std::string& run_id,
                                        const std::string& parent, const std::vector<std::string>& names,
                                        std::vector<Bytes> payloads, const NodeJobSettings& settings) {
  // Reading the run comes first, so an unknown run id fails before a node or job is written.
  KORVEL_ASSIGN_OR_RETURN(WorkflowRun run, require_run(store, run_id));
  const int64_t now = clock::now_ms();
  // With no children, check_completion would return nothing for this parent and could not settle
  // it. The parent is therefore completed right here with a count of 0, and the id list is empty.
  if (names.empty()) {
    KORVEL_TRY(workflow::set_node_fan_out_count(store, run_id, parent, 0));
    KORVEL_TRY(workflow::complete_node(store, run_id, parent, now, std::nullopt));
    return std::vector<std::string>{};
  }
  std::vector<WorkflowNode> children;
  children.reserve(names.size());
  for (const std::string& name : names) {
    WorkflowNode child;
    child.id = records::new_uuid_v7();
    child.run_id = run_id;
    child.node_name = name;
    children.push_back(std::move(child));
  }
  // The whole set has to be stored before a job can finish, or a completion check could settle the
  // parent too early. With three children stored up front, a check after the first one finishes
  // still sees two unfinished nodes and returns nothing.
  KORVEL_TRY(workflow::insert_nodes(store, children));
  std::vector<std::string> job_ids;
  job_ids.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(Job job, enqueue_node_job(q, run, names[i], std::move(payloads[i]), settings, now));
    // The id is written to the node before the next line moves it into the result list; after that
    // move job.id no longer holds it.
    KORVEL_TRY(workflow::set_node_job_id(store, run_id, names[i], job.id));
    job_ids.push_back(std::move(job.id));
  }
  // The cast to int32_t cannot overflow, because expand_fan_out lets at most kMaxFanOut names
  // through.
  KORVEL_TRY(workflow::set_node_fan_out_count(store, run_id, parent, static_cast<int32_t>(names.size())));
  return job_ids;
}

PyObject* expand_fan_out(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kExpand);
  std::string run_id;
  std::string parent;
  std::vector<std::string> names;
  std::vector<Bytes> payloads;
  NodeJobSettings settings;
  return with_workflow_store(
      self,
      [&] {
        // The chain stops at the first failure, so later arguments are not converted once one has
        // raised.
        if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &run_id) || !a.getOrRaise(1, &parent) ||
            !a.getOrRaise(2, &names) || !a.getOrRaise(3, &payloads) || !a.getOrRaise(4, &settings.task_name) ||
            !a.getOrRaise(5, &settings.queue) || !a.getOrRaise(6, &settings.max_retries) ||
            !a.getOrRaise(7, &settings.timeout_ms) || !a.getOrRaise(8, &settings.priority)) {
          return false;
        }
        // expand walks both lists with the index of names, so a shorter payload list would be read
        // past its end.
        if (names.size() != payloads.size()) {
          // The lambda's return type is deduced and must be the same at each return, so the result
          // of raise_validation is cast to bool. It comes out as false, like the failed conversion
          // above.
          return static_cast<bool>(binding::raise_validation("child_names and child_payloads must have the same length"));
        }
        // The limit itself is allowed: 10000 children pass, 10001 raise.
        if (names.size() > kMaxFanOut) {
          return static_cast<bool>(binding::raise_validation(
              fmt::format("fan-out of {} children exceeds the limit of {}", names.size(), kMaxFanOut)));
        }
        return true;
      },
      [&](const Queue& q, const WorkflowStore& store, ModuleState&) -> PyObject* {
        // payloads is moved into expand and is used up afterwards, while names and settings are
        // only read. All of them are C++ values, so no Python object is needed while the lock is
        // released.
        Result<std::vector<std::string>> ids = binding::without_gil(
            [&] { return expand(q, store, run_id, parent, names, std::move(payloads), settings); });
        return binding::result_to_pythonOrRaise(std::move(ids));
      });
}

PyObject* set_workflow_node_fan_out_count(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kFanOutCount);
  std::string run_id;
  std::string node_name;
  int32_t count = 0;
  return with_workflow_store(
      self,
      [&] {
        return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id) && a.getOrRaise(1, &node_name) &&
               a.getOrRaise(2, &count);
      },
      [&](const Queue&, const WorkflowStore& store, ModuleState&) -> PyObject* {
        // Writes the count as given by the caller and creates neither nodes nor jobs, unlike an
        // expansion.
        Status done =
            binding::without_gil([&] { return workflow::set_node_fan_out_count(store, run_id, node_name, count); });
        return binding::result_to_pythonOrRaise(done);
      });
}

using FanOutOutcome = std::optional<std::tuple<bool, std::vector<std::string>>>;

// An empty outcome means this caller has nothing to follow up: there are no children, one is
// unfinished, or the parent was not changed by this call. Otherwise the tuple holds whether no
// child failed, and the child job ids.
Result<FanOutOutcome> check_completion(const WorkflowStore& store, const std::string& run_id,
                                       const std::string& parent) {
  // The lookup text is the parent name plus an opening bracket: for "map" it is "map[", which fits
  // "map[0]" but not "map2[0]". expand stores child names just as it receives them, so the caller
  // has to name children in this form.
  KORVEL_ASSIGN_OR_RETURN(std::vector<WorkflowNode> children, workflow::find_nodes_like(store, run_id, parent + "["));
  if (children.empty()) return FanOutOutcome();
  bool any_failed = false;
  std::vector<std::string> job_ids;
  for (WorkflowNode& child : children) {
    // One unfinished child is enough to stop; the ids gathered so far are dropped and the parent
    // stays untouched.
    if (!workflow::is_finished(child.status)) return FanOutOutcome();
    any_failed = any_failed || child.status == WorkflowNodeStatus::Failed;
    // A child without a job adds no id, so the list can be shorter than the number of children.
    if (child.job_id) job_ids.push_back(std::move(*child.job_id));
  }
  std::optional<std::string> error;
  if (any_failed) error = "fan-out child failed";
  // Several callers may get this far after the last children finish. The changed flag tells which
  // of them settled the parent, and only that one reports the outcome, so follow-up work is not
  // started twice.
  KORVEL_ASSIGN_OR_RETURN(bool changed,
                          workflow::mark_node_result(store, run_id, parent, !any_failed, error, clock::now_ms()));
  if (!changed) return FanOutOutcome();
  return FanOutOutcome(std::make_tuple(!any_failed, std::move(job_ids)));
}

PyObject* check_fan_out_completion(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kCheckFanOut);
  std::string run_id;
  std::string parent;
  return with_workflow_store(
      self,
      [&] { return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id) && a.getOrRaise(1, &parent); },
      [&](const Queue&, const WorkflowStore& store, ModuleState&) -> PyObject* {
        Result<FanOutOutcome> outcome = binding::without_gil([&] { return check_completion(store, run_id, parent); });
        return binding::result_to_pythonOrRaise(std::move(outcome));
      });
}

// Gives a job to a node that is already part of the run: no node is inserted here, only the job is
// created and its id recorded.
PyObject* create_deferred_job(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kDeferred);
  std::string run_id;
  std::string node_name;
  Bytes payload;
  NodeJobSettings settings;
  return with_workflow_store(
      self,
      [&] {
        return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id) && a.getOrRaise(1, &node_name) &&
               a.getOrRaise(2, &payload) && a.getOrRaise(3, &settings.task_name) &&
               a.getOrRaise(4, &settings.queue) && a.getOrRaise(5, &settings.max_retries) &&
               a.getOrRaise(6, &settings.timeout_ms) && a.getOrRaise(7, &settings.priority);
      },
      [&](const Queue& q, const WorkflowStore& store, ModuleState&) -> PyObject* {
        // The return type is spelled out because the macros return errors while the last line
        // returns a string, and deduction would not bring these together.
        Result<std::string> id = binding::without_gil([&]() -> Result<std::string> {
          KORVEL_ASSIGN_OR_RETURN(WorkflowRun run, require_run(store, run_id));
          KORVEL_ASSIGN_OR_RETURN(Job job,
                                  enqueue_node_job(q, run, node_name, std::move(payload), settings, clock::now_ms()));
          KORVEL_TRY(workflow::set_node_job_id(store, run_id, node_name, job.id));
          // job.id is a member of a local, which a plain return would copy; the move is made only
          // after the node write has used the id.
          return std::move(job.id);
        });
        return binding::result_to_pythonOrRaise(std::move(id));
      });
}

// Cancels the run and, depth first, every sub-workflow run below it that is not terminal, each run
// once (a cycle of parent links ends).
Status cancel_tree(const Queue& q, const WorkflowStore& store, const std::string& run_id) {
  // Taken once, so the runs cancelled by this call share one completed_at.
  const int64_t now = clock::now_ms();
  // An explicit stack instead of recursion, so a deep chain of sub-runs does not use up the call
  // stack. If A has children B and C, both are pushed and C is handled first, with its own
  // children before B.
  std::vector<std::string> stack{run_id};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // An id can be pushed twice before it is handled: if A lists B and C, and C lists B as well, B
    // is on the stack twice. The second copy is dropped here.
    if (!visited.insert(id).second) continue;
    // A run that cannot be read is named before anything of it is cancelled.
    KORVEL_TRY(workflow::get_run(store, id));
    KORVEL_ASSIGN_OR_RETURN(std::vector<WorkflowNode> nodes, workflow::get_run_nodes(store, id));
    workflow_ops::skip_nodes(q.storage, store, id, nodes, q.ns);
    KORVEL_TRY(workflow::set_run_state(store, id, WorkflowRunState::Cancelled, std::nullopt));
    KORVEL_TRY(workflow::set_run_completed_at(store, id, now));
    // By now this run is already marked Cancelled. Failing to list its children is logged and the
    // walk goes on with the rest of the stack, whereas a failed read or write above ends the whole
    // call with an error.
    Result<std::vector<WorkflowRun>> children = workflow::get_child_runs(store, id);
    if (!children.ok()) {
      KORVEL_LOG_WARN(kLifecycleTarget, "[korvel] get_child_workflow_runs({}) failed during cancel: {}", id,
                      children.error().to_string());
      continue;
    }
    for (WorkflowRun& child : children.value()) {
      // A terminal child is not pushed, so its state stays as it is and the walk does not go below
      // it. The visited test ends loops: with A above B and B above A, A is already in the set
      // when B's children are looked at.
      if (!workflow::is_terminal(child.state) && !visited.contains(child.id)) stack.push_back(std::move(child.id));
    }
  }
  return Status();
}

PyObject* cancel_workflow_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kCancelRun);
  std::string run_id;
  return with_workflow_store(
      self, [&] { return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id); },
      [&](const Queue& q, const WorkflowStore& store, ModuleState&) -> PyObject* {
        Status done = binding::without_gil([&] { return cancel_tree(q, store, run_id); });
        return binding::result_to_pythonOrRaise(done);
      });
}

}  // namespace

std::vector<PyMethodDef> workflow_fanout_methods() {
  // The signature line in each docstring repeats the names and order of the matching parameter
  // table, and the two have to be changed together.
  return {
      binding::method_fastcall(
          "expand_fan_out", expand_fan_out,
          "expand_fan_out($self, run_id, parent_node_name, child_names, child_payloads, task_name, queue, "
          "max_retries, timeout_ms, priority)\n--\n\n"
          "Expand a fan-out node into N child nodes + jobs.\n\n"
          "Creates one `WorkflowNode` and one job per child. Sets the parent\n"
          "node's `fan_out_count` and transitions it to `Running`. If the\n"
          "children list is empty (fan-out over empty result), the parent is\n"
          "marked `Completed` immediately."),
      binding::method_fastcall("set_workflow_node_fan_out_count", set_workflow_node_fan_out_count,
                               "set_workflow_node_fan_out_count($self, run_id, node_name, count)\n--\n\n"
                               "Set a node's fan_out_count and transition to Running."),
      binding::method_fastcall(
          "check_fan_out_completion", check_fan_out_completion,
          "check_fan_out_completion($self, run_id, parent_node_name)\n--\n\n"
          "Check whether all fan-out children of a parent node are terminal.\n\n"
          "When all children are terminal, performs an atomic compare-and-swap on\n"
          "the parent node's status to finalize it exactly once, even across\n"
          "concurrent callers. Returns `Some((all_succeeded, child_job_ids))` if\n"
          "this caller performed the transition, `None` otherwise (either not all\n"
          "children are done yet, or another concurrent caller already finalized)."),
      binding::method_fastcall(
          "create_deferred_job", create_deferred_job,
          "create_deferred_job($self, run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, "
          "priority)\n--\n\n"
          "Create a job for a deferred workflow node.\n\n"
          "Used after fan-in collects results, or for static nodes downstream of\n"
          "dynamic nodes whose predecessors are now all complete."),
      binding::method_fastcall(
          "cancel_workflow_run", cancel_workflow_run,
          "cancel_workflow_run($self, run_id)\n--\n\n"
          "Cancel a workflow run and all of its sub-workflow descendants.\n\n"
          "Marks each visited run `Cancelled`, skips pending/ready nodes, and\n"
          "cancels their underlying jobs. Traversal is iterative with a visited\n"
          "set so that any accidental cycle in `parent_run_id` links terminates\n"
          "safely instead of recursing. Nodes already running are left alone\n"
          "(consistent with korvel's existing cancel semantics)."),
  };
}

}  // namespace korvel::py_queue
