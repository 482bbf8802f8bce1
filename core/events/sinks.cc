// The sink factory: one sink object per configuration entry, by kind.
#include <fmt/format.h>

#include "core/events/hub.h"
#include "core/events/http_sink.h"
#include "core/events/kafka_sink.h"
#include "core/events/nats_sink.h"
#include "core/events/redis_stream_sink.h"

namespace korvel::events {

// Tests the variant for one kind after another and passes the entry, with `source`, to that kind's
// own builder, whose sink or error text is returned as it is. A kind with no branch here ends in
// the error string, so a new alternative needs its own line.
std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const SinkConfig& config, std::string_view source) {
  if (const auto* http = std::get_if<HttpSinkConfig>(&config)) return http::build_sink(*http, source);
  if (const auto* redis = std::get_if<RedisSinkConfig>(&config)) return redis_stream::build_sink(*redis, source);
  if (const auto* kafka = std::get_if<KafkaSinkConfig>(&config)) return kafka::build_sink(*kafka, source);
  if (const auto* nats = std::get_if<NatsSinkConfig>(&config)) return nats::build_sink(*nats, source);
  return fmt::format("sink kind '{}' is not available in this build", sink_kind(config));
}

}  // namespace korvel::events
