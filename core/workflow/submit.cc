#include "core/workflow/submit.h"

#include <unordered_map>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/json/write.h"
#include "core/quota_gate/quota_gate.h"
#include "core/records/uuid.h"

namespace korvel::workflow {
namespace {

SubmitError invalid(std::string message) { return InvalidSubmission{std::move(message)}; }

std::optional<SubmitError> missing_input(const WorkflowSubmission& s, const std::string& step) {
  if (!s.step_metadata.contains(step)) return invalid(fmt::format("step '{}' missing from step_metadata", step));
  if (!s.node_payloads.contains(step)) return invalid(fmt::format("step '{}' missing from node_payloads", step));
  return std::nullopt;
}

WorkflowNode new_node(const std::string& run_id, const std::string& name, WorkflowNodeStatus status) {
  WorkflowNode n;
  n.id = records::new_uuid_v7();
  n.run_id = run_id;
  n.node_name = name;
  n.status = status;
  return n;
}

// The job ids of the step's predecessors that have jobs, in list order (repeats kept).
std::variant<std::vector<std::string>, SubmitError> predecessor_job_ids(
    const WorkflowSubmission& s, const DagStep& step, const std::unordered_map<std::string, std::string>& job_ids) {
  std::vector<std::string> out;
  for (const std::string& p : step.predecessors) {
    if (s.deferred_node_names.contains(p) || s.cache_hit_nodes.contains(p)) continue;
    const auto it = job_ids.find(p);
    if (it == job_ids.end()) return invalid(fmt::format("predecessor '{}' of step '{}' has no job id", p, step.name));
    out.push_back(it->second);
  }
  return out;
}

// Each runnable step's job id is chosen up front, so the run and every node, with the id of its
// job, are stored in one write before any job exists (a job that finishes at once finds its node,
// and no reader sees a run whose stored nodes are all finished while later steps have none yet).
// Then all jobs go through the gate in one batch, in topological order, each naming its
// predecessors' jobs. A failed batch stores no job.
std::optional<SubmitError> create_run(const storage::Storage& storage, const WorkflowStore& store,
                                      const WorkflowSubmission& s, const WorkflowRun& run,
                                      const std::vector<DagStep>& steps, int64_t now) {
  const std::optional<TraceContext> trace =
      run.traceparent ? std::optional(TraceContext{*run.traceparent, run.tracestate}) : std::nullopt;
  std::vector<WorkflowNode> nodes;
  nodes.reserve(steps.size());
  std::vector<NewJob> jobs;
  std::unordered_map<std::string, std::string> job_ids;
  for (const DagStep& step : steps) {
    if (const auto hit = s.cache_hit_nodes.find(step.name); hit != s.cache_hit_nodes.end()) {
      WorkflowNode n = new_node(run.id, step.name, WorkflowNodeStatus::CacheHit);
      n.result_hash = hit->second;
      n.completed_at = now;
      nodes.push_back(std::move(n));
      continue;
    }
    nodes.push_back(new_node(run.id, step.name, WorkflowNodeStatus::Pending));
    if (s.deferred_node_names.contains(step.name)) continue;
    if (auto e = missing_input(s, step.name)) return e;
    auto deps = predecessor_job_ids(s, step, job_ids);
    if (auto* e = std::get_if<SubmitError>(&deps)) return std::move(*e);

    const StepMetadata& meta = s.step_metadata.at(step.name);
    NewJob job;
    job.id = records::new_uuid_v7();
    job.queue = meta.queue.value_or(s.queue_default);
    job.task_name = meta.task_name;
    job.payload = s.node_payloads.at(step.name);
    job.depends_on = std::move(std::get<std::vector<std::string>>(deps));
    job.metadata = node_job_metadata(run.id, step.name, trace);
    job.ns = s.ns;
    job.scheduled_at = now;
    job.timeout_ms = meta.timeout_ms.value_or(s.default_timeout_ms);
    job.priority = meta.priority.value_or(s.default_priority);
    job.max_retries = meta.max_retries.value_or(s.default_max_retries);
    job.result_ttl_ms = s.result_ttl_ms;
    nodes.back().job_id = job.id;
    job_ids.emplace(step.name, *job.id);
    jobs.push_back(std::move(job));
  }
  if (Status st = insert_run_with_nodes(store, run, nodes); !st.ok()) return std::move(st).error();
  if (jobs.empty()) return std::nullopt;

  Status enqueued = [&]() -> Status {
    if (jobs.size() == 1) {  // the single-job path costs less than a batch of one
      KORVEL_TRY(quota_gate::enqueue_gated(storage, std::move(jobs.front())));
    } else {
      KORVEL_TRY(quota_gate::enqueue_batch_gated(storage, std::move(jobs)));
    }
    return {};
  }();
  if (enqueued.ok()) return std::nullopt;
  // Best effort: no node keeps the id of a job that was never stored.
  for (const WorkflowNode& n : nodes) {
    if (n.job_id) (void)set_node_job_id(store, run.id, n.node_name, std::nullopt);
  }
  return std::move(enqueued).error();
}

}  // namespace

std::string submit_error_text(const SubmitError& error) {
  return std::visit(storage::Overloaded{[](const InvalidSubmission& e) { return e.message; },
                               [](const CoreError& e) { return e.to_string(); }},
                    error);
}

Result<StepMetadataMap> parse_step_metadata(std::string_view text) {
  auto map = read_step_metadata_map(text);
  if (map.ok()) return map;
  const JsonError* e = map.error().json_error();
  return error_into_core(
      InvalidStepMetadata{"invalid JSON: " + (e != nullptr ? e->to_string() : map.error().to_string())});
}

std::string node_job_metadata(const std::string& run_id, const std::string& node_name,
                              const std::optional<TraceContext>& trace) {
  std::string out = "{\"workflow_node_name\":";
  json::write_string(out, node_name);
  out += ",\"workflow_run_id\":";
  json::write_string(out, run_id);
  out += "}";
  return trace ? trace::to_carrier(out, *trace) : out;
}

Result<std::optional<TraceContext>> resolve_trace_context(const WorkflowStore& store,
                                                          const std::optional<TraceContext>& submitted,
                                                          const std::optional<std::string>& parent_run_id) {
  if (submitted) return submitted;
  if (!parent_run_id) return std::optional<TraceContext>();
  KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRun> parent, get_run(store, *parent_run_id));
  if (!parent) return std::optional<TraceContext>();
  return parse_trace_context(parent->traceparent, parent->tracestate);
}

