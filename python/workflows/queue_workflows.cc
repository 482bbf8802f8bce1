// `RiDevuz` workflows: submission and the node and run transitions the Python workflow tracker
// drives. Every member obtains the queue's workflow store first (opening it on the queue's first
// workflow call). Every member gives the interpreter lock back while storage answers. No lock spans
// the steps of a member, so calls from several threads interleave; every write before a failure
// stays.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/log/log.h"
#include "core/records/json_object_text.h"
#include "core/storage/storage.h"
#include "core/workflow/store.h"
#include "core/workflow/submit.h"
#include "core/workflow/trace_context.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"
#include "python/workflows/queue_workflows.h"
#include "python/workflows/classes.h"

namespace korvel::py_queue {

using workflow::WorkflowNodeStatus;
using workflow::WorkflowRunState;
using workflow::WorkflowStore;

// The first store to arrive wins. A caller opens its store without holding cell.mu, so another
// thread may fill the cell meanwhile; the emptiness check is made again here under the lock, and a
// late store is dropped in favour of the one already held. The result is returned by value, so the
// caller can use it after the lock is gone.
workflow::WorkflowStore fill_workflow_cell(WorkflowStoreCell& cell, workflow::WorkflowStore store) {
  std::lock_guard lock(cell.mu);
  if (!cell.store) cell.store = std::move(store);
  return *cell.store;
}

// Answers from the cell when it is filled, and otherwise opens the store, migrates it if the queue
// asks for that, and puts it in the cell. An empty return means a Python exception is pending, so
// the caller must return to the interpreter without running more Python code.
std::optional<WorkflowStore> workflow_storeOrRaise(const Queue& q) {
  {
    // The inner block ends the lock before the store is opened. fill_workflow_cell takes the same
    // mutex again, and opening or migrating under it would hold up every other thread's lookup.
    std::lock_guard lock(q.workflow_cell->mu);
    if (q.workflow_cell->store) return *q.workflow_cell->store;
  }
  // Two threads that both find the cell empty may both run this step; fill_workflow_cell then
  // settles which store is kept. A failure leaves the cell untouched, so the next workflow call
  // tries again.
  Result<WorkflowStore> made = binding::without_gil([&]() -> Result<WorkflowStore> {
    KORVEL_ASSIGN_OR_RETURN(WorkflowStore store, workflow::store_for(q.storage, q.ns));
    // Migration comes before the store goes into the cell. If it fails, the error leaves the
    // lambda and the unmigrated store is not cached.
    if (q.auto_migrate) KORVEL_TRY(workflow::migrate(store));
    return store;
  });
  if (!made.ok()) {
    // Raising needs the interpreter lock, so the error is carried out of the without_gil lambda as
    // a Result and turned into an exception only here.
    binding::raise_core_error(made.error());
    return std::nullopt;
  }
  return fill_workflow_cell(*q.workflow_cell, std::move(*made));
}

namespace workflow_ops {

namespace {
constexpr std::string_view kOpsTarget = "_korvel::py_queue::workflow_ops";
}  // namespace

// Cascade after a failed node, on a best-effort basis: errors are logged, the loop goes on to the
// next node, and the caller hears nothing of them. It works on the list it is given, so the caller
// has to read the nodes after its own write, and a status changed by another thread since that
// read is not noticed.
void skip_nodes(const storage::Storage& storage, const WorkflowStore& store, const std::string& run_id,
                const std::vector<workflow::WorkflowNode>& nodes, const std::optional<std::string>& ns) {
  for (const workflow::WorkflowNode& node : nodes) {
    // Nodes in any other state, such as Running or WaitingApproval, keep their status and their
    // job.
    if (node.status != WorkflowNodeStatus::Pending) continue;
    if (node.job_id) {
      // The job is cancelled before the node is marked. Only an error is logged; the returned bool
      // is not looked at, and the node becomes Skipped in either case.
      Result<bool> cancelled = cancel_on_backend(storage, *node.job_id, ns);
      if (!cancelled.ok()) {
        KORVEL_LOG_WARN(kOpsTarget, "[korvel] cancel_job({}) failed during cascade skip for run {}: {}", *node.job_id,
                        run_id, cancelled.error().to_string());
      }
    }
    Status skipped = workflow::set_node_status(store, run_id, node.node_name, WorkflowNodeStatus::Skipped);
    if (!skipped.ok()) {
      KORVEL_LOG_WARN(kOpsTarget, "[korvel] skip node '{}' failed for run {}: {}", node.node_name, run_id,
                      skipped.error().to_string());
    }
  }
}

// Reads the run id and node name from a job's metadata. It returns empty when there is no
// metadata, when the text is not a JSON object, or when either member is absent or not a string.
// For example {"workflow_run_id":"r1","workflow_node_name":"a"} gives r1 and a, while a run id
// written as the number 7 gives empty, so the job counts as an ordinary one.
std::optional<WorkflowNodeRef> node_of_job(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  std::optional<rapidjson::Document> object = records::parse_json_object(*metadata);
  if (!object) return std::nullopt;
  const rapidjson::Value* run_id = records::last_member(*object, "workflow_run_id");
  const rapidjson::Value* node_name = records::last_member(*object, "workflow_node_name");
  if (run_id == nullptr || node_name == nullptr || !run_id->IsString() || !node_name->IsString()) return std::nullopt;
  // The strings are copied because the parsed document dies with this function, and built with an
  // explicit length so that an embedded NUL character does not cut them short.
  return WorkflowNodeRef{std::string(run_id->GetString(), run_id->GetStringLength()),
                         std::string(node_name->GetString(), node_name->GetStringLength())};
}

// Closes the run once all its nodes are finished. The failed argument is only a starting value:
// the nodes can turn it from false to true, not back. An empty optional means the run is still
// open. With failed passed as false, nodes Completed and Completed give Completed, and Completed
// and Failed give Failed.
Result<std::optional<WorkflowRunState>> finalize_if_finished(const WorkflowStore& store, const std::string& run_id,
                                                             bool failed, const std::optional<std::string>& error,
                                                             int64_t now) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<workflow::WorkflowNode> nodes, workflow::get_run_nodes(store, run_id));
  for (const workflow::WorkflowNode& n : nodes) {
    // One unfinished node ends the check before anything is written to the run. A run without
    // nodes passes straight through the loop and is finalized by the failed argument alone.
    if (!workflow::is_finished(n.status)) return std::optional<WorkflowRunState>();
    // A node that failed in an earlier call decides the run too, even when the call that closes it
    // reports a success.
    if (n.status == WorkflowNodeStatus::Failed) failed = true;
  }
  const WorkflowRunState outcome = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
  // The error text is stored only with a Failed outcome. When a successful last node closes a run
  // that has an earlier failure, the text is whatever the caller passed, which may be empty.
  KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRunState> held,
                          workflow::finalize_run(store, run_id, outcome, failed ? error : std::nullopt, now));
  // A different held state means the run had been closed before, for instance by another thread
  // between the node read and this write. That state stands and is only logged here.
  if (held && *held != outcome) {
    KORVEL_LOG_INFO(kOpsTarget, "[korvel] workflow run {} is {} already and stays so; its nodes' latest outcomes "
                    "are recorded on the nodes only", run_id, workflow::run_state_name(*held));
  }
  // The caller gets the state the run really has: if the nodes say Completed but the run is held
  // as Failed, Failed is returned. Without a held state, the outcome just computed is returned.
  return std::optional<WorkflowRunState>(held.value_or(outcome));
}

}  // namespace workflow_ops

