// `PyWorkflowBuilder`: collects named steps with their tasks, predecessors and options, refusing
// duplicate names, unknown predecessors and self-dependencies as steps are added, and writes the
// DAG document and the step metadata document for submission. A refused step leaves the builder
// exactly as it was.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/workflow/dag.h"
#include "core/workflow/step_metadata.h"
#include "python/binding/args.h"
#include "python/binding/object.h"
#include "python/binding/ref.h"
#include "python/workflows/classes.h"

namespace korvel::py_workflow {

namespace {

// The state behind one Python builder object. Only `add_step` changes it, and an accepted step
// goes into all three members in the same call. The metadata keys therefore double as the test of
// whether a name is already a step.
struct Builder {
  workflow::WorkflowGraph graph;
  std::vector<std::string> step_order;
  workflow::StepMetadataMap step_metadata;  // exactly the names of step_order
};

constexpr auto kNew = binding::params("PyWorkflowBuilder.__new__()", 0);
// The position of a name here is the index `add_step` passes to `getOrRaise`: `name` is 0, `after`
// is 2, `condition` is 11. Inserting a name in the middle shifts every later index there.
constexpr auto kAddStep =
    binding::params("PyWorkflowBuilder.add_step()", 2, "name", "task_name", "after", "queue", "max_retries",
                    "timeout_ms", "priority", "args_template", "kwargs_template", "fan_out", "fan_in", "condition");

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // No instance exists yet, so the type object stands in as the `self` that `guard` receives.
  auto* self = reinterpret_cast<PyObject*>(type);
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kNew);
    if (!a.bindOrRaise(args, kwargs)) return nullptr;
    return binding::new_object(type, Builder{});
  });
}

// The graph's own refusal of the edge `from` -> `name` for a predecessor that is not a step yet or
// is the step itself, as a graph holding only the new step gives it.
std::string refused_edge_text(const std::string& from, const std::string& name) {
  workflow::WorkflowGraph alone;
  alone.add_node(name);
  // With `from` "x" and `name` "b", the graph holds only "b", so "x" is unknown to it. With both
  // "b", the edge is a self-dependency. Either way the wording comes from the graph class while
  // the builder's own graph stays untouched.
  std::optional<workflow::GraphError> refused = alone.add_edge(from, name);
  return refused ? refused->text() : std::string();
}

PyObject* add_step(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    auto* obj = binding::object_of<Builder>(self);
    // Taken before the arguments are converted and kept in a local for the whole call, so the
    // checks and the later updates work on the same state.
    auto access = binding::ExclusiveAccess::takeOrRaise(obj->access);
    if (!access) return nullptr;
    binding::Args a(kAddStep);
    std::string name;
    std::optional<std::vector<std::string>> after;
    workflow::StepMetadata step;
    // The chain stops at the first failure with its exception set. Everything converted so far
    // sits in locals, so the builder is unchanged.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &name) || !a.getOrRaise(1, &step.task_name) ||
        !a.getOrRaise(2, &after) || !a.getOrRaise(3, &step.queue) || !a.getOrRaise(4, &step.max_retries) ||
        !a.getOrRaise(5, &step.timeout_ms) || !a.getOrRaise(6, &step.priority) ||
        !a.getOrRaise(7, &step.args_template) || !a.getOrRaise(8, &step.kwargs_template) ||
        !a.getOrRaise(9, &step.fan_out) || !a.getOrRaise(10, &step.fan_in) || !a.getOrRaise(11, &step.condition)) {
      return nullptr;
    }
    Builder& b = obj->record;
    // Every name in the graph is a step, so the edges are checked against the steps before the node
    // goes in: a refused edge then leaves nothing behind.
    if (!b.step_metadata.contains(name)) {
      // A name that is already a step skips this loop, so a duplicate is reported as "add_node
      // failed" even if its `after` is wrong too. With only "a" added, a step "b" after ["a", "c"]
      // passes "a" and is refused at "c".
      for (const std::string& from : after.value_or(std::vector<std::string>{})) {
        if (from == name || !b.step_metadata.contains(from)) {
          return binding::raise_validation("add_edge failed: " + refused_edge_text(from, name));
        }
      }
    }
    // This refusal is what keeps duplicates out: `insert_or_assign` below would silently replace
    // the first step's metadata.
    if (std::optional<workflow::GraphError> refused = b.graph.add_node(name)) {
      return binding::raise_validation("add_node failed: " + refused->text());
    }
    // Edges run only from earlier steps to the new one, so no cycle can form and `step_order`
    // lists each step after its predecessors.
    for (const std::string& from : after.value_or(std::vector<std::string>{})) {
      if (std::optional<workflow::GraphError> refused = b.graph.add_edge(from, name)) {
        return binding::raise_validation("add_edge failed: " + refused->text());
      }
    }
    // The name is copied as the key here and moved on the next line; swapping the two would file
    // the metadata under a moved-from string.
    b.step_metadata.insert_or_assign(name, std::move(step));
    b.step_order.push_back(std::move(name));
    Py_RETURN_NONE;
  });
}

