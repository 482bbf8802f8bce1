// `RiDevuz` workflow compensation: the run states and node statuses the Python package reports
// while it compensates a run. Only records what it is told (times come from the caller); the
// interpreter lock is released for the store writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/binding/args.h"
#include "python/queue/queue.h"
#include "python/workflows/queue_workflows.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using workflow::WorkflowRunState;
using workflow::WorkflowStore;

// Puts six Python calls onto store writes that move a run, or one of its nodes, through
// compensation. A call goes through record, which turns the Python arguments into C++ values, runs
// the write with the interpreter lock released and maps the resulting Status to None or an
// exception. The wrappers differ in their parameter table, the write they pass and the typed start
// values that tell record what to convert; these three must agree in order. Nothing is remembered
// between calls, so the caller decides in which order they come.
constexpr auto kRunCompensating = binding::params("RiDevuz.set_workflow_run_compensating()", 1, "run_id");
constexpr auto kRunCompensated =
    binding::params("RiDevuz.set_workflow_run_compensated()", 2, "run_id", "completed_at");
// Three names but a required count of two: error may be left out, and then the empty optional that
// the wrapper passes as its start value is what gets written.
constexpr auto kRunCompensationFailed =
    binding::params("RiDevuz.set_workflow_run_compensation_failed()", 2, "run_id", "completed_at", "error");
constexpr auto kNodeCompensationJob = binding::params("RiDevuz.set_workflow_node_compensation_job()", 4, "run_id",
                                                      "node_name", "compensation_job_id", "started_at");
constexpr auto kNodeCompensated =
    binding::params("RiDevuz.set_workflow_node_compensated()", 3, "run_id", "node_name", "completed_at");
// Here error comes before completed_at, the reverse of the run-level failure call, and it is
// required. Positional callers depend on this order.
constexpr auto kNodeCompensationFailed = binding::params("RiDevuz.set_workflow_node_compensation_failed()", 4,
                                                         "run_id", "node_name", "error", "completed_at");

// Converts every argument of `params` into the matching field of `values` (a tuple), then runs
// `write(store, values...)` with the interpreter lock released; None, or the write's error.
template <size_t N, class Write, class... T>
PyObject* record(PyObject* self, const binding::Params<N>& params, PyObject* const* args, Py_ssize_t nargsf,
                 PyObject* kwnames, Write&& write, T... values) {
  // Compares counts only: kRunCompensated has two names, so its wrapper must pass two start
  // values, a string and an integer. Order and types are not compared, so a start value in the
  // wrong place would be filled from the wrong argument.
  static_assert(sizeof...(T) == N);
  binding::Args a(params);
  return with_workflow_store(
      self,
      [&] {
        // A fold over && runs from left to right, so i++ gives index 0 to the first value, 1 to
        // the second and so on, in the order of the names in params. The first conversion that
        // fails ends the fold and makes the whole step false.
        size_t i = 0;
        return a.bindOrRaise(args, nargsf, kwnames) && (a.getOrRaise(i++, &values) && ...);
      },
      [&](const Queue&, const WorkflowStore& store, ModuleState&) -> PyObject* {
        // The values are C++ strings, integers and optionals owned by this call, so the write
        // needs no Python object while the lock is released. Capturing them by reference works
        // because they outlive the write.
        Status done = binding::without_gil([&] { return write(store, values...); });
        // Runs after the lock has been taken back, which creating a Python result or raising an
        // exception requires.
        return binding::result_to_pythonOrRaise(done);
      });
}

// The run's new state and error, then its completed_at.
Status finish_run(const WorkflowStore& store, const std::string& run_id, WorkflowRunState state,
                  const std::optional<std::string>& error, int64_t completed_at) {
  // A failed state write returns from here, so completed_at is not stamped on a run that did not
  // reach its end state.
  KORVEL_TRY(workflow::set_run_state(store, run_id, state, error));
  return workflow::set_run_completed_at(store, run_id, completed_at);
}

PyObject* set_workflow_run_compensating(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return record(
      self, kRunCompensating, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& run_id) {
        // Compensation is still under way at this point, so this is a state write alone: no error
        // and no completed_at.
        return workflow::set_run_state(store, run_id, WorkflowRunState::Compensating, std::nullopt);
      },
      std::string());
}

