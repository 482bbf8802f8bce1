/*
 * Checks a traceparent by fixed byte positions, pairs it with an optional tracestate, and splices
 * both into a job's JSON metadata. Parsing trims before it validates, because the validator
 * accepts no surrounding space. The splice edits the text instead of re-serialising the parsed
 * document, which is used only to decide whether and how to insert.
 */
#include "core/trace/trace_context.h"

#include <rapidjson/document.h>

#include "core/json/write.h"
#include "core/text/unicode.h"

namespace korvel::trace {
namespace {

constexpr size_t kTraceparentLength = 55;
constexpr size_t kMaxTracestate = 512;

bool lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool all_zero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool is_valid_traceparent(std::string_view t) {
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  // Must come before the fixed-offset reads below, which need all 55 bytes.
  if (t.size() < kTraceparentLength) return false;
  if (t.size() > kTraceparentLength && t[kTraceparentLength] != '-') return false;
  // The dashes follow 2, 32 and 16 hex digits: offsets 2, 2+1+32 = 35 and 35+1+16 = 52. The two
  // flag digits then end at byte 55.
  if (t[2] != '-' || t[35] != '-' || t[52] != '-') return false;
  const std::string_view version = t.substr(0, 2);
  if (!lower_hex(version) || version == "ff") return false;
  if (version == "00" && t.size() != kTraceparentLength) return false;
  const std::string_view trace_id = t.substr(3, 32);
  const std::string_view parent_id = t.substr(36, 16);
  if (!lower_hex(trace_id) || !lower_hex(parent_id) || !lower_hex(t.substr(53, 2))) return false;
  return !all_zero(trace_id) && !all_zero(parent_id);
}

std::optional<TraceContext> parse_trace_context(const std::optional<std::string>& traceparent,
                                                const std::optional<std::string>& tracestate) {
  if (!traceparent) return std::nullopt;
  const std::string_view parent = text::trim_unicode_space(*traceparent);
  if (!is_valid_traceparent(parent)) return std::nullopt;
  TraceContext context{std::string(parent), std::nullopt};
  if (tracestate) {
    const std::string_view state = text::trim_unicode_space(*tracestate);
    // The limit counts bytes after trimming, so 512 bytes plus a trailing space still pass.
    if (!state.empty() && state.size() <= kMaxTracestate) context.tracestate = std::string(state);
  }
  return context;
}

std::string to_carrier(const std::optional<std::string>& metadata, const TraceContext& context) {
  std::string members = "\"traceparent\":";
  json::write_string(members, context.traceparent);
  if (context.tracestate) {
    members += ",\"tracestate\":";
    json::write_string(members, *context.tracestate);
  }
  if (!metadata || text::trim_unicode_space(*metadata).empty()) return "{" + members + "}";

  rapidjson::Document doc;
  doc.Parse(metadata->data(), metadata->size());
  if (doc.HasParseError() || !doc.IsObject() || doc.HasMember("traceparent") || doc.HasMember("tracestate")) {
    return *metadata;
  }
  size_t brace = 0;
  while (brace < metadata->size() && json_blank((*metadata)[brace])) ++brace;
  // For ` {"a":1}` brace is 1: ` {` is copied, then the members, a comma and `"a":1}`.
  std::string out = metadata->substr(0, brace + 1);
  out += members;
  // An empty object gets no comma, since `{"traceparent":"...",}` would not be valid JSON.
  if (doc.MemberCount() > 0) out += ',';
  out += metadata->substr(brace + 1);
  return out;
}

}  // namespace korvel::trace