namespace {

using binding::ModuleState;

// ---- Submission

constexpr auto kSubmit = binding::params("RiDevuz.submit_workflow()", 5, "name", "version", "dag_bytes",
                                         "step_metadata_json", "node_payloads", "queue_default", "params_json",
                                         "deferred_node_names", "parent_run_id", "parent_node_name",
                                         "cache_hit_nodes", "traceparent", "tracestate");

// Converted arguments of submit_workflow. The initial values agree with the defaults in the Python
// signature text in workflow_methods, such as queue_default being "default"; a change to one needs
// the same change in the other.
struct SubmitArgs {
  std::string name;
  int32_t version = 0;
  Bytes dag_bytes;
  std::string step_metadata_json;
  std::unordered_map<std::string, Bytes> node_payloads;
  std::string queue_default = "default";
  std::optional<std::string> params_json;
  // The optional keeps "not given" apart from an empty list. Only a given list replaces the
  // submission's own initial value.
  std::optional<std::vector<std::string>> deferred_node_names;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::optional<std::unordered_map<std::string, std::string>> cache_hit_nodes;
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;
};

// Each index is the position of the name in kSubmit, so 5 is queue_default and 12 is tracestate;
// reordering the names there means renumbering here. The && chain stops at the first failed
// conversion, which leaves that conversion's exception as the pending one.
bool convertOrRaise(const binding::Args<13>& a, SubmitArgs* s) {
  return a.getOrRaise(0, &s->name) && a.getOrRaise(1, &s->version) && a.getOrRaise(2, &s->dag_bytes) &&
         a.getOrRaise(3, &s->step_metadata_json) && a.getOrRaise(4, &s->node_payloads) &&
         a.getOrRaise(5, &s->queue_default) && a.getOrRaise(6, &s->params_json) &&
         a.getOrRaise(7, &s->deferred_node_names) && a.getOrRaise(8, &s->parent_run_id) &&
         a.getOrRaise(9, &s->parent_node_name) && a.getOrRaise(10, &s->cache_hit_nodes) &&
         a.getOrRaise(11, &s->traceparent) && a.getOrRaise(12, &s->tracestate);
}

// Gives with_workflow_store one step that converts the arguments and one that does the work. The
// args struct lives outside both lambdas because the first fills it and the second moves its
// fields out, so the second must not run twice for one call.
PyObject* submit_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kSubmit);
  SubmitArgs s;
  return with_workflow_store(
      self, [&] { return a.bindOrRaise(args, nargsf, kwnames) && convertOrRaise(a, &s); },
      [&](const Queue& q, const WorkflowStore& store, ModuleState& state) -> PyObject* {
        // Metadata is parsed before the submission is built, so malformed text raises a validation
        // error with no part of the workflow submitted.
        Result<workflow::StepMetadataMap> steps = workflow::parse_step_metadata(s.step_metadata_json);
        if (!steps.ok()) return binding::raise_validation(steps.error().to_string());
        workflow::WorkflowSubmission sub;
        sub.name = s.name;
        sub.version = s.version;
        sub.dag_data = std::move(s.dag_bytes);
        sub.step_metadata = std::move(steps).value();
        sub.node_payloads = std::move(s.node_payloads);
        sub.queue_default = std::move(s.queue_default);
        sub.params = std::move(s.params_json);
        if (s.deferred_node_names) {
          // The set drops repeats: ["a", "b", "a"] becomes a and b.
          sub.deferred_node_names = std::set<std::string>(s.deferred_node_names->begin(), s.deferred_node_names->end());
        }
        if (s.cache_hit_nodes) sub.cache_hit_nodes = std::move(*s.cache_hit_nodes);
        sub.parent_run_id = std::move(s.parent_run_id);
        sub.parent_node_name = std::move(s.parent_node_name);
        sub.trace = workflow::parse_trace_context(s.traceparent, s.tracestate);
        // The queue's own settings are copied into the submission from here on, because
        // workflow::submit receives the store and the storage but not the Queue.
        sub.ns = q.ns;
        sub.result_ttl_ms = q.result_ttl_ms;
        // The queue's timeout is scaled by 1000 to fit the millisecond field, so 300 becomes
        // 300000; the saturating multiply keeps a huge value at the limit instead of wrapping. The
        // result TTL above is in milliseconds already and is copied unscaled.
        sub.default_timeout_ms = saturating_mul(q.default_timeout, 1000);
        sub.default_priority = q.default_priority;
        sub.default_max_retries = q.default_retry;
        // Only the submission itself runs without the interpreter lock. The handle object or the
        // exception is made after the lambda returns, since both need that lock.
        workflow::SubmitOutcome outcome =
            binding::without_gil([&] { return workflow::submit(store, q.storage, std::move(sub)); });
        // The outcome holds a handle or a SubmitError, and the error in turn holds an
        // InvalidSubmission or a CoreError. A further alternative in either variant needs its own
        // branch, because the plain std::get calls throw when the variant holds something else.
        if (auto* handle = std::get_if<workflow::WorkflowHandle>(&outcome)) {
          return py_workflow::new_workflow_handle_object(state, std::move(*handle));
        }
        const auto& error = std::get<workflow::SubmitError>(outcome);
        // A submission rejected for its content becomes a validation error, as bad step metadata
        // does above; other failures go through the core error mapping.
        if (const auto* invalid = std::get_if<workflow::InvalidSubmission>(&error)) {
          return binding::raise_validation(invalid->message);
        }
        return binding::raise_core_error(std::get<CoreError>(error));
      });
}

