// Stop signals (SIGINT, SIGTERM) as they arrive. The interpreter acts on a signal on its main
// thread at its next check, up to one result wait after it arrived; a pool that went on handing
// out jobs meanwhile would start work the signal was meant to stop. `watch` puts a counter in front
// of the handler each of the two signals has, so the moment one arrives `pending` holds until the
// run says its handlers ran (`acted_on`).
//
// Thread-safety: `arrived`, `acted_on` and `pending` from any thread (the counter is a lock-free
// atomic, safe in a signal handler); `watch` from the thread that sets signal handlers (Python's
// main thread, holding the interpreter lock).
#pragma once

#include <cstdint>

namespace korvel::worker::stop_signals {

// Counts SIGINT and SIGTERM in front of their handlers, when a handler function is set (the
// interpreter's); a signal that is ignored or left to its default action is not watched. Again
// after a handler was replaced; once in front, it stays.
void watch();

// Stop signals counted so far.
uint64_t arrived();

// The handlers have run for the signals counted up to `upto` (an `arrived` read before they ran),
// and none of them asked the run to stop.
void acted_on(uint64_t upto);

// A stop signal arrived that the handlers have not run for yet.
bool pending();

}  // namespace korvel::worker::stop_signals
