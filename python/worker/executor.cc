/*
 * Attaches this process to a scheduler as a Python executor and controls the attachment until it
 * is shut down. Construction does the whole setup: it checks the arguments, dials and attaches,
 * creates a pool of worker processes, starts the link's threads and only then makes the Python
 * object. The methods share one handle in a mutex-guarded box, and an empty handle means the
 * executor has been shut down. Slow work such as dialling, waiting and joining runs with the
 * interpreter lock released, so failures there come back as values and are raised afterwards.
 */
#include "python/worker/executor.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/relay/limits.h"
#include "core/relay/relay_stream.h"
#include "core/worker/executor/executor.h"
#include "core/worker/prefork/pool.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/interpreter_gate.h"
#include "python/binding/object.h"
#include "python/worker/prefork_start.h"

namespace korvel::py_executor {

namespace {

namespace ex = worker::executor;

constexpr std::string_view kExecutorTarget = "_korvel::executor";
// Limits the dialling step only. It is not passed to the attach that follows.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Four of the nine are required. Positions 6 to 8 are the TLS files, which are fetched as raw
// objects because they may be path objects as well as strings.
constexpr auto kNew = binding::params("Executor()", 4, "address", "app_path", "tasks", "slots", "token", "executor_id",
                                      "tls_ca", "tls_cert", "tls_key");
constexpr auto kWait = binding::params("Executor.wait()", 1, "timeout_ms");

// The link handle and the mutex that serialises the methods. Threads of the link hold their own
// references; releasing the object without `shutdown` stops the link and leaves its threads to end.
struct HandleBox {
  std::mutex mu;  // guards handle
  std::optional<ex::ExecutorHandle> handle;