// ---- Node and run transitions

constexpr auto kMarkResult = binding::params("RiDevuz.mark_workflow_node_result()", 2, "job_id", "succeeded", "error",
                                             "skip_cascade", "result_hash");
// The number matches the count of arguments without a default in the Python signature: all three
// here, but three of four in kResolveGate, where error may be left out. The order of the names
// fixes the indexes the members pass to getOrRaise.
constexpr auto kFailNode = binding::params("RiDevuz.fail_workflow_node()", 3, "run_id", "node_name", "error");
constexpr auto kSkipNode = binding::params("RiDevuz.skip_workflow_node()", 2, "run_id", "node_name");
constexpr auto kSetRunning = binding::params("RiDevuz.set_workflow_node_running()", 2, "run_id", "node_name");
constexpr auto kSetWaiting =
    binding::params("RiDevuz.set_workflow_node_waiting_approval()", 2, "run_id", "node_name");
constexpr auto kResolveGate =
    binding::params("RiDevuz.resolve_workflow_gate()", 3, "run_id", "node_name", "approved", "error");
constexpr auto kFinalize = binding::params("RiDevuz.finalize_run_if_terminal()", 1, "run_id");
constexpr auto kCompletedWithFailures =
    binding::params("RiDevuz.set_workflow_run_completed_with_failures()", 1, "run_id");

