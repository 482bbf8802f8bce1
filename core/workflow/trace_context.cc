/*
 * Checks incoming W3C trace headers and writes a trace context out as JSON members. Parsing trims
 * the traceparent and lets the validator decide on it; a tracestate is considered only once that
 * has passed. Without a valid traceparent there is no context at all.
 */
#include "core/workflow/trace_context.h"

#include <algorithm>

#include "core/json/write.h"
#include "core/text/unicode.h"

namespace korvel::workflow {
namespace {

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool all_zero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

}  // namespace

bool is_valid_traceparent(std::string_view tp) {
  if (!std::all_of(tp.begin(), tp.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
  // Guards the fixed indexes below: 2 + 32 + 16 + 2 hex digits and three dashes make 55
  // characters. A longer value needs a dash at index 55, and version 00 may not be longer at all.
  if (tp.size() < 55 || (tp.size() > 55 && tp[55] != '-')) return false;
  if (tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return false;
  const std::string_view version = tp.substr(0, 2);
  if (!lower_hex(version) || version == "ff" || (version == "00" && tp.size() != 55)) return false;
  const std::string_view trace_id = tp.substr(3, 32);
  const std::string_view parent_id = tp.substr(36, 16);
  if (!lower_hex(trace_id) || !lower_hex(parent_id) || !lower_hex(tp.substr(53, 2))) return false;
  return !all_zero(trace_id) && !all_zero(parent_id);
}

std::optional<TraceContext> parse_trace_context(const std::optional<std::string>& traceparent,
                                                const std::optional<std::string>& tracestate) {
  if (!traceparent) return std::nullopt;
  const std::string_view tp = text::trim_unicode_space(*traceparent);
  if (!is_valid_traceparent(tp)) return std::nullopt;
  TraceContext out{std::string(tp), std::nullopt};
  if (tracestate) {
    const std::string_view ts = text::trim_unicode_space(*tracestate);
    // An empty or oversized tracestate is dropped without failing the parse: at 513 bytes the
    // traceparent is still returned alone.
    if (!ts.empty() && ts.size() <= 512) out.tracestate = std::string(ts);
  }
  return out;
}

// Returns bare members without braces or a trailing comma, so the caller supplies the enclosing
// object.
std::string trace_members(const TraceContext& trace) {
  std::string out = "\"traceparent\":";
  json::write_string(out, trace.traceparent);
  if (trace.tracestate) {
    out += ",\"tracestate\":";
    json::write_string(out, *trace.tracestate);
  }
  return out;
}

}  // namespace korvel::workflow
