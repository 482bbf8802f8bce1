#include "python/binding/interpreter_gate.h"

#include "python/binding/entry.h"

namespace korvel::binding {

EngineGil::EngineGil() {
  if (!enter_python_gate()) return;
  state_ = PyGILState_Ensure();
  leave_python_gate();
  entered_ = true;
  drain_pending_releases();
}

EngineGil::~EngineGil() {
  if (entered_) PyGILState_Release(state_);
}

}  // namespace korvel::binding
