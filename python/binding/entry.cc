#include "python/binding/entry.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "python/binding/log_bridge.h"
#include "python/binding/ref.h"

namespace korvel::binding {

namespace {

thread_local int depth = 0;

// References dropped by threads outside the interpreter, released by the next thread inside.
std::mutex pending_mutex;  // guards pending_releases
std::vector<PyObject*> pending_releases;
std::atomic<bool> pending_nonempty{false};

std::string escaped_message(std::exception_ptr escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

}  // namespace

int python_depth() { return depth; }

void release_soon(PyObject* obj) {
  if (obj == nullptr || abandoned_by_interpreter()) return;
  if (depth > 0) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard lock(pending_mutex);
  pending_releases.push_back(obj);
  pending_nonempty.store(true, std::memory_order_release);
}

void drain_pending_releases() {
  if (!pending_nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex);
    batch.swap(pending_releases);
    pending_nonempty.store(false, std::memory_order_release);
  }
  // Releasing may run finalizers that enter members again; the list is no longer held then.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

namespace detail {

EntryScope::EntryScope() {
  ++depth;
  drain_pending_releases();
}

EntryScope::~EntryScope() { --depth; }

Raised report_escaped(PyObject* self, std::exception_ptr escaped) noexcept {
  try {
    return raise_internal_failure(self, escaped_message(escaped));
  } catch (...) {
    Py_FatalError("uncaught panic at ffi boundary");
  }
}

void report_escaped_unraisable(PyObject* self, std::exception_ptr escaped) noexcept {
  report_escaped(self, escaped);
  // Not `self`: the hook would print its repr, and its record is already gone.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

}  // namespace detail

GilRelease::GilRelease() : saved_(nullptr), depth_(depth) {
  depth = 0;
  begin_released_section();
  saved_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() noexcept(false) {
  depth = depth_;
  PyEval_RestoreThread(saved_);
  end_released_section();
  drain_pending_releases();
}

}  // namespace korvel::binding
