// The four workflow snapshot classes. Each object is filled once by the call that returns it and
// never changes; attributes are read-only and none of the classes can be made from Python.
#include <fmt/format.h>

#include <utility>

#include "python/binding/object.h"
#include "python/binding/ref.h"
#include "python/workflows/classes.h"

namespace korvel::py_workflow {

namespace {

using binding::member_ro;

// State held inside a handle object. new_workflow_handle_object fills it, and afterwards only the
// repr and the getters in handle_getset read it, so the type can stay local to this file.
struct HandleRecord {
  std::string run_id;
  std::string name;
  std::string definition_id;
};

// Turns the finished text into a Python str, the last step of each repr below. It adds no quotes:
// those come from the callers' format strings. A null result goes back to the interpreter as a
// failed repr.
PyObject* quoted_repr(std::string text) { return binding::to_pythonOrRaise(text); }

// Formats while the shared read of the record lasts, so the strings are used in place.
// definition_id is left out of the text and can be read only through its getter.
PyObject* handle_repr(PyObject* self) {
  return binding::read_shared<HandleRecord>(self, [](const HandleRecord& r) {
    return quoted_repr(fmt::format("PyWorkflowHandle(run_id='{}', name='{}')", r.run_id, r.name));
  });
}

PyObject* run_repr(PyObject* self) {
  return binding::read_shared<PyWorkflowRun>(self, [](const PyWorkflowRun& r) {
    return quoted_repr(fmt::format("PyWorkflowRun(id='{}', state='{}')", r.id, r.state));
  });
}

PyObject* node_repr(PyObject* self) {
  return binding::read_shared<PyWorkflowRunNode>(self, [](const PyWorkflowRunNode& r) {
    return quoted_repr(fmt::format("PyWorkflowRunNode(node_name='{}', status='{}')", r.node_name, r.status));
  });
}

// Prints how many node entries there are, not the entries, so the text stays short for large runs:
// a status with two nodes ends in nodes=2.
PyObject* status_repr(PyObject* self) {
  return binding::read_shared<PyWorkflowRunStatus>(self, [](const PyWorkflowRunStatus& r) {
    return quoted_repr(
        fmt::format("PyWorkflowRunStatus(run_id='{}', state='{}', nodes={})", r.run_id, r.state, r.nodes.size()));
  });
}

// {name: {"status", "job_id", "error"}} in node order; a repeated name keeps its first position and
// its last entry.
PyObject* node_statuses(PyObject* self, PyObject*) {
  return binding::read_shared<PyWorkflowRunStatus>(self, [](const PyWorkflowRunStatus& r) -> PyObject* {
    // The dict under construction is owned by a PyRef, so each early return below releases it
    // together with the entries already added.
    binding::PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (const NodeStatusEntry& n : r.nodes) {
      // Each entry gets a fresh dict. A repeated node name therefore replaces the earlier value as
      // a whole and never mixes members of two entries.
      binding::PyRef inner(PyDict_New());
      if (!inner) return nullptr;
      // The three values are converted while the array is built, and a failed conversion leaves a
      // null reference for the loop below to find. The array owns its references and drops them
      // after each node, which is fine because the dict takes its own.
      const std::pair<const char*, binding::PyRef> members[] = {
          {"status", binding::PyRef(binding::to_pythonOrRaise(n.status))},
          {"job_id", binding::PyRef(binding::to_pythonOrRaise(n.job_id))},
          {"error", binding::PyRef(binding::to_pythonOrRaise(n.error))},
      };
      for (const auto& [key, value] : members) {
        // The null test has to come first, because PyDict_SetItemString must not be given a null
        // value.
        if (!value || PyDict_SetItemString(inner.get(), key, value.get()) < 0) return nullptr;
      }
      binding::PyRef name(binding::to_pythonOrRaise(n.node_name));
      // PyDict_SetItem takes its own references to key and value, so both PyRefs may release
      // theirs. Setting an existing key keeps its place: nodes a, b, a give the keys a, b, with a
      // holding the third entry.
      if (!name || PyDict_SetItem(result.get(), name.get(), inner.get()) < 0) return nullptr;
    }
    // Gives up ownership without dropping the reference, so the caller receives the dict as a new
    // reference.
    return result.release();
  });
}

// The descriptors Python creates point into this table, so it must outlive the type and cannot be
// a local array. The all-null entry ends it; without that entry Python would read past the end.
// The same holds for the tables below.
PyGetSetDef handle_getset[] = {
    member_ro<HandleRecord, &HandleRecord::run_id>("run_id"),
    member_ro<HandleRecord, &HandleRecord::name>("name"),
    member_ro<HandleRecord, &HandleRecord::definition_id>("definition_id"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef run_getset[] = {
    member_ro<PyWorkflowRun, &PyWorkflowRun::id>("id"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::definition_id>("definition_id"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::state>("state"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::params>("params"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::started_at>("started_at"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::completed_at>("completed_at"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::error>("error"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::parent_run_id>("parent_run_id"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::parent_node_name>("parent_node_name"),
    member_ro<PyWorkflowRun, &PyWorkflowRun::created_at>("created_at"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef node_getset[] = {
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::node_name>("node_name"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::status>("status"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::job_id>("job_id"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::result_hash>("result_hash"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::fan_out_count>("fan_out_count"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::started_at>("started_at"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::completed_at>("completed_at"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::error>("error"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::compensation_job_id>("compensation_job_id"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::compensation_started_at>("compensation_started_at"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::compensation_completed_at>("compensation_completed_at"),
    member_ro<PyWorkflowRunNode, &PyWorkflowRunNode::compensation_error>("compensation_error"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The node entries have no getter here. Python reaches them through node_statuses, which builds a
// new dict on each call, so changing that dict does not touch the snapshot.
PyGetSetDef status_getset[] = {
    member_ro<PyWorkflowRunStatus, &PyWorkflowRunStatus::run_id>("run_id"),
    member_ro<PyWorkflowRunStatus, &PyWorkflowRunStatus::state>("state"),
    member_ro<PyWorkflowRunStatus, &PyWorkflowRunStatus::started_at>("started_at"),
    member_ro<PyWorkflowRunStatus, &PyWorkflowRunStatus::completed_at>("completed_at"),
    member_ro<PyWorkflowRunStatus, &PyWorkflowRunStatus::error>("error"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring's first line and the "--" after it follow the form from which CPython takes
// __text_signature__; the rest becomes __doc__. Changing that opening would lose the signature
// shown by help().
PyMethodDef status_methods[] = {
    binding::method_noargs("node_statuses", node_statuses,
                           "node_statuses($self)\n--\n\n"
                           "Return per-node status as a dict keyed by node name.\n\n"
                           "Each value is a dict with keys `status`, `job_id`, and `error`."),
    {nullptr, nullptr, 0, nullptr},
};

// Builds the type for one record class. Record sets both the object's size and the destructor run
// at deallocation, so the object factories below must pair each type with the same record it was
// created with here.
template <class Record>
PyTypeObject* new_snapshot_typeOrRaise(PyObject* module, const char* name, const char* doc, reprfunc repr,
                                       PyGetSetDef* getset, PyMethodDef* methods) {
  // An entry with slot 0 ends the list. Without methods, the methods entry itself becomes that end
  // marker, so it has to stay the last real slot: anything placed after it would be ignored for
  // the classes that pass nullptr.
  PyType_Slot slots[] = {
      binding::type_slot(Py_tp_doc, doc),
      binding::type_slot(Py_tp_repr, repr),
      binding::type_slot(Py_tp_dealloc, binding::dealloc_object<Record>),
      binding::type_slot(Py_tp_getset, getset),
      methods != nullptr ? binding::type_slot(Py_tp_methods, methods) : PyType_Slot{0, nullptr},
      {0, nullptr},
  };
  // Spec and slots live on the stack, so new_typeOrRaise must be done with them when it returns.
  // Disallowing instantiation keeps Python from making an object with no constructed Record
  // inside, which the getters and the destructor rely on. Without the base-type flag the class
  // cannot be subclassed either.
  PyType_Spec spec = {
      name,
      static_cast<int>(sizeof(binding::Object<Record>)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  return binding::new_typeOrRaise(module, &spec);
}

}  // namespace

PyTypeObject* new_handle_typeOrRaise(PyObject* module) {
  return new_snapshot_typeOrRaise<HandleRecord>(module, KORVEL_BUILTIN_CLASS_NAME("PyWorkflowHandle"),
                                                "Opaque handle returned from `RiDevuz::submit_workflow`.",
                                                handle_repr, handle_getset, nullptr);
}

PyTypeObject* new_run_typeOrRaise(PyObject* module) {
  return new_snapshot_typeOrRaise<PyWorkflowRun>(
      module, KORVEL_BUILTIN_CLASS_NAME("PyWorkflowRun"),
      "One row of the dashboard ``/api/workflows/runs`` listing.\n\n"
      "Mirrors the core ``WorkflowRun`` struct but uses ``String`` for the\n"
      "state (so the wire shape stays stable when the enum gets new variants)\n"
      "and exposes only the fields the dashboard actually renders.",
      run_repr, run_getset, nullptr);
}

PyTypeObject* new_run_node_typeOrRaise(PyObject* module) {
  return new_snapshot_typeOrRaise<PyWorkflowRunNode>(
      module, KORVEL_BUILTIN_CLASS_NAME("PyWorkflowRunNode"),
      "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.\n\n"
      "Includes compensation columns so the dashboard can show\n"
      "\"this node was compensated at ts, comp job xxx\" without an extra query.",
      node_repr, node_getset, nullptr);
}

PyTypeObject* new_run_status_typeOrRaise(PyObject* module) {
  return new_snapshot_typeOrRaise<PyWorkflowRunStatus>(module, KORVEL_BUILTIN_CLASS_NAME("PyWorkflowRunStatus"),
                                                       "Snapshot of a workflow run's state and per-node status.",
                                                       status_repr, status_getset, status_methods);
}

// Takes the run by value so that its strings can be moved out instead of copied. The state enum
// becomes its text here, which is what the getter and the repr show. Values are matched by
// position, so this list must follow the field order of PyWorkflowRun.
PyWorkflowRun PyWorkflowRun::from_run(workflow::WorkflowRun run) {
  return PyWorkflowRun{std::move(run.id),
                       std::move(run.definition_id),
                       std::string(workflow::run_state_name(run.state)),
                       std::move(run.params),
                       run.started_at,
                       run.completed_at,
                       std::move(run.error),
                       std::move(run.parent_run_id),
                       std::move(run.parent_node_name),
                       run.created_at};
}

// Works like PyWorkflowRun::from_run: the node is consumed, its status becomes text, and the
// values must stay in the field order of PyWorkflowRunNode.
PyWorkflowRunNode PyWorkflowRunNode::from_node(workflow::WorkflowNode node) {
  return PyWorkflowRunNode{std::move(node.node_name),
                           std::string(workflow::node_status_name(node.status)),
                           std::move(node.job_id),
                           std::move(node.result_hash),
                           node.fan_out_count,
                           node.started_at,
                           node.completed_at,
                           std::move(node.error),
                           std::move(node.compensation_job_id),
                           node.compensation_started_at,
                           node.compensation_completed_at,
                           std::move(node.compensation_error)};
}

// Keeps a reduced view: the run's params, parent and creation time are dropped, and each node is
// cut down to name, status, job and error, the members node_statuses needs.
PyWorkflowRunStatus PyWorkflowRunStatus::from_run(workflow::WorkflowRun run, std::vector<workflow::WorkflowNode> nodes) {
  // The last member, the node list, starts empty and is filled below.
  PyWorkflowRunStatus status{std::move(run.id), std::string(workflow::run_state_name(run.state)), run.started_at,
                             run.completed_at,  std::move(run.error),                               {}};
  status.nodes.reserve(nodes.size());
  for (workflow::WorkflowNode& n : nodes) {
    // The loop variable is a non-const reference into a vector this function owns, so its strings
    // can be moved out; the emptied nodes are discarded on return.
    status.nodes.push_back(NodeStatusEntry{std::move(n.node_name), std::string(workflow::node_status_name(n.status)),
                                           std::move(n.job_id), std::move(n.error)});
  }
  return status;
}

// The type comes from the module state and must be the one made by new_handle_typeOrRaise, since
// its destructor expects a HandleRecord.
PyObject* new_workflow_handle_object(binding::ModuleState& state, workflow::WorkflowHandle handle) {
  return binding::new_object(state.workflow_handle_type,
                             HandleRecord{std::move(handle.run_id), std::move(handle.name),
                                          std::move(handle.definition_id)});
}

PyObject* new_run_status_object(binding::ModuleState& state, PyWorkflowRunStatus status) {
  return binding::new_object(state.workflow_run_status_type, std::move(status));
}

PyObject* new_run_object(binding::ModuleState& state, workflow::WorkflowRun run) {
  return binding::new_object(state.workflow_run_type, PyWorkflowRun::from_run(std::move(run)));
}

namespace {

// Converts a vector into a Python list in the same order, calling `make` once per item; `make`
// returns a new reference, or null with the error set. An empty vector gives an empty list, not
// null.
template <class T, class Make>
PyObject* new_list(std::vector<T> items, Make&& make) {
  binding::PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(std::move(items[i]));
    // The list still has null slots at this point, which list deallocation accepts. If the second
    // of three items fails, dropping the PyRef frees the list and the first object.
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference and does no checks, so `item` must not be released
    // here. That is correct only because the list is new and each slot is filled once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

PyObject* new_run_list(binding::ModuleState& state, std::vector<workflow::WorkflowRun> runs) {
  return new_list(std::move(runs), [&](workflow::WorkflowRun r) { return new_run_object(state, std::move(r)); });
}

// Unlike runs, which share new_run_object with the single-run path, node objects are made directly
// in the lambda.
PyObject* new_node_list(binding::ModuleState& state, std::vector<workflow::WorkflowNode> nodes) {
  return new_list(std::move(nodes), [&](workflow::WorkflowNode n) {
    return binding::new_object(state.workflow_run_node_type, PyWorkflowRunNode::from_node(std::move(n)));
  });
}

}  // namespace korvel::py_workflow
