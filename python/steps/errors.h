// How durable-step failures reach Python: as the step exceptions of `korvel.steps.errors`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/error/core_error.h"
#include "python/binding/errors.h"

namespace korvel::py_queue {

// Raises the class of `korvel.steps.errors` the error's class names (StepError,
// StepSupersededError, StepDivergedError, StepLimitExceededError or StepUnavailableError), called
// with the error's text and `should_retry` (true only for StepUnavailableError). When the import,
// the lookup or the call fails, that failure is raised instead.
binding::Raised step_error_to_python(const CoreError& error);

}  // namespace korvel::py_queue
