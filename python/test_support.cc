// C entry points for the Python test-suite, reached through ctypes on the loaded extension. They
// let tests drive the log bridge, the job wrapper, the argument binder and the converters directly,
// independent of which members use them. The package itself never calls them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/records/job.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/log_bridge.h"
#include "python/binding/module_state.h"
#include "python/binding/object.h"
#include "python/queue/job.h"

#define KORVEL_EXPORT extern "C" __attribute__((visibility("default")))

// Writes one engine log record (level 1 error ... 5 trace), on a new native thread when
// `on_new_thread` is non-zero. Callable with or without the interpreter lock; without it, returns
// once the record has reached Python or was dropped.
KORVEL_EXPORT void korvel_test_emit_log(int level, const char* target, const char* message, int on_new_thread) {
  auto emit = [=] {
    korvel::log::write(static_cast<korvel::log::Level>(level), target, message, __FILE__, __LINE__);
  };
  if (on_new_thread != 0) {
    std::thread(emit).join();
  } else {
    emit();
  }
  if (PyGILState_Check() == 0) korvel::binding::wait_for_forwarded_logs();
}

// Waits until the records queued for the log forwarder have reached Python. Call without the
// interpreter lock.
KORVEL_EXPORT void korvel_test_wait_for_forwarded_logs() { korvel::binding::wait_for_forwarded_logs(); }

// A `PyJob` of `module` built from a job document; null with ValueError for a bad document. Needs
// the interpreter lock.
KORVEL_EXPORT PyObject* korvel_test_job_from_json(PyObject* module, const char* document) {
  korvel::binding::ModuleState* state = korvel::binding::state_ofOrRaise(module);
  if (state == nullptr) return nullptr;
  korvel::Result<korvel::Job> job = korvel::Job::read_json(document);
  if (!job.ok()) return korvel::binding::raise_validation(job.error().to_string());
  return korvel::py_queue::new_job_object(*state, std::move(job).value());
}

namespace {

// A parameter list made at run time, owned by the capsule behind a test binder.
struct TestParams {
  std::string member;
  std::vector<std::string> names;
  std::vector<std::string_view> views;
  size_t required = 0;
};

constexpr const char* kTestParamsCapsule = "korvel.test_params";

PyObject* test_bind(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  auto* params = static_cast<TestParams*>(PyCapsule_GetPointer(capsule, kTestParamsCapsule));
  if (params == nullptr) return nullptr;
  std::vector<PyObject*> slots(params->views.size(), nullptr);
  if (!korvel::binding::bind_fastcallOrRaise(params->member, params->views, params->required, args, nargsf,
                                             kwnames, slots.data())) {
    return nullptr;
  }
  korvel::binding::PyRef bound(PyDict_New());
  if (!bound) return nullptr;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] != nullptr && PyDict_SetItemString(bound.get(), params->names[i].c_str(), slots[i]) < 0) {
      return nullptr;
    }
  }
  return bound.release();
}

PyMethodDef test_bind_def = korvel::binding::method_fastcall("bind", test_bind, nullptr);

template <class T>
PyObject* round_trip(PyObject* value) {
  T converted{};
  if (!korvel::binding::from_python_notedOrRaise(value, "value", &converted)) return nullptr;
  return korvel::binding::to_pythonOrRaise(converted);
}

}  // namespace

// A callable that binds its arguments against `names` (the first `required` of them required) as
// the member `member` would, and returns the dict of the arguments given.
KORVEL_EXPORT PyObject* korvel_test_binder(const char* member, PyObject* names, int required) {
  auto params = std::make_unique<TestParams>();
  params->member = member;
  PyObject* fast = PySequence_Fast(names, "names must be a sequence");
  if (fast == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    std::string name;
    if (!korvel::binding::from_pythonOrRaise(PySequence_Fast_GET_ITEM(fast, i), &name)) {
      Py_DECREF(fast);
      return nullptr;
    }
    params->names.push_back(std::move(name));
  }
  Py_DECREF(fast);
  for (const std::string& name : params->names) params->views.emplace_back(name);
  params->required = static_cast<size_t>(required);
  korvel::binding::PyRef capsule(PyCapsule_New(params.get(), kTestParamsCapsule, [](PyObject* c) {
    delete static_cast<TestParams*>(PyCapsule_GetPointer(c, kTestParamsCapsule));
  }));
  if (!capsule) return nullptr;
  params.release();
  return PyCFunction_New(&test_bind_def, capsule.get());
}

// Converts `value` to the engine type named by `kind` and back; "status_filter" parses a Python
// status filter and returns the status's document name.
KORVEL_EXPORT PyObject* korvel_test_round_trip(const char* kind, PyObject* value) {
  using korvel::Bytes;
  std::string_view k(kind);
  if (k == "str") return round_trip<std::string>(value);
  if (k == "i32") return round_trip<int32_t>(value);
  if (k == "i64") return round_trip<int64_t>(value);
  if (k == "u32") return round_trip<uint32_t>(value);
  if (k == "u64") return round_trip<uint64_t>(value);
  if (k == "f64") return round_trip<double>(value);
  if (k == "bool") return round_trip<bool>(value);
  if (k == "bytes") return round_trip<Bytes>(value);
  if (k == "optional_i64") return round_trip<std::optional<int64_t>>(value);
  if (k == "list_str") return round_trip<std::vector<std::string>>(value);
  if (k == "list_bytes") return round_trip<std::vector<Bytes>>(value);
  if (k == "status_filter") {
    std::optional<std::string> text;
    std::optional<korvel::JobStatus> status;
    if (!korvel::binding::from_python_notedOrRaise(value, "status", &text) ||
        !korvel::py_queue::parse_status_filterOrRaise(text, &status)) {
      return nullptr;
    }
    if (!status) Py_RETURN_NONE;
    return korvel::binding::to_pythonOrRaise(korvel::job_status_document_name(*status));
  }
  return korvel::binding::raise_validation("unknown kind");
}
