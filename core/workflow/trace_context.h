// The W3C trace context a workflow run and its jobs carry: validation and the job metadata members.
//
// Only what submission needs; the events layer's general carrier (which splices the members into
// any metadata object) is meant to replace the writer below once both exist in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::workflow {

struct TraceContext {
  std::string traceparent;                // valid by is_valid_traceparent
  std::optional<std::string> tracestate;  // 1 to 512 bytes

  bool operator==(const TraceContext&) const = default;
};

// The W3C traceparent rules on the text as given: ASCII, at least 55 bytes ('-' at byte 55 when
// longer), '-' at bytes 2, 35 and 52, lower-case hex version (not "ff"; "00" only at exactly 55
// bytes), trace-id, parent-id and flags, trace-id and parent-id not all zero.
bool is_valid_traceparent(std::string_view traceparent);

// Both texts trimmed of Unicode white space; none without a valid traceparent; the tracestate
// kept only when it is 1 to 512 bytes long. Never fails.
std::optional<TraceContext> parse_trace_context(const std::optional<std::string>& traceparent,
                                                const std::optional<std::string>& tracestate);

// The members "traceparent" and, with one, "tracestate" as compact JSON, without braces.
std::string trace_members(const TraceContext& trace);

}  // namespace korvel::workflow