// Same text as kOpsTarget, so log lines from marking a result, from the cascade and from
// finalizing share one target. Skipping a single node logs under the longer target below.
constexpr std::string_view kMarkTarget = "_korvel::py_queue::workflow_ops";
constexpr std::string_view kNodesTarget = "_korvel::py_queue::workflow_ops::nodes";

// An empty state stays empty and reaches Python as None, which tells the tracker that the run is
// still open.
std::optional<std::string_view> state_text(const std::optional<WorkflowRunState>& state) {
  if (!state) return std::nullopt;
  return workflow::run_state_name(*state);
}

// What mark_workflow_node_result found and did: nothing (not a workflow node's job), or the node
// and the run's final state when the call finalized it.
struct MarkOutcome {
  // Kept apart from an empty node because the two end differently in Python: an unknown job
  // raises, while a job that is not a workflow node's returns None.
  bool unknown_job = false;
  std::optional<workflow_ops::WorkflowNodeRef> node;
  // Empty while node is set means the outcome was recorded but other nodes of the run are not
  // finished.
  std::optional<WorkflowRunState> final_state;
};

// Records a job's outcome in a fixed order: find the job, find its node, write the node, cascade
// on failure, then try to close the run. Each step relies on the writes before it. It runs without
// the interpreter lock, so nothing in it may touch Python objects or raise Python exceptions.
Result<MarkOutcome> mark_result(const Queue& q, const WorkflowStore& store, const std::string& job_id, bool succeeded,
                                const std::optional<std::string>& error, bool skip_cascade,
                                const std::optional<std::string>& result_hash) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, storage::get_job(q.storage, job_id, q.ns));
  if (!job) return MarkOutcome{true, std::nullopt, std::nullopt};
  std::optional<workflow_ops::WorkflowNodeRef> ref = workflow_ops::node_of_job(job->metadata);
  // An existing job without workflow metadata is no error, so the tracker can report ordinary jobs
  // too.
  if (!ref) return MarkOutcome{};
  // Only the node's own job decides its outcome: a stale or foreign job naming the node is ignored.
  // A node without a job id yet is taken as this job's: nodes are stored before their jobs are
  // enqueued and the id is recorded right after, so a job may end before its id is on the node.
  KORVEL_ASSIGN_OR_RETURN(std::optional<workflow::WorkflowNode> node, workflow::get_node(store, ref->run_id, ref->node_name));
  // A node that is not found also passes this check, and the outcome write below has to answer for
  // it. If the node holds job j2, a call for j1 returns the empty outcome and writes nothing.
  if (node && node->job_id && *node->job_id != job_id) {
    KORVEL_LOG_WARN(kMarkTarget, "[korvel] job {} is not the job of node '{}' in run {}; its outcome is ignored",
                    job_id, ref->node_name, ref->run_id);
    return MarkOutcome{};
  }
  // Read once, so that a node and the run it closes carry the same completion time.
  const int64_t now = clock::now_ms();
  if (succeeded) {
    // The result hash is stored on success only; the failure branch does not use it.
    KORVEL_TRY(workflow::complete_node(store, ref->run_id, ref->node_name, now, result_hash));
  } else {
    // A missing error becomes "failed" on the node, while the run further down is given the error
    // as it was passed.
    KORVEL_TRY(workflow::fail_node(store, ref->run_id, ref->node_name, error.value_or("failed")));
    if (!skip_cascade) {
      // The nodes are read after fail_node so that the list shows this node as Failed. A list read
      // earlier could still show it as Pending, and skip_nodes would then overwrite the failure
      // with Skipped.
      KORVEL_ASSIGN_OR_RETURN(std::vector<workflow::WorkflowNode> nodes, workflow::get_run_nodes(store, ref->run_id));
      workflow_ops::skip_nodes(q.storage, store, ref->run_id, nodes, q.ns);
    }
  }
  // Runs after successes as well, since any node may be the last one. It has to follow the node
  // write and the cascade, because nodes still Pending would keep the run open.
  KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRunState> final_state,
                          workflow_ops::finalize_if_finished(store, ref->run_id, !succeeded, error, now));
  return MarkOutcome{false, std::move(ref), final_state};
}

