// The CloudEvents 1.0 envelope every sink sends for a job event: one compact JSON object whose
// members (and those of its "data" object) stand in ascending byte order of their names. A batch is
// a compact JSON array of envelopes in event order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events/job_event.h"

namespace korvel::events {

// Appends the envelope of `event` to `out`. "payload_base64" is written only when
// `include_payload` is true and the event carries a payload. Cannot fail.
void append_cloudevent(std::string& out, const JobEvent& event, std::string_view source, bool include_payload);
std::string to_cloudevent(const JobEvent& event, std::string_view source, bool include_payload);

// `time_ms` as RFC 3339 UTC with three fraction digits and "Z"; a time beyond the calendar range
// (years past about +-262,000) renders as the epoch.
std::string rfc3339_ms(int64_t time_ms);

// The headers and body of the NATS message that carries one event.
struct NatsMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // "content-type", "Nats-Msg-Id"
  std::string body;
};
NatsMessage nats_message(const JobEvent& event, std::string_view source, bool include_payload);

}  // namespace korvel::events
