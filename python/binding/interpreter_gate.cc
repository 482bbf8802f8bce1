#include "python/binding/interpreter_gate.h"

#include "python/binding/entry.h"
#include "python/binding/ref.h"

namespace korvel::binding {
namespace {

// The thread state an engine thread keeps between its sections, made by PyGILState (which counts
// it as taken once, so the sections' own PyGILState calls never delete it). It is deleted when the
// thread ends while the interpreter still admits threads; after that the interpreter frees it.
struct KeptThreadState {
  PyThreadState* state = nullptr;
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() {
    if (state == nullptr || !enter_python_gate()) return;
    PyEval_RestoreThread(state);
    leave_python_gate();
    PyGILState_Release(PyGILState_UNLOCKED);
  }
};

thread_local KeptThreadState kept_state;

}  // namespace

EngineGil::EngineGil() {
  if (!enter_python_gate()) return;
  PyThreadState* own = PyGILState_GetThisThreadState();
  if (own == nullptr) {
    (void)PyGILState_Ensure();
    kept_state.state = PyThreadState_Get();
    kept_ = true;
  } else if (own == kept_state.state && PyGILState_Check() == 0) {
    PyEval_RestoreThread(own);
    kept_ = true;
  } else {
    state_ = PyGILState_Ensure();
  }
  leave_python_gate();
  entered_ = true;
  ++detail::engine_sections;
  drain_pending_releases();
}

EngineGil::~EngineGil() {
  if (!entered_) return;
  // Run during the forced unwind of a thread the finalizing interpreter ended: it holds no lock and
  // its thread state is gone, so it leaves without a Python call.
  const bool abandoned = abandoned_by_interpreter();
  --detail::engine_sections;
  if (abandoned) return;
  if (kept_) {
    (void)PyEval_SaveThread();
  } else {
    PyGILState_Release(state_);
  }
}

bool at_exitOrRaise(PyMethodDef* def) {
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook(PyCFunction_New(def, nullptr));
  if (!hook) return false;
  PyRef done(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

}  // namespace korvel::binding