// Turns the outcome of mark_result into one of three answers: an exception for a storage error or
// an unknown job, None for a job whose outcome was not applied to a node, or a tuple such as
// ("r1", "a", None) while run r1 is still open.
PyObject* mark_workflow_node_result(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kMarkResult);
  std::string job_id;
  bool succeeded = false;
  std::optional<std::string> error;
  bool skip_cascade = false;
  std::optional<std::string> result_hash;
  return with_workflow_store(
      self,
      [&] {
        return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &job_id) && a.getOrRaise(1, &succeeded) &&
               a.getOrRaise(2, &error) && a.getOrRaise(3, &skip_cascade) && a.getOrRaise(4, &result_hash);
      },
      [&](const Queue& q, const WorkflowStore& store, ModuleState&) -> PyObject* {
        Result<MarkOutcome> marked = binding::without_gil(
            [&] { return mark_result(q, store, job_id, succeeded, error, skip_cascade, result_hash); });
        if (!marked.ok()) return binding::raise_core_error(marked.error());
        MarkOutcome& m = marked.value();
        if (m.unknown_job) return binding::raise_validation(fmt::format("job '{}' not found", job_id));
        // Covers both a job that is not a workflow node's and one that is not the node's own job;
        // only the second leaves a warning in the log.
        if (!m.node) Py_RETURN_NONE;
        return binding::to_pythonOrRaise(
            std::make_tuple(m.node->run_id, m.node->node_name, state_text(m.final_state)));
      });
}

