// After each result batch the worker loop lets the Python package react to retried, dead-lettered
// and cancelled jobs: one job event through the queue object's `_emit_event`, then the matching
// hook of every middleware of the task's chain. Hooks are advisory: nothing here changes a stored
// outcome, and no failure leaves this file (each ends in one log record).
#include "python/worker/run.h"

#include "core/log/log.h"
#include "python/binding/convert.h"
#include "python/binding/ref.h"
#include "python/binding/python_calls.h"

namespace korvel::py_worker {

namespace {

using binding::PyRef;

PyObject* duration_ms(uint64_t wall_time_ns) {
  if (wall_time_ns == 0) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(wall_time_ns / 1000000);
}

bool set_itemOrRaise(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* event_dataOrRaise(const HookRecord& r) {
  PyRef data(PyDict_New());
  if (!data || !set_itemOrRaise(data.get(), "job_id", binding::to_pythonOrRaise(r.job_id)) ||
      !set_itemOrRaise(data.get(), "task_name", binding::to_pythonOrRaise(r.task_name))) {
    return nullptr;
  }
  if (r.kind != HookKind::Cancelled && !set_itemOrRaise(data.get(), "error", binding::to_pythonOrRaise(r.error))) {
    return nullptr;
  }
  if (r.kind == HookKind::Retried &&
      !set_itemOrRaise(data.get(), "retry_count", binding::to_pythonOrRaise(r.retry_count))) {
    return nullptr;
  }
  if (!set_itemOrRaise(data.get(), "duration_ms", duration_ms(r.wall_time_ns))) return nullptr;
  return data.release();
}

// A fresh middleware context: id, task_name, queue_name and the record's retry count.
PyObject* contextOrRaise(const HookRecord& r) {
  PyRef cls(import_attrOrRaise("types", "SimpleNamespace"));
  PyRef kwargs(PyDict_New());
  if (!cls || !kwargs || !set_itemOrRaise(kwargs.get(), "id", binding::to_pythonOrRaise(r.job_id)) ||
      !set_itemOrRaise(kwargs.get(), "task_name", binding::to_pythonOrRaise(r.task_name)) ||
      !set_itemOrRaise(kwargs.get(), "queue_name", binding::to_pythonOrRaise(r.queue)) ||
      !set_itemOrRaise(kwargs.get(), "retry_count", binding::to_pythonOrRaise(r.retry_count))) {
    return nullptr;
  }
  PyRef empty(PyTuple_New(0));
  return empty ? PyObject_Call(cls.get(), empty.get(), kwargs.get()) : nullptr;
}

// Calls `hook` on every middleware of the task's chain with (context, extra...). A middleware that
// raises is reported on the "korvel" logger and the chain goes on.
bool run_middleware_hookOrRaise(PyObject* queue_ref, const HookRecord& r, const char* hook, PyObject* extra) {
  PyRef context(contextOrRaise(r));
  if (!context) return false;
  const Py_ssize_t extras = extra != nullptr ? PyTuple_GET_SIZE(extra) : 0;
  PyRef args(PyTuple_New(1 + extras));
  if (!args) return false;
  PyTuple_SET_ITEM(args.get(), 0, context.release());
  for (Py_ssize_t i = 0; i < extras; ++i) PyTuple_SET_ITEM(args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(extra, i)));
  PyRef chain(PyObject_CallMethod(queue_ref, "_get_middleware_chain", "s#", r.task_name.data(),
                                  static_cast<Py_ssize_t>(r.task_name.size())));
  if (!chain) return false;
  PyRef it(PyObject_GetIter(chain.get()));
  if (!it) return false;
  while (PyRef middleware{PyIter_Next(it.get())}) {
    PyRef method(PyObject_GetAttrString(middleware.get(), hook));
    PyRef done(method ? PyObject_Call(method.get(), args.get(), nullptr) : nullptr);
    if (done) continue;
    std::string text = raised_display_text();
    PyRef logger(import_attrOrRaise("logging", "getLogger"));
    PyRef korvel_logger(logger ? PyObject_CallFunction(logger.get(), "s", "korvel") : nullptr);
    if (!korvel_logger) return false;
    std::string message = std::string("middleware ") + hook + "() error: " + text;
    PyRef warned(PyObject_CallMethod(korvel_logger.get(), "warning", "s#", message.data(),
                                     static_cast<Py_ssize_t>(message.size())));
    if (!warned) return false;
  }
  return !PyErr_Occurred();
}

bool dispatchOrRaise(const HookRecord& r, PyObject* given) {
  PyRef queue_ref(given != nullptr ? Py_NewRef(given) : import_attrOrRaise("korvel.context", "_queue_ref"));
  if (!queue_ref) return false;
  if (queue_ref.get() == Py_None) return true;
  const char* member = r.kind == HookKind::Retried ? "JOB_RETRYING" : r.kind == HookKind::Dead ? "JOB_DEAD" : "JOB_CANCELLED";
  PyRef event_type(import_attrOrRaise("korvel.events", "EventType"));
  PyRef kind(event_type ? PyObject_GetAttrString(event_type.get(), member) : nullptr);
  PyRef data(kind ? event_dataOrRaise(r) : nullptr);
  if (!data) return false;
  PyRef emitted(PyObject_CallMethod(queue_ref.get(), "_emit_event", "OO", kind.get(), data.get()));
  if (!emitted) return false;
  if (r.kind == HookKind::Cancelled) return run_middleware_hookOrRaise(queue_ref.get(), r, "on_cancel", nullptr);
  if (r.timed_out && !run_middleware_hookOrRaise(queue_ref.get(), r, "on_timeout", nullptr)) return false;
  PyRef error(PyObject_CallFunction(PyExc_RuntimeError, "s#", r.error.data(), static_cast<Py_ssize_t>(r.error.size())));
  if (!error) return false;
  if (r.kind == HookKind::Retried) {
    PyRef extra(Py_BuildValue("(Oi)", error.get(), r.retry_count));
    return extra && run_middleware_hookOrRaise(queue_ref.get(), r, "on_retry", extra.get());
  }
  PyRef extra(Py_BuildValue("(O)", error.get()));
  return extra && run_middleware_hookOrRaise(queue_ref.get(), r, "on_dead_letter", extra.get());
}

}  // namespace

void dispatch_result_hook(const HookRecord& record, PyObject* queue_ref) {
  if (dispatchOrRaise(record, queue_ref)) return;
  const std::string text = raised_display_text();  // taken off the thread even when the log is off
  KORVEL_LOG_ERROR(kRunTarget, "[korvel] middleware dispatch error: {}", text);
}

}  // namespace korvel::py_worker
