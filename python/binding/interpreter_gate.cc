#include "python/binding/interpreter_gate.h"

#include "python/binding/entry.h"
#include "python/binding/ref.h"

namespace korvel::binding {

EngineGil::EngineGil() {
  if (!enter_python_gate()) return;
  state_ = PyGILState_Ensure();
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
  if (!abandoned) PyGILState_Release(state_);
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
