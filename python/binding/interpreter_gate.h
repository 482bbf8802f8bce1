// Entering Python from an engine thread (a thread the interpreter did not start, or one that holds
// no interpreter lock).
//
// Taking the interpreter lock once finalization has begun would end the calling thread inside the
// engine, so such threads pass a process-wide gate first: the gate admits them until the
// interpreter's exit functions run, and the exit hook waits for the threads already inside before
// finalization goes on. The same gate guards the log bridge's forwarding.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvel::binding {

// Admission to the gate; false once the exit functions have run or the interpreter is finalizing.
// Every true answer must be paired with one leave_python_gate.
bool enter_python_gate();
void leave_python_gate();

// Registers (once per process) the exit hook that closes the gate. Needs the interpreter lock.
bool register_exit_hookOrRaise();

// Registers `def` (a function of no arguments) with the interpreter's exit functions, which run
// latest-registered first, before finalization. Needs the interpreter lock.
bool at_exitOrRaise(PyMethodDef* def);

// Passes the gate and takes the interpreter lock for its lifetime, from any thread (PyGILState). A
// refused admission leaves `entered()` false and takes nothing: the caller must not touch Python.
// A thread the interpreter does not know gets a thread state at its first section and keeps it
// until it ends, so a thread that enters Python once per job does not create and free one (and
// its frame stack) every time; its thread-local Python data lives as long as the thread.
// The gate is left as soon as the lock is held: the exit functions need that lock to run, so they
// cannot begin until this thread gives it back. A task inside that gives the lock back and wants it
// again after finalization began is ended by the interpreter; the section then leaves without a
// Python call (see abandoned_by_interpreter in ref.h).
class [[nodiscard]] EngineGil {
 public:
  EngineGil();
  ~EngineGil();
  EngineGil(const EngineGil&) = delete;
  EngineGil& operator=(const EngineGil&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
  bool kept_ = false;  // the lock was taken with the thread's kept state (given back the same way)
  PyGILState_STATE state_{};
};

}  // namespace korvel::binding
