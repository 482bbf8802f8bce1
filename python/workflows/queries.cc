// `RiDevuz` workflow run queries: listings by offset and by keyset cursor, a run's status, detail,
// sub-runs, node outcomes, trace context and DAG document. Read-only; the interpreter lock is
// released around the store reads. A run outside the queue's namespace reads as absent.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/records/cursor.h"
#include "core/workflow/trace_context.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"
#include "python/workflows/queue_workflows.h"
#include "python/workflows/classes.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using workflow::WorkflowNode;
using workflow::WorkflowRun;
using workflow::WorkflowRunState;
using workflow::WorkflowStore;

// Answers Python's read requests about workflow runs. The two listings check their state filter,
// bound the page size and read one page, by offset or after a cursor. The other queries take a
// single id and share run_query, which reads the store with the interpreter lock released and then
// builds the Python result from what was read. Reading and building are kept apart because Python
// objects may only be made while the lock is held. A missing run travels as an empty optional
// through the read step and becomes an exception in the build step.
constexpr int64_t kMaxPage = 500;

// A required count of 0 makes all four parameters optional; their defaults are the start values of
// the locals in list_workflow_runs.
constexpr auto kList =
    binding::params("RiDevuz.list_workflow_runs()", 0, "definition_name", "state", "limit", "offset");
constexpr auto kListAfter =
    binding::params("RiDevuz.list_workflow_runs_after()", 0, "definition_name", "state", "limit", "after");
constexpr auto kStatus = binding::params("RiDevuz.get_workflow_run_status()", 1, "run_id");
constexpr auto kDetail = binding::params("RiDevuz.get_workflow_run_detail()", 1, "run_id");
constexpr auto kChildren = binding::params("RiDevuz.get_child_workflow_runs()", 1, "parent_run_id");
constexpr auto kBaseNodes = binding::params("RiDevuz.get_base_run_node_data()", 1, "base_run_id");
constexpr auto kCarrier = binding::params("RiDevuz.get_workflow_trace_carrier()", 1, "run_id");
constexpr auto kDag = binding::params("RiDevuz.get_workflow_definition_dag()", 1, "run_id");

// Brings the limit into 1 to 500: 0 and -5 become 1, 50 stays, 900 becomes 500. The lower bound of
// 1 also matters for the cursor listing, where a page size of 0 would make an empty page count as
// full.
int64_t clamp_limit(int64_t limit) { return std::clamp<int64_t>(limit, 1, kMaxPage); }

// Without text it succeeds and leaves *out as it was, so callers pass an empty optional, which
// then means no filter.
bool run_state_filterOrRaise(const std::optional<std::string>& text, std::optional<WorkflowRunState>* out) {
  if (!text) return true;
  *out = workflow::parse_run_state(*text);
  // Unknown text raises instead of being dropped, since an empty state would quietly list runs of
  // all states. The null result of the raise reads as false.
  if (!*out) return binding::raise_validation("invalid workflow state: " + *text);
  return true;
}

// The run and its nodes, or a missing run.
struct RunWithNodes {
  // The optional tells a missing run from a run that has no nodes; the node list alone is empty in
  // both cases.
  std::optional<WorkflowRun> run;
  std::vector<WorkflowNode> nodes;
};

Result<RunWithNodes> run_with_nodes(const WorkflowStore& store, const std::string& run_id) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run, workflow::get_run(store, run_id));
  // Returns before the node read: a run that is not there is a normal result at this stage, and
  // the callers turn it into an exception.
  if (!run) return RunWithNodes{};
  KORVEL_ASSIGN_OR_RETURN(std::vector<WorkflowNode> nodes, workflow::get_run_nodes(store, run_id));
  return RunWithNodes{std::move(run), std::move(nodes)};
}

// Returns the null result that tells CPython an exception is set, so callers can return it
// directly.
PyObject* raise_run_not_found(const std::string& run_id) {
  return binding::raise_validation(fmt::format("workflow run '{}' not found", run_id));
}