// Writes the node alone. Pending nodes are not skipped and the run is not closed here, so the
// tracker needs a later check such as finalize_run_if_terminal to finish the run.
PyObject* fail_workflow_node(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kFailNode);
  std::string run_id;
  std::string node_name;
  std::string error;
  return with_workflow_store(
      self,
      [&] {
        return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id) && a.getOrRaise(1, &node_name) &&
               a.getOrRaise(2, &error);
      },
      [&](const Queue&, const WorkflowStore& store, ModuleState&) -> PyObject* {
        Status done = binding::without_gil([&] { return workflow::fail_node(store, run_id, node_name, error); });
        return binding::result_to_pythonOrRaise(done);
      });
}

// The members whose only arguments are a run id and a node name.
template <const binding::Params<2>& P, class Op>
PyObject* run_node_member(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, Op&& op) {
  // P is a template argument, so each member is tied to its own parameter list at compile time.
  // Every list used here must name the run id first and the node name second, as the two indexes
  // below assume.
  binding::Args a(P);
  std::string run_id;
  std::string node_name;
  return with_workflow_store(
      self,
      [&] { return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id) && a.getOrRaise(1, &node_name); },
      [&](const Queue& q, const WorkflowStore& store, ModuleState&) -> PyObject* {
        // The operation runs without the interpreter lock, so it may use only the store, the queue
        // and the two strings, and must report failure through its Status.
        Status done = binding::without_gil([&] { return op(q, store, run_id, node_name); });
        return binding::result_to_pythonOrRaise(done);
      });
}

// Unlike the cascade in skip_nodes, this does not look at the node's present status: a node that
// is already Running or Completed is sent to Skipped as well. A failed status write is raised to
// Python rather than only logged.
PyObject* skip_workflow_node(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run_node_member<kSkipNode>(
      self, args, nargsf, kwnames,
      [](const Queue& q, const WorkflowStore& store, const std::string& run_id, const std::string& node_name) -> Status {
        KORVEL_ASSIGN_OR_RETURN(std::optional<workflow::WorkflowNode> node, workflow::get_node(store, run_id, node_name));
        // A node that does not exist counts as done: nothing is written and Python sees success.
        if (!node) return Status();
        // Deferred nodes have no job until the tracker creates one, so there may be nothing to
        // cancel.
        if (node->job_id) {
          Result<bool> cancelled = cancel_on_backend(q.storage, *node->job_id, q.ns);
          if (!cancelled.ok()) {
            KORVEL_LOG_WARN(kNodesTarget, "[korvel] cancel_job({}) failed while skipping node '{}' in run {}: {}",
                            *node->job_id, node_name, run_id, cancelled.error().to_string());
          }
        }
        // Reached even when the cancel failed, because the run can close only once this node is
        // finished.
        return workflow::set_node_status(store, run_id, node_name, WorkflowNodeStatus::Skipped);
      });
}

// The start time is read inside the operation, just before the write, so time spent opening the
// store or converting arguments is not counted.
PyObject* set_workflow_node_running(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run_node_member<kSetRunning>(
      self, args, nargsf, kwnames,
      [](const Queue&, const WorkflowStore& store, const std::string& run_id, const std::string& node_name) {
        return workflow::set_node_running(store, run_id, node_name, clock::now_ms());
      });
}

// Uses the plain status write, which takes no timestamp, and does not check here which state the
// node is coming from.
PyObject* set_workflow_node_waiting_approval(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                             PyObject* kwnames) {
  return run_node_member<kSetWaiting>(
      self, args, nargsf, kwnames,
      [](const Queue&, const WorkflowStore& store, const std::string& run_id, const std::string& node_name) {
        return workflow::set_node_status(store, run_id, node_name, WorkflowNodeStatus::WaitingApproval);
      });
}

