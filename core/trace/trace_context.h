// W3C trace context ("traceparent" and "tracestate") carried in job metadata.
//
// Invalid input is dropped quietly: a bad traceparent means no context at all, a bad tracestate a
// context with the traceparent only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::trace {

struct TraceContext {
  std::string traceparent;                // valid by `is_valid_traceparent`
  std::optional<std::string> tracestate;  // 1 to 512 bytes

  bool operator==(const TraceContext&) const = default;
};

// The text exactly as given (no trimming): version, trace-id, parent-id and flags in lower-case
// hex joined by '-'; version ff never; version 00 exactly 55 bytes; ids not all zero.
bool is_valid_traceparent(std::string_view text);

// Both texts trimmed of white space; none when the traceparent is absent or invalid.
std::optional<TraceContext> parse_trace_context(const std::optional<std::string>& traceparent,
                                                const std::optional<std::string>& tracestate);

// The metadata object with the context's members first. Absent or blank metadata gives an object of
// the members alone; metadata that is not a JSON object, or already holds either key, comes back
// unchanged. The caller's members keep their order and formatting.
std::string to_carrier(const std::optional<std::string>& metadata, const TraceContext& context);

}  // namespace korvel::trace
