// The events configuration: which outbound sinks receive job events, how each is reached, and how
// events are filtered and delivered. An application gives it to the queue as one JSON text; the
// queue keeps the text and reads it again (`parse_events_config`) whenever a worker builds its hub.
//
// The document holds no secret and no server address, only names of environment variables that
// the sinks read when they are built. Reading and checking never touch the environment, a file or
// the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace korvel::events {

using TextSet = std::unordered_set<std::string>;

// Which events a sink receives: each non-empty set admits only events whose value it holds.
struct Filter {
  TextSet namespaces;  // an event without a namespace counts as "default"
  TextSet queues;
  TextSet tasks;
  TextSet types;  // event type names ("job.completed", ...)
};

struct Delivery {
  uint64_t buffer = 10000;     // capacity of the sink's queue, in events
  uint32_t max_attempts = 5;   // delivery attempts per batch
  uint64_t max_batch = 1;      // events handed to the sink at once
};

// What every sink record has besides its own settings.
struct SinkCommon {
  std::string name;
  Filter filter;
  bool include_payload = false;
  Delivery delivery;
};

struct HttpSinkConfig : SinkCommon {
  std::string url;
  std::vector<std::string> allow;  // outbound allowlist entries, as written
  bool allow_loopback = false;
  std::optional<std::string> bearer_token_env;
  std::optional<std::string> hmac_secret_env;
  uint64_t timeout_ms = 10000;
  uint64_t connect_timeout_ms = 5000;
};

struct RedisSinkConfig : SinkCommon {
  std::string url_env;
  std::string stream;
  uint64_t max_len = 100000;
};

enum class KafkaSaslMechanism : uint8_t { Plain = 0, ScramSha256 = 1, ScramSha512 = 2 };

struct KafkaSasl {
  KafkaSaslMechanism mechanism = KafkaSaslMechanism::Plain;
  std::string username_env;
  std::string password_env;
};

struct KafkaSinkConfig : SinkCommon {
  std::vector<std::string> brokers;
  std::string topic;
  bool tls = false;
  std::optional<std::string> ca_file;
  std::optional<KafkaSasl> sasl;
  uint64_t timeout_ms = 10000;
};

enum class NatsMode : uint8_t { JetStream = 0, Core = 1 };

struct NatsSinkConfig : SinkCommon {
  std::string url_env;
  std::optional<std::string> credentials_env;
  std::optional<std::string> ca_file;
  std::string subject;
  NatsMode mode = NatsMode::JetStream;
  uint64_t timeout_ms = 10000;
};

// Chosen by the key "kind": "http", "redis_streams", "kafka", "nats" (the variant index).
using SinkConfig = std::variant<HttpSinkConfig, RedisSinkConfig, KafkaSinkConfig, NatsSinkConfig>;

// "http", "redis_streams", "kafka" or "nats".
std::string_view sink_kind(const SinkConfig& sink);
const SinkCommon& sink_common(const SinkConfig& sink);

std::string_view default_source();  // "/korvel"

struct EventsConfig {
  std::string source{default_source()};
  std::vector<SinkConfig> sinks;  // configuration order, kept by the hub and its statistics
};

// Why a configuration was refused, or why a sink could not be built from it. `to_string` is the
// text the application sees (as ValueError).
struct ConfigError {
  enum class Kind : uint8_t { Parse, EmptySource, NoSinks, SinkName, UnknownEventType, InvalidSink, SinkBuild };
  Kind kind = Kind::Parse;
  std::string sink;     // SinkName, UnknownEventType, InvalidSink, SinkBuild
  std::string message;  // Parse: the reader's text with its position; UnknownEventType: the type;
                        // InvalidSink, SinkBuild: the reason

  static ConfigError invalid_sink(std::string sink, std::string reason) {
    return {Kind::InvalidSink, std::move(sink), std::move(reason)};
  }
  static ConfigError sink_build(std::string sink, std::string reason) {
    return {Kind::SinkBuild, std::move(sink), std::move(reason)};
  }
  std::string to_string() const;
};

// Reads the document: strict JSON (one value, at most 127 nested levels), every record as an
// object (keys exact, each at most once, undeclared keys refused) or as an array of its values in
// field order. Fails with the reader's message and position ("... at line L column C").
std::variant<EventsConfig, std::string> read_events_config(std::string_view text);

// The index of an event type name among the eight kinds, exact and case-sensitive.
std::optional<size_t> parse_filter_type(std::string_view name);

// The document's rules, in a fixed order; the first that fails is returned.
std::optional<ConfigError> validate_config(const EventsConfig& config);

// Reads and checks in one step.
std::variant<EventsConfig, ConfigError> parse_events_config(std::string_view text);

}  // namespace korvel::events