// Settles a gate by completing or failing its node. It neither checks that the node is
// WaitingApproval nor cascades or closes the run; those steps are left to the tracker's other
// calls.
PyObject* resolve_workflow_gate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kResolveGate);
  std::string run_id;
  std::string node_name;
  bool approved = false;
  std::optional<std::string> error;
  return with_workflow_store(
      self,
      [&] {
        return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id) && a.getOrRaise(1, &node_name) &&
               a.getOrRaise(2, &approved) && a.getOrRaise(3, &error);
      },
      [&](const Queue&, const WorkflowStore& store, ModuleState&) -> PyObject* {
        Status done = binding::without_gil([&] {
          // Approval stores no result hash and ignores any error given. A rejection without an
          // error is recorded as "rejected".
          return approved ? workflow::complete_node(store, run_id, node_name, clock::now_ms(), std::nullopt)
                          : workflow::fail_node(store, run_id, node_name, error.value_or("rejected"));
        });
        return binding::result_to_pythonOrRaise(done);
      });
}

// Runs the same closing check as mark_workflow_node_result, but without a job. Calling it while
// nodes are unfinished changes nothing and returns None, so the tracker can call it after any node
// update.
PyObject* finalize_run_if_terminal(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kFinalize);
  std::string run_id;
  return with_workflow_store(
      self, [&] { return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id); },
      [&](const Queue&, const WorkflowStore& store, ModuleState&) -> PyObject* {
        Result<std::optional<WorkflowRunState>> final_state = binding::without_gil([&] {
          // Passing false leaves the outcome to the nodes alone. The fixed text is stored only if
          // one of them is Failed; a run that ends Completed gets no error.
          return workflow_ops::finalize_if_finished(store, run_id, false, std::string("fan-out child failed"),
                                                    clock::now_ms());
        });
        if (!final_state.ok()) return binding::raise_core_error(final_state.error());
        return binding::to_pythonOrRaise(state_text(final_state.value()));
      });
}

// Sets the run state directly, without reading the nodes or the current state. The caller must
// keep the order: the run has to be finalized first, and this call then replaces Failed.
PyObject* set_workflow_run_completed_with_failures(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                                   PyObject* kwnames) {
  binding::Args a(kCompletedWithFailures);
  std::string run_id;
  return with_workflow_store(
      self, [&] { return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &run_id); },
      [&](const Queue&, const WorkflowStore& store, ModuleState&) -> PyObject* {
        Status done = binding::without_gil([&] {
          return workflow::set_run_state(store, run_id, WorkflowRunState::CompletedWithFailures, std::nullopt);
        });
        return binding::result_to_pythonOrRaise(done);
      });
}

}  // namespace