  // Runs when the last reference to the box goes, so no method can still be using it and the mutex
  // is not needed. After `shutdown` the handle is empty and nothing is left to do. The threads are
  // detached because destroying a joinable `std::thread` terminates the process, while joining
  // would block the release of the object.
  ~HandleBox() {
    if (!handle) return;
    handle->link->request_shutdown();
    handle->pool->stop();
    handle->link->controls().shutdown();
    for (std::thread& t : handle->threads) t.detach();
  }
};

// What the Python object holds. The strings are copies fixed at construction, so the getters need
// no mutex. The box is shared so that a running method can keep it alive by itself.
struct ExecutorRecord {
  std::string scheduler_id;
  std::string executor_id;
  std::string peer;
  std::shared_ptr<HandleBox> box;
};

// Takes the handle mutex with the interpreter lock released.
std::unique_lock<std::mutex> lock_box(HandleBox& box) {
  // The interpreter lock is taken back while the mutex is already held. A thread that waited for
  // this mutex without giving up the interpreter lock could therefore deadlock with the holder.
  return binding::without_gil([&] { return std::unique_lock<std::mutex>(box.mu); });
}

bool path_argOrRaise(PyObject* obj, std::optional<std::string>* out) {
  // An absent argument and an explicit None both leave `out` unset and count as success.
  if (obj == nullptr || obj == Py_None) return true;
  binding::PyRef path(PyOS_FSPath(obj));
  if (!path) return false;
  std::string text;
  if (!binding::from_pythonOrRaise(path.get(), &text)) return false;
  *out = std::move(text);
  return true;
}

// The outcome of an attach: `link` is set on success, and otherwise `error` holds the message.
// Callers test `link`.
struct Attached {
  std::optional<ex::ExecutorLink> link;
  std::string error;
};

// Runs without the interpreter lock, so it cannot raise and reports each failure as text. It
// parses the address, dials and then attaches, and stops at the first step that fails.
Attached attach_released(const std::string& address, const relay::TlsOptions& tls, ex::ExecutorSettings settings) {
  auto parsed = relay::parse_attach_address(address);
  if (auto* error = std::get_if<std::string>(&parsed)) return {std::nullopt, *error};
  const relay::AttachAddress& where = std::get<relay::AttachAddress>(parsed);
  auto dialled = relay::dial(where, kConnectTimeout, tls);
  if (auto* error = std::get_if<std::string>(&dialled)) {
    return {std::nullopt, fmt::format("could not reach the scheduler at {}: {}", where.display(), *error)};
  }
  auto attached = ex::attach(std::move(std::get<relay::RelayStream>(dialled)), std::move(settings));
  if (auto* error = std::get_if<ex::AttachError>(&attached)) {
    // A refusal is passed on in its own words. Other attach failures get the scheduler's address
    // in front, as dialling errors do.
    if (error->kind == ex::AttachError::Kind::Refused) return {std::nullopt, error->text};
    return {std::nullopt, fmt::format("could not attach to {}: {}", where.display(), error->text)};
  }
  return {std::move(std::get<ex::ExecutorLink>(attached)), {}};
}

PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return binding::guard(nullptr, [&]() -> PyObject* {
    binding::Args a(kNew);
    std::string address, app_path;
    std::vector<std::string> tasks;
    uint32_t slots = 0;
    std::optional<std::string> token, executor_id;
    relay::TlsOptions tls;
    if (!a.bindOrRaise(args, kwargs) || !a.getOrRaise(0, &address) || !a.getOrRaise(1, &app_path) ||
        !a.getOrRaise(2, &tasks) || !a.getOrRaise(3, &slots) || !a.getOrRaise(4, &token) ||
        !a.getOrRaise(5, &executor_id) || !path_argOrRaise(a[6], &tls.ca) || !path_argOrRaise(a[7], &tls.cert) ||
        !path_argOrRaise(a[8], &tls.key)) {
      return nullptr;
    }
    // This and the next check come before any network traffic, so an executor that could do no
    // work does not appear at the scheduler.
    if (slots == 0) return binding::raise_validation("slots must be at least 1");
    if (tasks.empty()) {
      return binding::raise_validation("no tasks are registered on this app, so the executor would never be sent any work");
    }
    ex::ExecutorSettings settings = ex::default_settings("python", "2.1.0");
    // Without an id from the caller, the one from the default settings stays. The record below
    // therefore reads the id back from the link instead of from this argument.
    if (executor_id) settings.executor_id = *executor_id;
    settings.tasks = std::move(tasks);
    settings.capabilities = {std::string(relay::kCapSteps)};
    settings.token = std::move(token);
    settings.slots = slots;

    std::string import_path;
    // Done before attaching, with the interpreter lock held, because it can raise. A failure here
    // leaves no connection to undo.
    if (!py_worker::children_import_pathOrRaise(&import_path)) return nullptr;
    Attached attached = binding::without_gil([&] { return attach_released(address, tls, std::move(settings)); });
    if (!attached.link) {
      PyErr_SetString(PyExc_RuntimeError, attached.error.c_str());
      return nullptr;
    }
    ex::ExecutorLink& link = *attached.link;
    // Step support depends on what the scheduler advertised, not on what was offered above. This
    // and the record's strings must be read before the link is moved into `start_threads`.
    const bool steps = relay::has_capability(link.scheduler_capabilities, relay::kCapSteps);
    ExecutorRecord record{link.scheduler_id, link.settings.executor_id, link.peer, std::make_shared<HandleBox>()};
    auto pool = std::make_shared<worker::prefork::PreforkPool>(slots, app_path, std::nullopt, steps);
    pool->set_import_path(std::move(import_path));
    auto started = binding::without_gil([&] { return ex::start_threads(std::move(link), pool); });
    // On this path the record's box is still empty, so its destructor has nothing to stop.
    if (auto* error = std::get_if<std::string>(&started)) {
      PyErr_SetString(PyExc_RuntimeError, error->c_str());
      return nullptr;
    }
    ex::ExecutorHandle& handle = std::get<ex::ExecutorHandle>(started);
    if (!steps) {
      KORVEL_LOG_INFO(kExecutorTarget,
                      "[korvel] scheduler {} advertises no step store; durable steps on executor {} will be refused "
                      "rather than run un-memoized",
                      record.scheduler_id, record.executor_id);
    }
    // The pool gets the link only now, because the shared link comes from the started handle. Both
    // calls must precede the move below, which empties `handle`.
    pool->set_side_channel(handle.link);
    pool->set_step_relay(handle.link);
    // From here the box owns the link and pool, so dropping the record runs the destructor that
    // stops them.
    record.box->handle = std::move(handle);
    return binding::new_object(type, std::move(record));
  });
}

// The record's box (the strings never change, so no access flag is needed to read them).
std::shared_ptr<HandleBox> box_of(PyObject* self) { return binding::object_of<ExecutorRecord>(self)->record.box; }

PyObject* executor_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kWait);
    // Unsigned, so a negative argument has no valid value. It is capped below before the signed
    // conversion: 2^64-1 becomes 2^63-1 instead of turning into -1.
    uint64_t timeout_ms = 0;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &timeout_ms)) return nullptr;
    std::shared_ptr<ex::LinkState> link;
    {
      auto box = box_of(self);
      auto lock = lock_box(*box);
      // After `shutdown` there is no session left to wait for, so the answer is true at once.
      if (!box->handle) Py_RETURN_TRUE;
      link = box->handle->link;
    }
    // The wait holds no lock, so `stop` and `shutdown` on another thread end it instead of waiting for it.
    const auto timeout = std::chrono::milliseconds(
        static_cast<int64_t>(std::min<uint64_t>(timeout_ms, std::numeric_limits<int64_t>::max())));
    // The copied `link` keeps the link state alive even if another thread empties the box during
    // the wait.
    const bool ended = binding::without_gil([&] { return ex::wait(*link, timeout); });
    return PyBool_FromLong(ended);
  });
}