SubmitOutcome submit(const WorkflowStore& store, const storage::Storage& storage, WorkflowSubmission s) {
  auto steps = parse_dag(s.dag_data);
  if (!steps.ok()) return SubmitError(std::move(steps).error());
  for (const DagStep& step : *steps) {
    if (s.cache_hit_nodes.contains(step.name) || s.deferred_node_names.contains(step.name)) continue;
    if (auto e = missing_input(s, step.name)) return std::move(*e);
  }

  // The stored definition of this name and version, which must hold the submitted graph; when none
  // is stored the submitted one is. A submission that loses the insert to another one made at the
  // same moment (the unique name and version) takes the definition that won.
  std::string definition_id;
  for (int attempt = 0;; ++attempt) {
    auto found = find_definition(store, s.name, s.version);
    if (!found.ok()) return SubmitError(std::move(found).error());
    if (*found) {
      const WorkflowDefinition& d = **found;
      if (d.dag_data != s.dag_data || !same_step_metadata(d.step_metadata, s.step_metadata)) {
        return invalid(fmt::format(
            "workflow '{}' version {} already exists with a different graph; submit under a new version instead "
            "of reusing this one",
            s.name, s.version));
      }
      definition_id = d.id;
      break;
    }
    WorkflowDefinition d{records::new_uuid_v7(), s.name, s.version, s.dag_data, s.step_metadata, clock::now_ms()};
    Status inserted = insert_definition(store, d);
    if (!inserted.ok()) {
      if (attempt == 0 && inserted.error().is_db_error(DbErrorKind::UniqueViolation)) continue;
      return SubmitError(std::move(inserted).error());
    }
    definition_id = d.id;
    break;
  }

  auto trace = resolve_trace_context(store, s.trace, s.parent_run_id);
  if (!trace.ok()) return SubmitError(std::move(trace).error());

  const int64_t now = clock::now_ms();
  WorkflowRun run;
  run.id = records::new_uuid_v7();
  run.definition_id = definition_id;
  run.params = s.params;
  // Running from the start: a job that ends before submission returns may already finalize the run,
  // and no later write of submission may reopen it.
  run.state = WorkflowRunState::Running;
  run.started_at = now;
  run.created_at = now;
  run.parent_run_id = s.parent_run_id;
  run.parent_node_name = s.parent_node_name;
  if (*trace) {
    run.traceparent = (*trace)->traceparent;
    run.tracestate = (*trace)->tracestate;
  }
  if (auto failed = create_run(storage, store, s, run, *steps, now)) {
    // Best effort: the failure itself is what the caller needs to see.
    (void)set_run_state(store, run.id, WorkflowRunState::Failed, submit_error_text(*failed));
    (void)set_run_completed_at(store, run.id, clock::now_ms());
    return std::move(*failed);
  }
  return WorkflowHandle{run.id, s.name, definition_id};
}

}  // namespace korvel::workflow
