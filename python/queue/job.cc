/*
 * Turns stored jobs into read-only Python objects and translates job statuses to and from their
 * Python names. A job is moved into a record that lives inside the Python object, and the
 * attribute getters read that record, so an object is a snapshot that does not follow later
 * changes in storage. The class has to be built for the module before objects can be made, since
 * they are created from the type kept in the module state. Lists are built through the same path
 * as single objects, and status text for both the attribute and the repr comes from one function.
 */
#include "python/queue/job.h"

#include <fmt/format.h>

#include "python/binding/object.h"

namespace korvel::py_queue {

namespace {

// The part of a Job that Python sees.
struct JobRecord {
  // The order of the fields matters: `record_from` fills them by position. Inserting or moving one
  // means changing that list too, and a swap between neighbours of the same type, such as
  // `retry_count` and `max_retries`, would compile without complaint.
  std::string id;
  std::string queue;
  std::string task_name;
  int32_t priority = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  // Optional fields keep "not set" apart from a real value, so a job that has not started differs
  // from one started at time 0.
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  // An absent progress is distinct from a reported progress of 0.
  std::optional<int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> ns;
  std::optional<std::string> enqueued_by;
  JobStatus status = JobStatus::Pending;
  Bytes payload;
  std::optional<Bytes> result;
};

// Takes the job as an rvalue and empties its strings and byte buffers, so large payloads are not
// duplicated. The caller must not read those members of the job afterwards.
JobRecord record_from(Job&& job) {
  return JobRecord{
      std::move(job.id),         std::move(job.queue),      std::move(job.task_name), job.priority,
      job.retry_count,           job.max_retries,           job.created_at,           job.scheduled_at,
      job.started_at,            job.completed_at,          std::move(job.error),     job.timeout_ms,
      std::move(job.unique_key), job.progress,              std::move(job.metadata),  std::move(job.notes),
      std::move(job.ns),         std::move(job.enqueued_by), job.status,              std::move(job.payload),
      std::move(job.result),
  };
}

PyObject* job_repr(PyObject* self) {
  // A job with id j1, task mail, status Running and priority 5 prints as PyJob(id=j1, task=mail,
  // status=running, priority=5).
  return binding::read_shared<JobRecord>(self, [](const JobRecord& r) {
    return binding::to_pythonOrRaise(fmt::format("PyJob(id={}, task={}, status={}, priority={})", r.id, r.task_name,
                                          status_name(r.status), r.priority));
  });
}

// Status needs its own getter because the record stores the enum, while Python is to see its name;
// the other attributes expose their member directly.
PyObject* get_status(PyObject* self, void*) {
  return binding::read_shared<JobRecord>(self,
                                         [](const JobRecord& r) { return binding::to_pythonOrRaise(status_name(r.status)); });
}

using binding::member_ro;

// The Python names differ from the members in three places: `ns` appears as `namespace`, `payload`
// as `payload_bytes` and `result` as `result_bytes`. No entry offers a setter, and the null entry
// at the end is how CPython finds the end of the table.
PyGetSetDef job_getset[] = {
    member_ro<JobRecord, &JobRecord::id>("id"),
    member_ro<JobRecord, &JobRecord::queue>("queue"),
    member_ro<JobRecord, &JobRecord::task_name>("task_name"),
    member_ro<JobRecord, &JobRecord::priority>("priority"),
    member_ro<JobRecord, &JobRecord::retry_count>("retry_count"),
    member_ro<JobRecord, &JobRecord::max_retries>("max_retries"),
    member_ro<JobRecord, &JobRecord::created_at>("created_at"),
    member_ro<JobRecord, &JobRecord::scheduled_at>("scheduled_at"),
    member_ro<JobRecord, &JobRecord::started_at>("started_at"),
    member_ro<JobRecord, &JobRecord::completed_at>("completed_at"),
    member_ro<JobRecord, &JobRecord::error>("error"),
    member_ro<JobRecord, &JobRecord::timeout_ms>("timeout_ms"),
    member_ro<JobRecord, &JobRecord::unique_key>("unique_key"),
    member_ro<JobRecord, &JobRecord::progress>("progress"),
    member_ro<JobRecord, &JobRecord::metadata>("metadata"),
    member_ro<JobRecord, &JobRecord::notes>(
        "notes",
        "Pre-encoded canonical JSON for structured notes (\u2264 15 fields).\n"
        "Python wraps this with `json.loads` via `JobResult.notes`."),
    member_ro<JobRecord, &JobRecord::ns>("namespace"),
    member_ro<JobRecord, &JobRecord::enqueued_by>(
        "enqueued_by",
        "Public id of the token that submitted the job through a server door;\n"
        "`None` for an in-process enqueue."),
    {"status", get_status, nullptr, nullptr, nullptr},
    member_ro<JobRecord, &JobRecord::payload>(
        "payload_bytes",
        "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
        "job. Use the queue's per-task serializer to decode."),
    member_ro<JobRecord, &JobRecord::result>("result_bytes"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot job_slots[] = {
    binding::type_slot(Py_tp_doc, "Python-visible handle to a queued job."),
    binding::type_slot(Py_tp_repr, job_repr),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<JobRecord>),
    binding::type_slot(Py_tp_getset, job_getset),
    {0, nullptr},
};

// The size, the dealloc slot and the getters must all name the same `JobRecord` layout, or CPython
// would allocate the wrong amount of memory. Instantiation from Python is disallowed because an
// object made that way would have no job behind it. Without the base type flag the class cannot be
// subclassed either.
PyType_Spec job_spec = {
    KORVEL_BUILTIN_CLASS_NAME("PyJob"),
    static_cast<int>(sizeof(binding::Object<JobRecord>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    job_slots,
};

}  // namespace

PyTypeObject* new_job_typeOrRaise(PyObject* module) { return binding::new_typeOrRaise(module, &job_spec); }

PyObject* new_job_object(binding::ModuleState& state, Job job) {
  return binding::new_object(state.job_type, record_from(std::move(job)));
}

PyObject* new_job_list(binding::ModuleState& state, std::vector<Job> jobs) {
  binding::PyRef list(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
  // A null list means the allocation failed and the Python exception is already set.
  if (!list) return nullptr;
  for (size_t i = 0; i < jobs.size(); ++i) {
    PyObject* item = new_job_object(state, std::move(jobs[i]));
    // Leaving early drops the list through `PyRef`, which also releases the items stored so far.
    // Slots not yet filled are still null, which list deallocation accepts.
    if (item == nullptr) return nullptr;
    // The macro takes over the reference to `item`, so there is no decref here. It is meant for
    // filling a fresh list, as it does not release an earlier occupant of the slot.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

std::string_view status_name(JobStatus status) {
  // Going through the numeric code and back filters the value: a code that matches no known status
  // yields an empty optional, and `value_or` replaces it with Pending before the name is looked
  // up.
  return job_status_python_name(job_status_from_code(job_status_code(status)).value_or(JobStatus::Pending));
}

bool parse_status_filterOrRaise(const std::optional<std::string>& text, std::optional<JobStatus>* out) {
  if (!text) {
    // Clearing the output keeps a value left over from the caller from acting as a filter.
    // Returning true with an empty output means "no filter", which is not an error.
    out->reset();
    return true;
  }
  std::optional<JobStatus> status = job_status_from_python_name(*text);
  if (!status) {
    // The null pointer returned by `raise_validation` converts to false, the signal that an
    // exception is set. `*out` is left as it was on this path.
    return binding::raise_validation(
        fmt::format("Invalid status: {}. Use: pending, running, complete, failed, dead, cancelled", *text));
  }
  *out = status;
  return true;
}

}  // namespace korvel::py_queue