PyObject* set_workflow_run_compensated(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return record(
      self, kRunCompensated, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& run_id, int64_t completed_at) {
        // Success passes no error text; the state and the timestamp then go through the same two
        // writes as the failure case.
        return finish_run(store, run_id, WorkflowRunState::Compensated, std::nullopt, completed_at);
      },
      std::string(), int64_t{0});
}

PyObject* set_workflow_run_compensation_failed(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                               PyObject* kwnames) {
  return record(
      self, kRunCompensationFailed, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& run_id, int64_t completed_at,
         const std::optional<std::string>& error) {
        // The lambda takes its parameters in the Python order, completed_at and then error, while
        // finish_run wants the error first. The swap happens in this call.
        return finish_run(store, run_id, WorkflowRunState::CompensationFailed, error, completed_at);
      },
      std::string(), int64_t{0}, std::optional<std::string>());
}

PyObject* set_workflow_node_compensation_job(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                             PyObject* kwnames) {
  return record(
      self, kNodeCompensationJob, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
         const std::string& job_id, int64_t started_at) {
        // Three neighbouring parameters are strings, so the compiler would accept them in a wrong
        // order. They have to follow kNodeCompensationJob: run, node, then job id.
        return workflow::set_node_compensation_job(store, run_id, node_name, job_id, started_at);
      },
      std::string(), std::string(), std::string(), int64_t{0});
}

PyObject* set_workflow_node_compensated(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return record(
      self, kNodeCompensated, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& run_id, const std::string& node_name, int64_t completed_at) {
        return workflow::set_node_compensated(store, run_id, node_name, completed_at);
      },
      std::string(), std::string(), int64_t{0});
}

PyObject* set_workflow_node_compensation_failed(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                                PyObject* kwnames) {
  return record(
      self, kNodeCompensationFailed, args, nargsf, kwnames,
      [](const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
         const std::string& error, int64_t completed_at) {
        // The error is a plain string here, not an optional as in the run-level call, because the
        // parameter table makes it required.
        return workflow::set_node_compensation_failed(store, run_id, node_name, error, completed_at);
      },
      std::string(), std::string(), std::string(), int64_t{0});
}

}  // namespace

std::vector<PyMethodDef> workflow_compensation_methods() {
  // CPython reads the docstring part before the "--" line as the signature shown by help and
  // inspect. It is separate text from the parameter tables above, so a renamed, added or reordered
  // parameter has to be changed in both places.
  return {
      binding::method_fastcall("set_workflow_run_compensating", set_workflow_run_compensating,
                               "set_workflow_run_compensating($self, run_id)\n--\n\n"
                               "Set a workflow run's state to `Compensating`."),
      binding::method_fastcall("set_workflow_run_compensated", set_workflow_run_compensated,
                               "set_workflow_run_compensated($self, run_id, completed_at)\n--\n\n"
                               "Set a workflow run's state to `Compensated` and stamp `completed_at`."),
      binding::method_fastcall("set_workflow_run_compensation_failed", set_workflow_run_compensation_failed,
                               "set_workflow_run_compensation_failed($self, run_id, completed_at, error=None)\n--\n\n"
                               "Set a workflow run's state to `CompensationFailed` and stamp\n"
                               "`completed_at`. Optionally records an error string on the run."),
      binding::method_fastcall(
          "set_workflow_node_compensation_job", set_workflow_node_compensation_job,
          "set_workflow_node_compensation_job($self, run_id, node_name, compensation_job_id, started_at)\n--\n\n"
          "Mark a node as `Compensating`, recording the compensation job id\n"
          "and start timestamp."),
      binding::method_fastcall("set_workflow_node_compensated", set_workflow_node_compensated,
                               "set_workflow_node_compensated($self, run_id, node_name, completed_at)\n--\n\n"
                               "Mark a node as `Compensated`."),
      binding::method_fastcall(
          "set_workflow_node_compensation_failed", set_workflow_node_compensation_failed,
          "set_workflow_node_compensation_failed($self, run_id, node_name, error, completed_at)\n--\n\n"
          "Mark a node as `CompensationFailed`, recording the error and\n"
          "completion timestamp."),
  };
}

}  // namespace korvel::py_queue
