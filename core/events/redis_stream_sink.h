// The Redis-stream event sink: one XADD per event, trimmed with MAXLEN ~, to a stream on a Redis
// server of its own (named by an environment variable; nothing is shared with the queue's storage).
// All commands of a batch travel in one pipeline; one connection per sink is kept between batches
// and replaced after any failure, or when the server closed it while it sat idle.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/events/config.h"
#include "core/events/hub.h"
#include "core/redis/command.h"

namespace korvel::events::redis_stream {

// The XADD of one event: stream, MAXLEN ~ max_len, "*", then the fields "id", "type", "source",
// "time", "namespace", "queue", "task" and "event" (the whole envelope).
redis::Command xadd(const JobEvent& event, std::string_view stream, uint64_t max_len, std::string_view source,
                    bool include_payload);

// Reads the URL from the environment and checks it; opens no connection.
std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const RedisSinkConfig& config,
                                                                 std::string_view source);

}  // namespace korvel::events::redis_stream
