/*
 * Turns the text of an events configuration into a checked EventsConfig or the first error found.
 * parse_events_config passes the text to the reader, then hands the result to validate_config,
 * which goes through the sinks in order and stops at the first broken rule. Rules shared by the
 * sinks are checked through the SinkCommon base; those of one kind live in a kind_rule overload
 * that std::visit selects, where an empty string means accepted.
 */
#include "core/events/config.h"

#include <fmt/format.h>

#include "core/events/job_event.h"
#include "core/events/subject.h"
#include "core/text/unicode.h"

namespace korvel::events {
namespace {

constexpr uint64_t kMaxBatch = 1000;

bool blank(std::string_view s) { return text::trim_unicode_space(s).empty(); }

// The ranges are spelled out, so the result does not depend on the locale and bytes above 0x7F
// fail. A name of 249 characters passes, one of 250 does not.
bool valid_topic(std::string_view t) {
  if (t.empty() || t.size() > 249 || t == "." || t == "..") return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The reason a sink's own settings are refused, or empty.
std::string kind_rule(const HttpSinkConfig& c) {
  if (c.allow.empty()) return "allow must name at least one host or network";
  if (c.timeout_ms < 1 || c.connect_timeout_ms < 1) return "timeouts must be at least 1 ms";
  return {};
}

std::string kind_rule(const RedisSinkConfig& c) {
  if (blank(c.url_env)) return "url_env must not be empty";
  if (blank(c.stream)) return "stream must not be empty";
  if (c.max_len < 1) return "max_len must be at least 1";
  return {};
}

std::string kind_rule(const KafkaSinkConfig& c) {
  // An empty list starts as false and the loop cannot turn it back to true, so one test covers
  // both a missing and a blank broker.
  bool brokers_ok = !c.brokers.empty();
  for (const auto& b : c.brokers) brokers_ok = brokers_ok && !blank(b);
  if (!brokers_ok) return "brokers must name at least one host:port, none empty";
  if (!valid_topic(c.topic)) return "topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'";
  if (c.timeout_ms < 1) return "timeout_ms must be at least 1";
  if (c.ca_file && !c.tls) return "ca_file needs tls";
  if (c.sasl) {
    if (blank(c.sasl->username_env) || blank(c.sasl->password_env)) {
      return "sasl username_env and password_env must not be empty";
    }
    // The SCRAM mechanisms pass without tls; only Plain is tied to it.
    if (c.sasl->mechanism == KafkaSaslMechanism::Plain && !c.tls) {
      return "sasl mechanism 'plain' sends the password in clear, so it needs tls";
    }
  }
  return {};
}

std::string kind_rule(const NatsSinkConfig& c) {
  if (blank(c.url_env)) return "url_env must not be empty";
  if (c.credentials_env && blank(*c.credentials_env)) return "credentials_env must not be empty";
  if (c.timeout_ms < 1) return "timeout_ms must be at least 1";
  auto compiled = subject::compile(c.subject);
  if (auto* error = std::get_if<std::string>(&compiled)) return *error;
  return {};
}

}  // namespace

std::string_view default_source() { return "/korvel"; }

std::string_view sink_kind(const SinkConfig& sink) {
  // Indexed by the variant's position, so the order must follow the alternatives of SinkConfig.
  static constexpr std::string_view kNames[] = {"http", "redis_streams", "kafka", "nats"};
  return kNames[sink.index()];
}

const SinkCommon& sink_common(const SinkConfig& sink) {
  // The stated return type gives the four alternatives one common type, which std::visit requires,
  // and makes the result a reference into `sink`, valid only while that sink keeps its value.
  return std::visit([](const auto& s) -> const SinkCommon& { return s; }, sink);
}

std::string ConfigError::to_string() const {
  switch (kind) {
    case Kind::Parse:
      return fmt::format("events config is not valid: {}", message);
    case Kind::EmptySource:
      return "events config source must not be empty";
    case Kind::NoSinks:
      return "events config names no sinks";
    case Kind::SinkName:
      return fmt::format("events sink name '{}' is empty or not unique", sink);
    case Kind::UnknownEventType:
      return fmt::format("events sink '{}': unknown event type '{}'", sink, message);
    case Kind::InvalidSink:
    case Kind::SinkBuild:
      return fmt::format("events sink '{}': {}", sink, message);
  }
  return {};
}

std::optional<size_t> parse_filter_type(std::string_view name) {
  // The index is the numeric value of the matching EventKind, so a kind numbered 8 or higher would
  // not be found without raising this bound.
  for (size_t i = 0; i < 8; ++i) {
    if (kind_name(static_cast<EventKind>(i)) == name) return i;
  }
  return std::nullopt;
}

std::optional<ConfigError> validate_config(const EventsConfig& config) {
  if (blank(config.source)) return ConfigError{ConfigError::Kind::EmptySource, {}, {}};
  if (config.sinks.empty()) return ConfigError{ConfigError::Kind::NoSinks, {}, {}};
  for (size_t i = 0; i < config.sinks.size(); ++i) {
    const SinkCommon& c = sink_common(config.sinks[i]);
    bool repeated = false;
    // Compares with earlier sinks only: of sinks named a, b, a the third is the one reported.
    for (size_t j = 0; j < i; ++j) repeated = repeated || sink_common(config.sinks[j]).name == c.name;
    if (blank(c.name) || repeated) return ConfigError{ConfigError::Kind::SinkName, c.name, {}};
    for (const auto& type : c.filter.types) {
      if (!parse_filter_type(type)) return ConfigError{ConfigError::Kind::UnknownEventType, c.name, type};
    }
    if (c.delivery.buffer < 1) return ConfigError::invalid_sink(c.name, "delivery.buffer must be at least 1");
    if (c.delivery.max_attempts < 1) {
      return ConfigError::invalid_sink(c.name, "delivery.max_attempts must be at least 1");
    }
    if (c.delivery.max_batch < 1 || c.delivery.max_batch > kMaxBatch) {
      return ConfigError::invalid_sink(c.name,
                                       fmt::format("delivery.max_batch must be between 1 and {}", kMaxBatch));
    }
    // Comes after the shared checks, so a sink with a bad buffer and a bad topic reports the
    // buffer.
    std::string reason = std::visit([](const auto& s) { return kind_rule(s); }, config.sinks[i]);
    if (!reason.empty()) return ConfigError::invalid_sink(c.name, std::move(reason));
  }
  return std::nullopt;
}

std::variant<EventsConfig, ConfigError> parse_events_config(std::string_view text) {
  auto read = read_events_config(text);
  if (auto* message = std::get_if<std::string>(&read)) {
    return ConfigError{ConfigError::Kind::Parse, {}, std::move(*message)};
  }
  auto& config = std::get<EventsConfig>(read);
  if (auto error = validate_config(config)) return *std::move(error);
  // `config` is a reference into `read`, so without the move the whole configuration would be
  // copied.
  return std::move(config);
}

}  // namespace korvel::events
