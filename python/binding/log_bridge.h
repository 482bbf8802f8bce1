// The bridge from the engine's log records (core/log) to Python's `logging`.
//
// Once installed, a record of level debug or more severe goes to the Python logger named after its
// target with "::" replaced by "." (target "korvel_core::scheduler::poller" -> logger
// "korvel_core.scheduler.poller") at the Python level number (error 40, warn 30, info 20, debug
// 10); trace records never reach Python. The first record of a target fixes, for the life of the
// process, the most detailed level that target forwards: the most detailed level its logger had
// enabled then. Records beyond it are dropped without taking the interpreter lock; the others ask
// the logger's `isEnabledFor` and hand it a record built by `makeRecord` (message as is, no args,
// no exception info, the source file and line when known). A Python error while forwarding drops
// that record only; an exception already pending on the thread stays pending.
//
// Which thread calls into Python: a record written by a thread that holds the interpreter lock is
// forwarded at once, in its place among that thread's own records. A record written inside a
// member's lock-released section (binding::GilRelease) is kept by its thread and forwarded when the
// section ends, once the lock is held again, so the caller sees it before the member returns (up to
// 1024 records a section; the rest go to the forwarder). A record written by any other thread (an
// engine thread) is queued for one forwarder thread, which takes the lock per batch. No writer
// waits for the lock. The forwarder's queue holds 4096 records; beyond that records are dropped,
// and the next delivered batch adds a warning on "korvel_core.log" with the number lost.
//
// When the interpreter shuts down (its exit functions run) the bridge delivers what is queued,
// ends the forwarder thread and stops calling into Python: later records are dropped, and shutdown
// waits for records already being forwarded.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvel::binding {

// Installs the bridge as the process's log sink unless a sink is already installed (then this does
// nothing and succeeds). Needs the interpreter lock. Fails with the module's internal-failure
// exception "Failed to initialize python logging: ..." when `logging` cannot be imported.
bool install_log_bridgeOrRaise(PyObject* module);

// The calling thread enters a lock-released section (before the lock is given back) and leaves it
// (after the lock is taken back: delivers the records the section kept).
void begin_released_section();
void end_released_section();

// Waits until the records queued for the forwarder before the call have reached Python (or were
// dropped); returns at once when no bridge is installed or its forwarder has ended. Must be called
// without the interpreter lock.
void wait_for_forwarded_logs();

}  // namespace korvel::binding
