// The W3C trace context a workflow run and its jobs carry: the engine's one set of trace helpers,
// named in the workflow namespace for the store, submission and their callers.
#pragma once

#include "core/trace/trace_context.h"

namespace korvel::workflow {

using trace::is_valid_traceparent;
using trace::parse_trace_context;
using trace::TraceContext;

}  // namespace korvel::workflow