PyObject* list_workflow_runs(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kList);
  std::optional<std::string> definition_name;
  std::optional<std::string> state_text;
  // Start values double as the defaults for omitted arguments, in line with the signature in the
  // docstring.
  int64_t limit = 50;
  int64_t offset = 0;
  std::optional<WorkflowRunState> state;
  return with_workflow_store(
      self,
      [&] {
        return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &definition_name) &&
               a.getOrRaise(1, &state_text) && a.getOrRaise(2, &limit) && a.getOrRaise(3, &offset);
      },
      [&](const Queue&, const WorkflowStore& store, ModuleState& ms) -> PyObject* {
        // The filter is checked before the lock is released, because raising an exception needs
        // the lock.
        if (!run_state_filterOrRaise(state_text, &state)) return nullptr;
        std::vector<WorkflowRun> runs;
        if (!binding::valueOrRaise(binding::without_gil([&] {
              // Out-of-range paging values are corrected rather than refused: a limit of 900 reads
              // 500 rows and an offset of -3 starts at 0.
              return workflow::list_runs(store, definition_name, state, clamp_limit(limit), std::max<int64_t>(offset, 0));
            }),
                                   &runs)) {
          return nullptr;
        }
        return py_workflow::new_run_list(ms, std::move(runs));
      });
}

PyObject* list_workflow_runs_after(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  binding::Args a(kListAfter);
  std::optional<std::string> definition_name;
  std::optional<std::string> state_text;
  int64_t limit = 50;
  std::optional<std::string> after;
  std::optional<WorkflowRunState> state;
  std::optional<records::KeysetCursor> cursor;
  return with_workflow_store(
      self,
      [&] {
        return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &definition_name) &&
               a.getOrRaise(1, &state_text) && a.getOrRaise(2, &limit) && a.getOrRaise(3, &after);
      },
      [&](const Queue&, const WorkflowStore& store, ModuleState& ms) -> PyObject* {
        // Both texts are checked before the store is read, so a bad state or cursor raises without
        // a query.
        if (!run_state_filterOrRaise(state_text, &state) || !parse_after_cursorOrRaise(after, &cursor)) return nullptr;
        std::optional<workflow::RunCursor> run_cursor;
        // The cursor's value is the created_at of the last run already returned, and its id tells
        // apart runs created at the same time. With no cursor the listing starts at its beginning.
        if (cursor) run_cursor = workflow::RunCursor{cursor->value, cursor->id};
        // Kept in a variable because the test for a full page below must use the clamped size.
        // With a requested limit of 900, comparing 500 rows with 900 would wrongly end the
        // listing.
        const int64_t page = clamp_limit(limit);
        std::vector<WorkflowRun> runs;
        if (!binding::valueOrRaise(binding::without_gil([&] {
              return workflow::list_runs_after(store, definition_name, state, page, run_cursor);
            }),
                                   &runs)) {
          return nullptr;
        }
        std::optional<std::string> next;
        // A full page may have more behind it, a short one is the last. With a page of 50, 50 rows
        // give a cursor and 49 give None. If exactly 50 rows remain, the caller gets a cursor
        // whose next page is empty, and that page returns None.
        if (!runs.empty() && static_cast<int64_t>(runs.size()) >= page) {
          // Written as created_at, a colon and the id, for example "1700:r7", the text a caller
          // passes back as after. It has to be built before the next step moves runs away.
          next = fmt::format("{}:{}", runs.back().created_at, runs.back().id);
        }
        binding::PyRef list(py_workflow::new_run_list(ms, std::move(runs)));
        if (!list) return nullptr;
        binding::PyRef next_obj(binding::to_pythonOrRaise(next));
        if (!next_obj) return nullptr;
        // PyTuple_Pack takes its own references to both objects, so the local handles can drop
        // theirs on return.
        return PyTuple_Pack(2, list.get(), next_obj.get());
      });
}

// A member with one text argument whose body reads the store with the lock released and then
// builds its result from what it read.
template <const binding::Params<1>& P, class Read, class Build>
PyObject* run_query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, Read&& read,
                    Build&& build) {
  // P is a reference template parameter, so the table must be an object with static storage, as
  // the constants above are. Its type Params<1> admits only tables with one name, which is why
  // index 0 is the only one read.
  binding::Args a(P);
  std::string id;
  return with_workflow_store(
      self, [&] { return a.bindOrRaise(args, nargsf, kwnames) && a.getOrRaise(0, &id); },
      [&](const Queue&, const WorkflowStore& store, ModuleState& ms) -> PyObject* {
        // read gets plain C++ data and must not touch Python objects, since it runs without the
        // lock. It has to return a Result, because the next two lines use its ok, error and value.
        auto read_result = binding::without_gil([&] { return read(store, id); });
        if (!read_result.ok()) return binding::raise_core_error(read_result.error());
        // The lock is held again, so build may create objects or raise. It receives the id for its
        // error messages and takes over the data that was read.
        return build(ms, id, std::move(read_result).value());
      });
}

