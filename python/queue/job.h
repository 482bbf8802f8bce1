// `PyJob`: the read-only Python view of one stored job, and the status names of the Python
// surface.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/job.h"
#include "python/binding/module_state.h"

namespace korvel::py_queue {

// The class object, built once per module object.
PyTypeObject* new_job_typeOrRaise(PyObject* module);

// A new `PyJob` holding the job's id, queue, task name, priority, retry count, max retries,
// created/scheduled/started/completed times, error, timeout, unique key, progress, metadata, notes,
// namespace, enqueued_by, status, payload and result; the other fields are dropped. Fails only when
// the interpreter cannot allocate.
PyObject* new_job_object(binding::ModuleState& state, Job job);

// A list of `PyJob`, one per job, in order.
PyObject* new_job_list(binding::ModuleState& state, std::vector<Job> jobs);

// "pending", "running", "complete", "failed", "dead", "cancelled"; any unknown code is "pending".
std::string_view status_name(JobStatus status);

// A Python status filter: absent stays absent; the lower-case names and "completed" (for
// Complete), compared exactly. Anything else raises ValueError
// "Invalid status: {}. Use: pending, running, complete, failed, dead, cancelled".
bool parse_status_filterOrRaise(const std::optional<std::string>& text, std::optional<JobStatus>* out);

}  // namespace korvel::py_queue