// Builds the method table. In each doc string the text up to the "--" line is the signature
// CPython shows to inspect, so its names and defaults must agree with the params constants and the
// initial values in the members. CPython keeps pointers to the entries of a method table, so the
// returned vector has to outlive the type built from it.
std::vector<PyMethodDef> workflow_methods() {
  std::vector<PyMethodDef> all = {
      binding::method_fastcall(
          "submit_workflow", submit_workflow,
          "submit_workflow($self, name, version, dag_bytes, step_metadata_json, node_payloads, "
          "queue_default=\"default\", params_json=None, deferred_node_names=None, parent_run_id=None, "
          "parent_node_name=None, cache_hit_nodes=None, traceparent=None, tracestate=None)\n--\n\n"
          "Submit a workflow for execution.\n\n"
          "Creates (or reuses) a `WorkflowDefinition` with the given name + version,\n"
          "inserts a `WorkflowRun`, pre-enqueues all step jobs in topological order\n"
          "with `depends_on` chains so korvel's existing scheduler runs them in the\n"
          "correct order. Nodes listed in `deferred_node_names` get a\n"
          "`WorkflowNode` only (no job) \u2014 their jobs are created at runtime by the\n"
          "Python tracker (fan-out / fan-in orchestration).\n\n"
          "`traceparent`/`tracestate` are the submitter's W3C trace context; every\n"
          "node job carries them. A sub-workflow given none inherits its parent's.\n\n"
          "Returns a `PyWorkflowHandle` carrying the run id."),
      binding::method_fastcall(
          "mark_workflow_node_result", mark_workflow_node_result,
          "mark_workflow_node_result($self, job_id, succeeded, error=None, skip_cascade=False, result_hash=None)\n"
          "--\n\n"
          "Record the terminal outcome of a workflow node's job.\n\n"
          "Called by the Python workflow tracker in response to\n"
          "`JOB_COMPLETED`/`JOB_FAILED`/`JOB_DEAD`/`JOB_CANCELLED` events.\n"
          "On failure, walks remaining pending nodes in the run and skips them\n"
          "(fail-fast semantics) unless ``skip_cascade`` is true. When the run\n"
          "transitions to a terminal state, returns\n"
          "`(run_id, node_name, final_state_str)`. Otherwise returns\n"
          "`(run_id, node_name, None)` so the tracker can decide whether to\n"
          "trigger fan-out expansion or fan-in collection.\n\n"
          "Set ``skip_cascade=True`` for tracker-managed runs (those with\n"
          "conditions or ``on_failure=\"continue\"``) so the Python tracker can\n"
          "handle selective skip/create decisions."),
      binding::method_fastcall(
          "fail_workflow_node", fail_workflow_node,
          "fail_workflow_node($self, run_id, node_name, error)\n--\n\n"
          "Mark a workflow node as `Failed` with an error message.\n\n"
          "Used by the Python tracker when sub-workflow compilation or submission\n"
          "fails \u2014 the parent node needs a terminal state so the outer run can\n"
          "finalize instead of hanging."),
      binding::method_fastcall(
          "skip_workflow_node", skip_workflow_node,
          "skip_workflow_node($self, run_id, node_name)\n--\n\n"
          "Mark a single workflow node as `Skipped` and cancel its job.\n\n"
          "Used by the Python tracker for condition-based skip propagation.\n"
          "Cancel-job failures are logged but do not abort the skip \u2014 the node's\n"
          "terminal status is more important than best-effort job cancellation."),
      binding::method_fastcall(
          "set_workflow_node_running", set_workflow_node_running,
          "set_workflow_node_running($self, run_id, node_name)\n--\n\n"
          "Transition a workflow node to `Running` with a `started_at` timestamp.\n\n"
          "Used by the Python tracker to promote sub-workflow parent nodes after\n"
          "the child workflow has been successfully compiled and submitted. This\n"
          "is the clean counterpart to the old \"waiting-approval \u2192 skip \u2192 running\"\n"
          "dance that could leave nodes permanently skipped on compile failure."),
      binding::method_fastcall("set_workflow_node_waiting_approval", set_workflow_node_waiting_approval,
                               "set_workflow_node_waiting_approval($self, run_id, node_name)\n--\n\n"
                               "Transition a workflow node to `WaitingApproval` status.\n\n"
                               "Used by the Python tracker when a gate node becomes evaluable."),
      binding::method_fastcall("resolve_workflow_gate", resolve_workflow_gate,
                               "resolve_workflow_gate($self, run_id, node_name, approved, error=None)\n--\n\n"
                               "Approve or reject an approval gate node.\n\n"
                               "Approved gates transition to `Completed`; rejected gates to `Failed`."),
      binding::method_fastcall(
          "finalize_run_if_terminal", finalize_run_if_terminal,
          "finalize_run_if_terminal($self, run_id)\n--\n\n"
          "Check whether all workflow nodes are terminal and finalize the run.\n\n"
          "Called by the Python tracker after updating the fan-out parent status\n"
          "(e.g., after a failed fan-out). If all nodes are terminal, transitions\n"
          "the run to `Completed` or `Failed` and returns the final state string.\n"
          "Returns `None` if not all nodes are terminal yet."),
      binding::method_fastcall(
          "set_workflow_run_completed_with_failures", set_workflow_run_completed_with_failures,
          "set_workflow_run_completed_with_failures($self, run_id)\n--\n\n"
          "Override a run that finalized as `Failed` to `CompletedWithFailures`.\n\n"
          "Used by the Python tracker for `on_failure=\"continue\"` runs that\n"
          "finished with a mix of completed and failed nodes when the workflow\n"
          "was constructed with `compensate_on_continue=True`. The Python\n"
          "tracker calls this after `mark_workflow_node_result` returns\n"
          "`Failed`, BEFORE handing off to the saga orchestrator."),
  };
  return all;
}

}  // namespace korvel::py_queue
