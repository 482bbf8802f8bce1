// `AttachedSteps`: the durable steps of one job an attached executor's child runs. Steps recorded
// so far come from the snapshot that rode in front of the job; each new step is committed through
// a relay object the child program supplies (its `commit` sends a "step_commit" frame and returns
// the "step_ack" as a mapping).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvel::py_worker_steps {

PyTypeObject* new_attached_steps_typeOrRaise(PyObject* module);

}  // namespace korvel::py_worker_steps
