/*
 * Renders job events as CloudEvents JSON by appending text straight to a string, with no document
 * tree in between. Nothing sorts the members, so their order in the output is the order of the
 * calls in append_cloudevent. The other public forms wrap that function, and the NATS form repeats
 * the event id in a header.
 */
#include "core/events/envelope.h"

#include <fmt/format.h>

#include "core/json/base64.h"
#include "core/json/write.h"

namespace korvel::events {
namespace {

constexpr std::string_view kTypePrefix = "org.quillmar.korvel.";
constexpr int64_t kMaxYear = 262143;

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01, so counting years begin in March and a leap day comes last in
  // its year.
  z += 719468;
  // The offset turns truncating division into floor division for days before that origin.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counting year that began the March before. Day 0 gives yoe
  // 369, doy 306 and mp 10, so 1 January of 1969 + 1.
  if (m <= 2) ++y;
}

void key(std::string& out, std::string_view name) {
  // Reads the last character, so `out` must not be empty. After a nested object it is '}', which
  // gets a comma.
  if (out.back() != '{') out += ',';
  json::write_string(out, name);
  out += ':';
}

void text_member(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  json::write_string(out, value);
}

void int_member(std::string& out, std::string_view name, int64_t value) {
  key(out, name);
  json::write_int(out, value);
}

}  // namespace

std::string rfc3339_ms(int64_t time_ms) {
  int64_t secs = time_ms / 1000;
  int64_t ms = time_ms % 1000;
  // Division truncates toward zero, so negative times need a borrow here and again for the day: -1
  // ms becomes second -1 with 999 ms, then day -1 with second 86399.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  // Beyond about 96 million days the year leaves the range a calendar time can hold.
  if (days > 96000000 || days < -96000000) return "1970-01-01T00:00:00.000Z";
  civil_from_days(days, y, m, d);
  if (y > kMaxYear || y < -kMaxYear) return "1970-01-01T00:00:00.000Z";
  // Padding would count the sign in the width, so it is written apart: year -5 gives "-0005".
  const std::string year = y >= 0 ? fmt::format("{:04}", y) : fmt::format("-{:04}", -y);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, m, d, sod / 3600, sod / 60 % 60, sod % 60, ms);
}

void append_cloudevent(std::string& out, const JobEvent& e, std::string_view source, bool include_payload) {
  const std::string_view ns = e.ns ? std::string_view(*e.ns) : std::string_view("default");
  out += '{';
  key(out, "data");
  out += '{';
  if (e.attempt) int_member(out, "attempt", *e.attempt);
  if (e.error) text_member(out, "error", *e.error);
  text_member(out, "job_id", e.job_id);
  text_member(out, "namespace", ns);
  if (include_payload && e.payload) text_member(out, "payload_base64", json::base64_encode(*e.payload));
  text_member(out, "queue", e.queue);
  if (e.reason) text_member(out, "reason", *e.reason);
  text_member(out, "task", e.task);
  // Three states: an unset flag is left out, while a set one is written even when false.
  if (e.timed_out) {
    key(out, "timed_out");
    out += *e.timed_out ? "true" : "false";
  }
  if (e.wake_at_ms) int_member(out, "wake_at_ms", *e.wake_at_ms);
  if (e.wall_time_ns) int_member(out, "wall_time_ns", *e.wall_time_ns);
  out += '}';
  text_member(out, "datacontenttype", "application/json");
  text_member(out, "id", event_id(e));
  text_member(out, "korvelnamespace", ns);
  text_member(out, "korvelqueue", e.queue);
  text_member(out, "korveltask", e.task);
  text_member(out, "source", source);
  text_member(out, "specversion", "1.0");
  text_member(out, "subject", e.job_id);
  text_member(out, "time", rfc3339_ms(e.time_ms));
  text_member(out, "type", std::string(kTypePrefix) + std::string(kind_name(e.kind)));
  out += '}';
}

std::string to_cloudevent(const JobEvent& event, std::string_view source, bool include_payload) {
  std::string out;
  append_cloudevent(out, event, source, include_payload);
  return out;
}

NatsMessage nats_message(const JobEvent& event, std::string_view source, bool include_payload) {
  NatsMessage m;
  m.headers.emplace_back("content-type", "application/cloudevents+json");
  // Equals the "id" in the body. JetStream drops duplicates by this header.
  m.headers.emplace_back("Nats-Msg-Id", event_id(event));
  m.body = to_cloudevent(event, source, include_payload);
  return m;
}

}  // namespace korvel::events