PyObject* executor_stop(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    auto box = box_of(self);
    auto lock = lock_box(*box);
    // The handle stays in the box, so `wait` can still watch the session end and `shutdown` can
    // still join the threads. After `shutdown` this does nothing.
    if (box->handle) {
      box->handle->link->request_shutdown();
      box->handle->pool->stop();
    }
    Py_RETURN_NONE;
  });
}

PyObject* executor_shutdown(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    auto box = box_of(self);
    std::optional<ex::ExecutorHandle> handle;
    {
      auto lock = lock_box(*box);
      // Taking the handle out under the mutex means just one caller gets it. A second call finds
      // the box empty and returns None without waiting for the first to finish.
      handle = std::exchange(box->handle, std::nullopt);
    }
    // Joining can take long, so it runs with both the mutex and the interpreter lock free.
    // Meanwhile `is_running` can answer, and it already reports false.
    if (handle) binding::without_gil([&] { ex::stop(std::move(*handle)); });
    Py_RETURN_NONE;
  });
}

PyObject* executor_is_running(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    auto box = box_of(self);
    auto lock = lock_box(*box);
    // False both after `shutdown` and when the session ended while the handle was still held.
    return PyBool_FromLong(box->handle && !box->handle->link->ended());
  });
}

PyMethodDef executor_methods[] = {
    binding::method_fastcall("wait", executor_wait,
                             "wait($self, timeout_ms)\n--\n\n"
                             "Block for at most `timeout_ms`, returning whether the session has ended.\n\n"
                             "Call it in a loop: each return hands the interpreter lock back, which is the only\n"
                             "moment a pending Python signal handler can run."),
    {"stop", reinterpret_cast<PyCFunction>(executor_stop), METH_NOARGS,
     "stop($self)\n--\n\n"
     "Ask the scheduler to stop sending work and finish what is in flight.\n\n"
     "Returns at once when it can take the handle lock, which makes it safe in a signal handler\n"
     "(it runs between `wait` calls); a caller on another thread may wait for up to the current\n"
     "`wait`'s `timeout_ms`."},
    {"shutdown", reinterpret_cast<PyCFunction>(executor_shutdown), METH_NOARGS,
     "shutdown($self)\n--\n\nDrain in-flight work, disconnect, and join. Idempotent."},
    {"is_running", reinterpret_cast<PyCFunction>(executor_is_running), METH_NOARGS,
     "is_running($self)\n--\n\nWhether the scheduler session is still open."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef executor_getset[] = {
    binding::member_ro<ExecutorRecord, &ExecutorRecord::peer>("peer", "Peer label of the scheduler connection."),
    binding::member_ro<ExecutorRecord, &ExecutorRecord::executor_id>("executor_id",
                                                                      "Identity this executor attached under."),
    binding::member_ro<ExecutorRecord, &ExecutorRecord::scheduler_id>(
        "scheduler_id", "Identity the scheduler announced when it accepted this attach."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no init slot, because `executor_new` does all the construction. The dealloc slot
// destroys the record and with it this object's reference to the box.
PyType_Slot executor_slots[] = {
    binding::type_slot(Py_tp_doc,
                       "Executor(address, app_path, tasks, slots, token=None, executor_id=None, tls_ca=None, "
                       "tls_cert=None, tls_key=None)\n--\n\n"
                       "A running attachment to a scheduler.\n\n"
                       "It is constructed already connected: the handshake happens in `__new__`, so a bad token\n"
                       "or an unreachable scheduler raises at construction rather than after the pool has been\n"
                       "built."),
    binding::type_slot(Py_tp_new, executor_new),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<ExecutorRecord>),
    binding::type_slot(Py_tp_methods, executor_methods),
    binding::type_slot(Py_tp_getset, executor_getset),
    {0, nullptr},
};

// The size covers the wrapper with the record inside it. The flags do not include
// `Py_TPFLAGS_BASETYPE`, so Python code cannot subclass this type.
PyType_Spec executor_spec = {
    KORVEL_MODULE_CLASS_NAME("Executor"),
    static_cast<int>(sizeof(binding::Object<ExecutorRecord>)),
    0,
    Py_TPFLAGS_DEFAULT,
    executor_slots,
};

}  // namespace

PyTypeObject* new_executor_typeOrRaise(PyObject* module) { return binding::new_typeOrRaise(module, &executor_spec); }

}  // namespace korvel::py_executor