PyObject* get_workflow_run_status(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run_query<kStatus>(self, args, nargsf, kwnames, run_with_nodes,
                            [](ModuleState& ms, const std::string& id, RunWithNodes found) -> PyObject* {
                              // This test must come before the optional is dereferenced below; the
                              // same holds for the detail query.
                              if (!found.run) return raise_run_not_found(id);
                              return py_workflow::new_run_status_object(
                                  ms, py_workflow::PyWorkflowRunStatus::from_run(std::move(*found.run),
                                                                                 std::move(found.nodes)));
                            });
}

PyObject* get_workflow_run_detail(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run_query<kDetail>(self, args, nargsf, kwnames, run_with_nodes,
                            [](ModuleState& ms, const std::string& id, RunWithNodes found) -> PyObject* {
                              if (!found.run) return raise_run_not_found(id);
                              // The run object and the node list are built one after the other,
                              // and a null from either returns at once with its exception set. The
                              // handle releases the run object if the node list fails.
                              binding::PyRef run(py_workflow::new_run_object(ms, std::move(*found.run)));
                              if (!run) return nullptr;
                              binding::PyRef nodes(py_workflow::new_node_list(ms, std::move(found.nodes)));
                              if (!nodes) return nullptr;
                              return PyTuple_Pack(2, run.get(), nodes.get());
                            });
}

// Does not look up the parent itself, so this function raises no not-found error; it returns
// whatever child runs the store lists for the id.
PyObject* get_child_workflow_runs(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run_query<kChildren>(
      self, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& id) { return workflow::get_child_runs(store, id); },
      [](ModuleState& ms, const std::string&, std::vector<WorkflowRun> runs) {
        return py_workflow::new_run_list(ms, std::move(runs));
      });
}

// Reads the nodes without looking up the run, so unlike the status and detail queries it has no
// not-found case of its own.
PyObject* get_base_run_node_data(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run_query<kBaseNodes>(
      self, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& id) { return workflow::get_run_nodes(store, id); },
      [](ModuleState&, const std::string&, std::vector<WorkflowNode> nodes) {
        using Row = std::tuple<std::string, std::string_view, std::optional<std::string>>;
        std::vector<Row> rows;
        rows.reserve(nodes.size());
        for (WorkflowNode& n : nodes) {
          // Name and hash are moved out of the nodes, which are owned by this lambda and not used
          // again. A node without a result hash keeps an empty optional in its row.
          rows.emplace_back(std::move(n.node_name), workflow::node_status_name(n.status), std::move(n.result_hash));
        }
        return binding::to_pythonOrRaise(rows);
      });
}

PyObject* get_workflow_trace_carrier(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run_query<kCarrier>(
      self, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& id) { return workflow::get_run(store, id); },
      [](ModuleState&, const std::string& id, std::optional<WorkflowRun> run) -> PyObject* {
        if (!run) return raise_run_not_found(id);
        std::map<std::string, std::string> carrier;
        // Without a usable trace context the map stays empty and the caller gets an empty dict,
        // not an error. Only a missing run raises.
        if (std::optional<workflow::TraceContext> trace = workflow::parse_trace_context(run->traceparent, run->tracestate)) {
          carrier.emplace("traceparent", std::move(trace->traceparent));
          // tracestate is left out when absent rather than sent as an empty entry, so a carrier
          // has no keys, traceparent alone, or both.
          if (trace->tracestate) carrier.emplace("tracestate", std::move(*trace->tracestate));
        }
        return binding::to_pythonOrRaise(carrier);
      });
}

// The run's definition (absent when the run is absent), with the definition id it names.
struct RunDefinition {
  // Set exactly when the run was found, so it also tells the build step which of the two lookups
  // came up empty.
  std::optional<std::string> definition_id;
  std::optional<workflow::WorkflowDefinition> definition;
};