PyObject* step_count(PyObject* self, PyObject*) {
  return binding::read_shared<Builder>(self,
                                       [](const Builder& b) { return binding::to_pythonOrRaise(b.step_order.size()); });
}

PyObject* step_names(PyObject* self, PyObject*) {
  return binding::read_shared<Builder>(self, [](const Builder& b) { return binding::to_pythonOrRaise(b.step_order); });
}

// Both documents are built within one shared read, so they describe the same steps. The builder is
// not consumed and can take more steps afterwards.
PyObject* serialize(PyObject* self, PyObject*) {
  return binding::read_shared<Builder>(self, [](const Builder& b) -> PyObject* {
    const std::string dag = b.graph.write_document();
    Bytes dag_bytes(dag.begin(), dag.end());
    // The tuple only refers to `dag_bytes`, which must stay alive until the conversion returns.
    return binding::to_pythonOrRaise(std::tuple<const Bytes&, std::string>(
        dag_bytes, workflow::serialize_step_metadata(b.step_metadata)));
  });
}

// The signature lines serve introspection only; binding follows `kAddStep`, so a changed parameter
// must be edited in both places.
PyMethodDef builder_methods[] = {
    binding::method_fastcall(
        "add_step", add_step,
        "add_step($self, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, priority=None, "
        "args_template=None, kwargs_template=None, fan_out=None, fan_in=None, condition=None)\n--\n\n"
        "Add a step to the workflow.\n\n"
        "`after` lists the names of predecessor steps that must complete before\n"
        "this step runs. All predecessors must already have been added."),
    binding::method_noargs("step_count", step_count, "step_count($self)\n--\n\nReturn the number of steps added."),
    binding::method_noargs("step_names", step_names,
                           "step_names($self)\n--\n\nReturn the names of steps in insertion order."),
    binding::method_noargs("serialize", serialize,
                           "serialize($self)\n--\n\n"
                           "Serialize the DAG and its step metadata for storage.\n\n"
                           "Returns `(dag_bytes, step_metadata_json)`: the UTF-8 encoded JSON of the\n"
                           "DAG document (no payloads) and the JSON-encoded map from step name to\n"
                           "`StepMetadata`."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot builder_slots[] = {
    binding::type_slot(Py_tp_doc,
                       "PyWorkflowBuilder()\n--\n\n"
                       "Builder for a workflow DAG.\n\n"
                       "Construct in Python, add steps, then call `serialize()` to produce\n"
                       "`(dag_json_bytes, step_metadata_json)` for submission."),
    binding::type_slot(Py_tp_new, builder_new),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<Builder>),
    binding::type_slot(Py_tp_methods, builder_methods),
    {0, nullptr},
};

// The size, `builder_new` and the dealloc slot must all name the same record type. Without
// `Py_TPFLAGS_BASETYPE`, Python code cannot subclass the builder.
PyType_Spec builder_spec = {
    KORVEL_BUILTIN_CLASS_NAME("PyWorkflowBuilder"),
    static_cast<int>(sizeof(binding::Object<Builder>)),
    0,
    Py_TPFLAGS_DEFAULT,
    builder_slots,
};

}  // namespace

PyTypeObject* new_builder_typeOrRaise(PyObject* module) { return binding::new_typeOrRaise(module, &builder_spec); }

}  // namespace korvel::py_workflow
