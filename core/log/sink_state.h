// Whether the engine's records reach a sink now (core/log/log.h), for the rare caller whose own
// bookkeeping depends on a record being seen.
#pragma once

#include "core/log/log.h"

namespace korvel::log {

// Whether a record of `level` would reach a sink now: the level is enabled and a sink is installed.
bool reaches_sink(Level level);

}  // namespace korvel::log