PyObject* get_workflow_definition_dag(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run_query<kDag>(
      self, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& id) -> Result<RunDefinition> {
        KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run, workflow::get_run(store, id));
        // With no run there is no definition id to look up, so both fields stay empty.
        if (!run) return RunDefinition{};
        KORVEL_ASSIGN_OR_RETURN(std::optional<workflow::WorkflowDefinition> definition,
                                workflow::get_definition(store, run->definition_id));
        // The id is moved out of the run only after the lookup above has used it. It goes along
        // even when the definition is missing, because the error message names it.
        return RunDefinition{std::move(run->definition_id), std::move(definition)};
      },
      [](ModuleState&, const std::string& id, RunDefinition found) -> PyObject* {
        // A missing run is a validation error about the caller's argument. A run whose definition
        // is missing gets a RuntimeError below, as the argument itself was valid.
        if (!found.definition_id) return binding::raise_validation(fmt::format("run '{}' not found", id));
        if (!found.definition) {
          PyErr_SetString(PyExc_RuntimeError, fmt::format("definition '{}' not found", *found.definition_id).c_str());
          return nullptr;
        }
        // Passes the stored document on as it is; the graph is neither parsed nor checked here.
        return binding::to_pythonOrRaise(found.definition->dag_data);
      });
}

}  // namespace

std::vector<PyMethodDef> workflow_query_methods() {
  // The defaults shown in these signatures are plain text for help and inspect. The effective ones
  // are the start values in the functions above, so a changed default has to be edited in both
  // places.
  return {
      binding::method_fastcall(
          "list_workflow_runs", list_workflow_runs,
          "list_workflow_runs($self, definition_name=None, state=None, limit=50, offset=0)\n--\n\n"
          "List workflow runs, optionally filtered by definition name and / or state.\n\n"
          "Used by the dashboard ``/api/workflows/runs`` endpoint. Caller-supplied\n"
          "``limit`` is clamped to ``[1, 500]`` and ``offset`` floored at 0 so the\n"
          "endpoint can't be abused for unbounded scans."),
      binding::method_fastcall(
          "list_workflow_runs_after", list_workflow_runs_after,
          "list_workflow_runs_after($self, definition_name=None, state=None, limit=50, after=None)\n--\n\n"
          "Keyset-paginated `list_workflow_runs`. Returns `(runs, next_cursor)`;\n"
          "pass `next_cursor` back as `after`. `limit` is clamped to `[1, 500]`."),
      binding::method_fastcall("get_workflow_run_status", get_workflow_run_status,
                               "get_workflow_run_status($self, run_id)\n--\n\n"
                               "Fetch a snapshot of a workflow run's state and per-node status."),
      binding::method_fastcall(
          "get_workflow_run_detail", get_workflow_run_detail,
          "get_workflow_run_detail($self, run_id)\n--\n\n"
          "Fetch a workflow run with full per-node detail including compensation fields.\n\n"
          "Used by the dashboard ``/api/workflows/runs/{run_id}`` endpoint. Unlike\n"
          "``get_workflow_run_status`` (which returns a flat tuple representation),\n"
          "this exposes compensation timestamps and error strings for every node."),
      binding::method_fastcall("get_child_workflow_runs", get_child_workflow_runs,
                               "get_child_workflow_runs($self, parent_run_id)\n--\n\n"
                               "List sub-workflow runs spawned by a parent run."),
      binding::method_fastcall("get_base_run_node_data", get_base_run_node_data,
                               "get_base_run_node_data($self, base_run_id)\n--\n\n"
                               "Fetch node data from a prior run for incremental caching.\n\n"
                               "Returns a list of ``(node_name, status, result_hash)`` tuples."),
      binding::method_fastcall(
          "get_workflow_trace_carrier", get_workflow_trace_carrier,
          "get_workflow_trace_carrier($self, run_id)\n--\n\n"
          "The run's stored W3C trace context as a carrier \u2014 `traceparent` and,\n"
          "when present, `tracestate` \u2014 or an empty dict for a run without one.\n"
          "A job enqueued on the run's behalf (a compensation) carries it."),
      binding::method_fastcall("get_workflow_definition_dag", get_workflow_definition_dag,
                               "get_workflow_definition_dag($self, run_id)\n--\n\n"
                               "Return the DAG JSON bytes for a workflow run's definition.\n\n"
                               "Used by the Python visualization layer to render diagrams."),
  };
}

}  // namespace korvel::py_queue
