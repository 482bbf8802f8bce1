// The Kafka event sink: one record per event to one topic, keyed by the job id, the envelope as the
// value with the header "content-type: application/cloudevents+json", the partition chosen by
// murmur2 of the key as Kafka's default partitioner does, acknowledged by all in-sync replicas and
// never compressed. A client is kept between good batches and made anew after any failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/events/config.h"
#include "core/events/hub.h"

namespace korvel::events::kafka {

// Kafka's murmur2 (seed 0x9747b28c) of the key bytes.
uint32_t murmur2(std::string_view key);
// The partition of a keyed record among n: murmur2 & 0x7fffffff, modulo n.
int32_t partition_for(std::string_view key, int32_t n);

// The name of a Kafka protocol error code in upper camel case ("MessageTooLarge"), or
// "Unknown(<code>)"; and whether the code is one a retry may cure.
std::string error_code_name(int code);
bool retriable_code(int code);

// Builds the sink: TLS settings and SASL credentials from the environment. Contacts no broker.
std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const KafkaSinkConfig& config,
                                                                 std::string_view source);

}  // namespace korvel::events::kafka
