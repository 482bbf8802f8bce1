/*
 * Appends job events to a Redis stream. deliver turns the batch into commands, takes the kept
 * connection or opens a new one, and exchanges all commands at once. Failures are sorted in two
 * places: failed looks at the system error number of a broken exchange, transient_kind at the
 * first word of a server error reply. build_sink returns an error text in place of a sink when the
 * URL variable is blank or does not parse.
 */
#include "core/events/redis_stream_sink.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/events/envelope.h"
#include "core/redis/connection.h"
#include "core/redis/url.h"
#include "core/text/unicode.h"

namespace korvel::events::redis_stream {
namespace {

constexpr redis::Timeouts kSinkTimeouts{std::chrono::seconds(5), std::chrono::seconds(5)};

// Server error replies that may pass when tried again, with their kind texts.
std::optional<std::string_view> transient_kind(std::string_view reply) {
  static constexpr std::pair<std::string_view, std::string_view> kTransient[] = {
      {"LOADING", "busy loading"},  {"MOVED", "key moved"},       {"ASK", "key moved (ask)"},
      {"TRYAGAIN", "try again"},    {"CLUSTERDOWN", "cluster down"}, {"MASTERDOWN", "master down"},
      {"READONLY", "read-only"},
  };
  // Redis puts the error code first: "MOVED 3999 host:6381" gives "MOVED". A reply without a space
  // is compared whole, and since whole words are compared, "ASKING" would not match "ASK".
  const std::string_view code = reply.substr(0, reply.find(' '));
  for (const auto& [prefix, kind] : kTransient) {
    if (code == prefix) return kind;
  }
  return std::nullopt;
}

// A connection or exchange that failed: Reject when the system refused the I/O itself (permission
// denied, an operation or address family it does not support), which no retry changes; otherwise
// Retry.
DeliveryOutcome failed(const CoreError& error) {
  const RedisError* e = error.redis_error();
  // An error with no Redis details counts as 0 and so falls to the default, a retry.
  switch (e ? e->os_error : 0) {
    case EACCES:
    case EPERM:
    case ENOSYS:
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return DeliveryOutcome::reject("redis refused the batch: " + error.to_string());
    default:
      return DeliveryOutcome::retry("redis unavailable: " + error.to_string());
  }
}

class RedisStreamSink final : public EventSink {
 public:
  RedisStreamSink(redis::ConnectSettings settings, const RedisSinkConfig& c, std::string source)
      : settings_(std::move(settings)),
        stream_(c.stream),
        source_(std::move(source)),
        max_len_(c.max_len),
        include_payload_(c.include_payload) {}

  // The first error reply decides the outcome for the whole batch. The pipeline is not a
  // transaction, so other commands in it may have taken effect; sending the batch again would
  // append those events a second time under new entry ids.
  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override {
    std::vector<redis::Command> commands;
    commands.reserve(batch.size());
    for (const SharedEvent& e : batch) commands.push_back(xadd(*e, stream_, max_len_, source_, include_payload_));

    std::optional<redis::Connection> conn = std::move(connection_);
    // A moved-from optional still holds a value, so it has to be reset. From here each early
    // return leaves the sink without a connection, and the next batch opens a fresh one.
    connection_.reset();
    if (conn && !conn->check_idle()) conn.reset();  // the server closed it since the last batch
    if (!conn) {
      auto opened = redis::Connection::open(settings_, kSinkTimeouts);
      if (!opened.ok()) return failed(opened.error());
      conn.emplace(std::move(opened).value());
    }
    auto replies = conn->exchange(commands);
    if (!replies.ok()) return failed(replies.error());
    for (const redis::Reply& r : *replies) {
      const redis::ReplyView v = r.view();
      // Replies are checked in command order: with a LOADING reply before a WRONGTYPE reply the
      // batch is retried, in the reverse order it is rejected.
      if (!v.is_error()) continue;
      const std::string_view text = v.raw_text();
      if (auto kind = transient_kind(text)) return DeliveryOutcome::retry(fmt::format("redis unavailable: {}: {}", *kind, text));
      return DeliveryOutcome::reject(fmt::format("redis refused the batch: response error: {}", text));
    }
    // Reached only when no reply was an error, so the connection has no failed exchange behind it
    // when it is reused.
    connection_ = std::move(conn);
    return DeliveryOutcome::delivered();
  }

 private:
  redis::ConnectSettings settings_;
  std::string stream_;
  std::string source_;
  uint64_t max_len_;
  bool include_payload_;
  std::optional<redis::Connection> connection_;  // kept after a good batch, dropped after a failure
};

}  // namespace

redis::Command xadd(const JobEvent& e, std::string_view stream, uint64_t max_len, std::string_view source,
                    bool include_payload) {
  redis::Command c("XADD");
  // "~" lets Redis trim only when it can drop whole internal nodes, so the stream may hold
  // somewhat more than max_len entries; "*" has the server assign the entry id.
  c.arg(stream).arg("MAXLEN").arg("~").arg(max_len).arg("*");
  c.arg("id").arg(event_id(e));
  c.arg("type").arg("org.quillmar.korvel." + std::string(kind_name(e.kind)));
  c.arg("source").arg(source);
  c.arg("time").arg(rfc3339_ms(e.time_ms));
  // An event without a namespace is written as "default", so consumers find the field in every
  // entry.
  c.arg("namespace").arg(e.ns ? std::string_view(*e.ns) : std::string_view("default"));
  c.arg("queue").arg(e.queue);
  c.arg("task").arg(e.task);
  c.arg("event").arg(to_cloudevent(e, source, include_payload));
  return c;
}

std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const RedisSinkConfig& c, std::string_view source) {
  // getenv would cut a name at an embedded NUL and read a different variable, so such a name is
  // treated as unset.
  const char* value = c.url_env.find('\0') == std::string::npos ? std::getenv(c.url_env.c_str()) : nullptr;
  if (value == nullptr || text::trim_unicode_space(value).empty()) {
    return fmt::format("url_env names '{}', which is unset or empty", c.url_env);
  }
  auto settings = redis::parse_url(value);
  if (!settings.ok()) return fmt::format("url is not a usable redis:// URL ({})", settings.error().to_string());
  return std::unique_ptr<EventSink>(
      std::make_unique<RedisStreamSink>(std::move(settings).value(), c, std::string(source)));
}

}  // namespace korvel::events::redis_stream
