// The NATS event sink: one message per event on a subject rendered from the sink's template, the
// envelope as body with the headers "content-type" and "Nats-Msg-Id" (the event id). "core" mode
// publishes and then flushes; "jetstream" mode waits for the stream's acknowledgement of every
// message. The connection is made on the first batch and kept; the client reconnects on its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/events/config.h"
#include "core/events/hub.h"

namespace korvel::events::nats {

// The server list of a `url_env` value: split at ',', each piece trimmed; empty on a piece the
// client could not use.
std::vector<std::string> parse_servers(std::string_view value);

std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const NatsSinkConfig& config,
                                                                 std::string_view source);

}  // namespace korvel::events::nats
