// One synchronous job of the native pool: find the task, install the task context, decode the
// payload, call the task, encode its value, and turn whatever it raised into an outcome.
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "core/worker/task_lines.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/interpreter_gate.h"
#include "python/binding/ref.h"
#include "python/worker/native_pool.h"
#include "python/binding/python_calls.h"

namespace korvel::py_worker {

namespace {

using binding::PyRef;
using scheduler::JobResult;
using Clock = std::chrono::steady_clock;

uint64_t elapsed_ns(Clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// The registry entry of `name`, borrowed. "__main__.<rest>" falls back to the one string key that
// ends with ".<rest>"; none or several such keys fail as not registered.
PyObject* find_taskOrRaise(PyObject* registry, const std::string& name) {
  if (!PyDict_Check(registry)) {
    PyErr_Format(PyExc_TypeError, "task registry must be a dict, not %s", _PyType_Name(Py_TYPE(registry)));
    return nullptr;
  }
  PyRef key(binding::to_pythonOrRaise(name));
  if (!key) return nullptr;
  PyObject* task = PyDict_GetItemWithError(registry, key.get());
  if (task != nullptr || PyErr_Occurred()) return task;
  constexpr std::string_view kMain = "__main__.";
  if (name.starts_with(kMain)) {
    const std::string_view suffix = std::string_view(name).substr(kMain.size() - 1);  // ".add"
    PyObject* found = nullptr;
    int matches = 0;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(registry, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) continue;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(k, &size);
      if (text == nullptr) {
        PyErr_Clear();
        continue;
      }
      if (std::string_view(text, static_cast<size_t>(size)).ends_with(suffix)) {
        found = v;
        ++matches;
      }
    }
    if (matches == 1) return found;
  }
  PyErr_Format(PyExc_KeyError, "task '%s' not registered", name.c_str());
  return nullptr;
}

// (args, kwargs) of a decoded payload; kwargs is null for none.
bool split_payloadOrRaise(PyObject* decoded, PyObject** args, PyObject** kwargs) {
  if (!PyTuple_Check(decoded)) {
    PyErr_Format(PyExc_TypeError, "expected payload to be a 2-tuple (args, kwargs), got %s",
                 _PyType_Name(Py_TYPE(decoded)));
    return false;
  }
  if (PyTuple_GET_SIZE(decoded) != 2) {
    PyErr_Format(PyExc_ValueError, "expected payload to be a 2-tuple (args, kwargs), got %zd-tuple",
                 PyTuple_GET_SIZE(decoded));
    return false;
  }
  *args = PyTuple_GET_ITEM(decoded, 0);
  *kwargs = PyTuple_GET_ITEM(decoded, 1);
  if (!PyTuple_Check(*args)) {
    PyErr_Format(PyExc_TypeError, "expected payload args to be a tuple, got %s", _PyType_Name(Py_TYPE(*args)));
    return false;
  }
  if (*kwargs == Py_None) {
    *kwargs = nullptr;
  } else if (!PyDict_Check(*kwargs)) {
    PyErr_Format(PyExc_TypeError, "expected payload kwargs to be a dict or None, got %s",
                 _PyType_Name(Py_TYPE(*kwargs)));
    return false;
  }
  return true;
}

PyObject* optional_text(const std::optional<std::string>& text) {
  return text ? binding::to_pythonOrRaise(*text) : Py_NewRef(Py_None);
}

// Decodes the payload and calls the task; the return value or null with its exception.
PyObject* decode_and_callOrRaise(PyObject* cloudpickle, PyObject* task, PyObject* context, const Job& job) {
  // An empty payload (a periodic entry declared without arguments) means no arguments.
  if (job.payload.empty()) return PyObject_CallNoArgs(task);
  PyRef payload(binding::to_pythonOrRaise(job.payload));
  if (!payload) return nullptr;
  PyRef queue_ref(PyObject_GetAttrString(context, "_queue_ref"));
  if (!queue_ref) return nullptr;
  PyRef decoded(queue_ref.get() != Py_None
                    ? PyObject_CallMethod(queue_ref.get(), "_deserialize_payload", "s#O", job.task_name.data(),
                                          static_cast<Py_ssize_t>(job.task_name.size()), payload.get())
                    : PyObject_CallMethod(cloudpickle, "loads", "(O)", payload.get()));
  if (!decoded) return nullptr;
  PyObject* args = nullptr;
  PyObject* kwargs = nullptr;
  if (!split_payloadOrRaise(decoded.get(), &args, &kwargs)) return nullptr;
  return PyObject_Call(task, args, kwargs);
}

// Encodes a task's return value into result bytes.
bool encode_resultOrRaise(PyObject* cloudpickle, PyObject* context, const Job& job, PyObject* value,
                          std::optional<Bytes>* out) {
  if (value == Py_None) return true;
  PyRef queue_ref(PyObject_GetAttrString(context, "_queue_ref"));
  if (!queue_ref) return false;
  PyRef encoded(queue_ref.get() != Py_None
                    ? PyObject_CallMethod(queue_ref.get(), "_serialize_result", "s#O", job.task_name.data(),
                                          static_cast<Py_ssize_t>(job.task_name.size()), value)
                    : PyObject_CallMethod(cloudpickle, "dumps", "(O)", value));
  if (!encoded) return false;
  Bytes bytes;
  if (!binding::from_pythonOrRaise(encoded.get(), &bytes)) return false;
  *out = std::move(bytes);
  return true;
}

// Runs the job: its encoded value with `*ok` true, or `*ok` false and the exception raised.
std::optional<Bytes> executeOrRaise(const PythonRefs& refs, const Job& job, bool* ok) {
  *ok = false;
  std::optional<Bytes> result;
  PyRef cloudpickle(import_moduleOrRaise("cloudpickle"));
  if (!cloudpickle) return result;
  PyObject* task = find_taskOrRaise(refs.registry, job.task_name);
  if (task == nullptr) return result;
  PyRef task_ref(Py_NewRef(task));  // the registry may drop it while the task runs
  PyRef context(import_moduleOrRaise("korvel.context"));
  if (!context) return result;
  PyRef ns(optional_text(job.ns));
  PyRef metadata(optional_text(job.metadata));
  if (!ns || !metadata) return result;
  PyRef set(PyObject_CallMethod(context.get(), "_set_context", "s#s#is#OOO", job.id.data(),
                                static_cast<Py_ssize_t>(job.id.size()), job.task_name.data(),
                                static_cast<Py_ssize_t>(job.task_name.size()), job.retry_count, job.queue.data(),
                                static_cast<Py_ssize_t>(job.queue.size()), ns.get(), refs.steps, metadata.get()));
  if (!set) return result;
  PyRef value(decode_and_callOrRaise(cloudpickle.get(), task_ref.get(), context.get(), job));
  if (value) {
    // The task returned: close the durable steps it opened. Closing never fails the attempt.
    PyRef finished(PyObject_CallMethod(context.get(), "_finish_steps", nullptr));
    if (!finished) PyErr_Clear();
  }
  {
    // _clear_context runs whatever happened; its own error is dropped, the task's stays.
    PyObject* pending = binding::take_raised();
    PyRef cleared(PyObject_CallMethod(context.get(), "_clear_context", nullptr));
    if (!cleared) PyErr_Clear();
    binding::restore_raised(pending);
  }
  if (!value) return result;
  if (!encode_resultOrRaise(cloudpickle.get(), context.get(), job, value.get(), &result)) return result;
  *ok = true;
  return result;
}

bool is_subclass_of(PyObject* type, const char* module, const char* name) {
  PyRef cls(import_attrOrRaise(module, name));
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  int r = PyObject_IsSubclass(type, cls.get());
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// The attempt's retry verdict, read by the package's one reader for every pool; an attempt whose
// verdict cannot be read (the reader fails or answers something else) may be retried.
bool should_retry(PyObject* exc, PyObject* filters, const std::string& task_name) {
  PyRef reader(import_attrOrRaise("korvel.task_errors", "should_retry"));
  PyRef name(reader ? binding::to_pythonOrRaise(task_name) : nullptr);
  PyRef verdict(name ? PyObject_CallFunctionObjArgs(reader.get(), exc, filters, name.get(), nullptr) : nullptr);
  if (!verdict) PyErr_Clear();
  return verdict.get() != Py_False;
}

// `text` whole as storable UTF-8: what cannot be encoded (a lone surrogate) is written as a
// backslash escape, and a NUL character, which PostgreSQL text cannot hold, as the four characters
// "\x00". None when `text` is not a str.
std::optional<std::string> storable_text(PyObject* text) {
  if (text == nullptr || !PyUnicode_Check(text)) return std::nullopt;
  PyRef encoded(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!encoded) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::string_view bytes(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The stored failure text: encode_from_parts, else the formatted traceback, else the display text.
std::string failure_text(PyObject* exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  PyRef tb(PyException_GetTraceback(exc));
  PyObject* traceback = tb ? tb.get() : Py_None;
  PyRef encode(import_attrOrRaise("korvel.task_errors", "encode_from_parts"));
  if (encode) {
    PyRef text(PyObject_CallFunctionObjArgs(encode.get(), type, exc, traceback, nullptr));
    if (std::optional<std::string> stored = storable_text(text.get())) return *stored;
  }
  PyErr_Clear();
  PyRef format(import_attrOrRaise("traceback", "format_exception"));
  PyRef lines(format ? PyObject_CallFunctionObjArgs(format.get(), type, exc, traceback, nullptr) : nullptr);
  PyRef empty(PyUnicode_FromString(""));
  PyRef joined(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
  if (std::optional<std::string> stored = storable_text(joined.get())) return *stored;
  PyErr_Clear();
  return display_text(exc);
}

// What the raised exception (taken off the thread) makes of the attempt. Interpreter lock held.
JobResult classify_outcome(PyObject* filters, const Job& job, uint64_t wall_time_ns) {
  PyRef exc(binding::take_raised());
  if (!exc) exc.reset(PyObject_CallFunction(PyExc_RuntimeError, "s", "task failed without an exception"));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  if (is_subclass_of(type, "korvel.steps.errors", "StepSleepSignal")) {
    PyRef wake(PyObject_GetAttrString(exc.get(), "wake_at"));
    int64_t wake_at = 0;
    if (wake && PyLong_Check(wake.get()) && binding::from_pythonOrRaise(wake.get(), &wake_at)) {
      return scheduler::JobSlept{job.id, job.task_name, wake_at, wall_time_ns};
    }
    PyErr_Clear();
  }
  if (is_subclass_of(type, "korvel.exceptions", "TaskCancelledError")) {
    return scheduler::JobCancelled{job.id, job.task_name, wall_time_ns};
  }
  std::string text = failure_text(exc.get());
  bool retry = should_retry(exc.get(), filters, job.task_name);
  PyErr_Clear();
  return scheduler::JobFailure{job.id, std::move(text), job.task_name, wall_time_ns, job.retry_count,
                               job.max_retries, retry, false};
}

}  // namespace

std::optional<JobResult> run_sync_task(const PythonRefs& refs, const Job& job, scheduler::ResultClaim claim) {
  const auto start = Clock::now();
  worker::log_task_received(kExecutorTarget, job.task_name, job.id);
  std::optional<JobResult> result;
  {
    binding::EngineGil gil;
    if (!gil.entered()) return std::nullopt;
    bool ok = false;
    std::optional<Bytes> value = executeOrRaise(refs, job, &ok);
    if (ok) {
      result = scheduler::JobSuccess{job.id, job.task_name, std::move(value), elapsed_ns(start)};
    } else {
      result = classify_outcome(refs.retry_filters, job, elapsed_ns(start));
    }
  }
  scheduler::stamp_claim(*result, claim);
  return result;
}

}  // namespace korvel::py_worker
