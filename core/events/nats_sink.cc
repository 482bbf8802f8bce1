/*
 * Publishes batches of job events to NATS, as plain messages confirmed by one flush or through
 * JetStream. build_sink resolves the environment variables, credentials, subject template and CA
 * certificates first, and returns an error text in place of a sink when one of them is unusable.
 * The first deliver call then connects with those stored settings, and later calls reuse the
 * connection. Library statuses are sorted into retry, for conditions that may pass, and reject,
 * for those blamed on the message or the settings.
 */
#include "core/events/nats_sink.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/events/envelope.h"
#include "core/events/sink_tls.h"
#include "core/events/subject.h"
#include "core/text/unicode.h"

namespace korvel::events::nats {
namespace {

struct OptionsFree {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct ConnectionFree {
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct MsgFree {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
struct JsFree {
  void operator()(jsCtx* j) const { jsCtx_Destroy(j); }
};
struct AckFree {
  void operator()(jsPubAck* a) const { jsPubAck_Destroy(a); }
};

// The user JWT and NKey seed of a credentials file's text.
struct Credentials {
  std::string jwt;
  std::string seed;
};

// The first non-blank line after the line that holds `marker`.
std::optional<std::string> block_after(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // The search starts at the newline that ends the marker's own line, so the dashes after the
  // marker are not taken for content. A marker on an unterminated last line gives nullopt.
  size_t line = text.find('\n', at);
  while (line != std::string_view::npos) {
    const size_t next = text.find('\n', line + 1);
    const std::string_view body =
        text::trim_unicode_space(text.substr(line + 1, next == std::string_view::npos ? std::string_view::npos : next - line - 1));
    if (!body.empty()) {
      // Dashes before any content mean the block is empty: a BEGIN line followed directly by its
      // END line gives nullopt instead of the END line as the token.
      if (body.find("-----") != std::string_view::npos) return std::nullopt;
      return std::string(body);
    }
    line = next;
  }
  return std::nullopt;
}

// Both blocks are required, in either order. User seeds in NKey encoding start with "SU", so an
// account seed ("SA...") is refused here and not at the first connect.
std::optional<Credentials> parse_credentials(std::string_view text) {
  auto jwt = block_after(text, "BEGIN NATS USER JWT");
  auto seed = block_after(text, "BEGIN USER NKEY SEED");
  if (!jwt || !seed || seed->rfind("SU", 0) != 0) return std::nullopt;
  return Credentials{*jwt, *seed};
}

// The client library takes ownership of the string and frees it, hence a malloc'd copy and not a
// pointer into the credentials.
natsStatus jwt_handler(char** user_jwt, char**, void* closure) {
  *user_jwt = strdup(static_cast<const Credentials*>(closure)->jwt.c_str());
  return *user_jwt != nullptr ? NATS_OK : NATS_NO_MEMORY;
}

// Answers the server's challenge: nats_Sign signs the nonce with the seed and allocates the
// signature buffer, which the library releases.
natsStatus signature_handler(char**, unsigned char** signature, int* length, const char* nonce, void* closure) {
  return nats_Sign(static_cast<const Credentials*>(closure)->seed.c_str(), nonce, signature, length);
}

// Prefers the library's detailed error text for this thread and falls back to the generic name of
// the status. Call it right after the failing call, before another library call can replace that
// text.
std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
}

// The listed statuses come from the address, credentials, permissions or TLS setup, which a retry
// would not change. Everything else, such as NATS_NO_SERVER or NATS_TIMEOUT, is retried.
DeliveryOutcome connect_outcome(natsStatus s) {
  switch (s) {
    case NATS_ADDRESS_MISSING:
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
    case NATS_SSL_ERROR:
    case NATS_INVALID_ARG:
      return DeliveryOutcome::reject("nats refused to connect: " + status_text(s));
    default:
      return DeliveryOutcome::retry("nats unreachable: " + status_text(s));
  }
}

class NatsSink final : public EventSink {
 public:
  // The timeout is capped before the cast because the library takes a signed value: 2^64-1 becomes
  // 2^63-1, where a bare cast would give -1.
  NatsSink(const NatsSinkConfig& c, std::string source, std::vector<std::string> servers, subject::Template subject,
           tls::SinkTlsConfig tls, std::optional<Credentials> credentials)
      : servers_(std::move(servers)),
        subject_(std::move(subject)),
        source_(std::move(source)),
        tls_(std::move(tls)),
        credentials_(std::move(credentials)),
        timeout_ms_(static_cast<int64_t>(std::min<uint64_t>(c.timeout_ms, INT64_MAX))),
        jetstream_(c.mode == NatsMode::JetStream),
        include_payload_(c.include_payload) {}

  // One outcome covers the whole batch, and the first failure ends the loop. Events before it may
  // already be published, so sending the batch again repeats them; JetStream can drop such repeats
  // by their Nats-Msg-Id within its duplicate window.
  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override {
    if (!connection_) {
      if (auto failed = connect()) return *failed;
    }
    std::unique_ptr<jsCtx, JsFree> js;
    if (jetstream_) {
      jsOptions o;
      jsOptions_Init(&o);
      // Limits the wait for each acknowledgement, since the publish below passes no options of its
      // own. A batch can therefore take up to this long per event.
      o.Wait = timeout_ms_;
      jsCtx* raw = nullptr;
      if (natsStatus s = natsConnection_JetStream(&raw, connection_.get(), &o); s != NATS_OK) {
        return DeliveryOutcome::retry("jetstream publish failed: " + status_text(s));
      }
      js.reset(raw);
    }
    for (const SharedEvent& e : batch) {
      const NatsMessage m = nats_message(*e, source_, include_payload_);
      const std::string subj = subject::render(subject_, *e);
      natsMsg* raw = nullptr;
      natsStatus s = natsMsg_Create(&raw, subj.c_str(), nullptr, m.body.data(), static_cast<int>(m.body.size()));
      if (s != NATS_OK) return DeliveryOutcome::reject("nats refused the message: " + status_text(s));
      std::unique_ptr<natsMsg, MsgFree> msg(raw);
      for (const auto& [key, value] : m.headers) natsMsgHeader_Set(msg.get(), key.c_str(), value.c_str());
      if (js) {
        jsPubAck* ack = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        s = js_PublishMsg(&ack, js.get(), msg.get(), nullptr, &code);
        // Frees the acknowledgement on every path out of this iteration, the continue included; a
        // null one is left alone.
        std::unique_ptr<jsPubAck, AckFree> owned(ack);
        if (s == NATS_OK) continue;
        // The acknowledgement was lost or late, so the stream may or may not have stored the
        // message.
        if (s == NATS_TIMEOUT || s == NATS_CONNECTION_CLOSED || s == NATS_IO_ERROR || s == NATS_CONNECTION_DISCONNECTED) {
          return DeliveryOutcome::retry("jetstream publish failed: " + status_text(s));
        }
        if (s == NATS_NO_RESPONDERS) {
          return DeliveryOutcome::reject("jetstream refused the message: no stream found for given subject");
        }
        return DeliveryOutcome::reject("jetstream refused the message: " + status_text(s));
      }
      // NATS_OK here means only that the client accepted the message into its buffer; the flush
      // after the loop confirms that it reached the server.
      s = natsConnection_PublishMsg(connection_.get(), msg.get());
      if (s == NATS_INVALID_SUBJECT || s == NATS_MAX_PAYLOAD) {
        return DeliveryOutcome::reject("nats refused the message: " + status_text(s));
      }
      if (s != NATS_OK) return DeliveryOutcome::retry("nats publish failed: " + status_text(s));
    }
    // The flush sends a PING and waits for the PONG, which the server returns after handling what
    // came before it, so one round trip covers the batch. JetStream messages were each
    // acknowledged already.
    if (!js && natsConnection_FlushTimeout(connection_.get(), timeout_ms_) != NATS_OK) {
      return DeliveryOutcome::retry("nats flush failed");
    }
    return DeliveryOutcome::delivered();
  }

 private:
  // Returns nullopt once connected, otherwise the outcome to report. connection_ is set only on
  // success, so after a failure the next batch tries again.
  std::optional<DeliveryOutcome> connect() {
    natsOptions* raw = nullptr;
    if (natsOptions_Create(&raw) != NATS_OK) return DeliveryOutcome::retry("nats unreachable: out of memory");
    std::unique_ptr<natsOptions, OptionsFree> opts(raw);
    std::vector<const char*> urls;
    for (const auto& s : servers_) urls.push_back(s.c_str());
    natsStatus s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
    // Each setter runs only if the previous one succeeded, so s keeps the first failure, and the
    // single check below rejects on it.
    if (s == NATS_OK) s = natsOptions_SetName(opts.get(), "korvel-events");
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), timeout_ms_);
    // The PEM text was gathered when the sink was built, so later changes to the CA file do not
    // affect this sink.
    if (s == NATS_OK) s = natsOptions_SetCATrustedCertificates(opts.get(), tls_.ca_pem.c_str());
    if (s == NATS_OK && credentials_) {
      s = natsOptions_SetUserCredentialsCallbacks(opts.get(), jwt_handler, &*credentials_, signature_handler,
                                                  &*credentials_);
    }
    if (s != NATS_OK) return DeliveryOutcome::reject("nats refused to connect: " + status_text(s));
    natsConnection* conn = nullptr;
    s = natsConnection_Connect(&conn, opts.get());
    if (s != NATS_OK) return connect_outcome(s);
    connection_.reset(conn);
    return std::nullopt;
  }

  std::vector<std::string> servers_;
  subject::Template subject_;
  std::string source_;
  tls::SinkTlsConfig tls_;
  std::optional<Credentials> credentials_;  // the signing callbacks point into it
  int64_t timeout_ms_;
  bool jetstream_;
  bool include_payload_;
  // Declared last so that it is destroyed first, while the credentials used by its callbacks still
  // exist.
  std::unique_ptr<natsConnection, ConnectionFree> connection_;  // kept once connected
};

// getenv stops at a NUL, so a name like "A\0B" would read variable "A"; such a name counts as
// unset.
const char* env_value(const std::string& name) {
  return name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
}

}  // namespace

std::vector<std::string> parse_servers(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string_view piece : text::split_trimmed(value, ',')) {
    // One bad piece voids the whole list, so a typo is reported and not skipped: "a:4222,,b:4222"
    // gives an empty result.
    if (piece.empty() || piece.find_first_of(" \t\r\n") != std::string_view::npos) return {};
    std::string url = piece.find("://") == std::string_view::npos ? "nats://" + std::string(piece) : std::string(piece);
    const std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
    if (rest.empty() || rest.front() == ':' || rest.front() == '/') return {};
    out.push_back(std::move(url));
  }
  return out;
}

std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const NatsSinkConfig& c, std::string_view source) {
  const char* url = env_value(c.url_env);
  if (url == nullptr || text::trim_unicode_space(url).empty()) {
    return fmt::format("url_env names '{}', which is unset or empty", c.url_env);
  }
  std::vector<std::string> servers = parse_servers(url);
  if (servers.empty()) return std::string("url is not a usable NATS server URL or comma-separated list");
  std::optional<Credentials> credentials;
  // Without credentials_env the sink connects with no signing callbacks; a variable that is named
  // but blank is an error, not a fallback to that.
  if (c.credentials_env) {
    const char* text = env_value(*c.credentials_env);
    if (text == nullptr || text::trim_unicode_space(text).empty()) {
      return fmt::format("credentials_env names '{}', which is unset or empty", *c.credentials_env);
    }
    credentials = parse_credentials(text);
    if (!credentials) return std::string("credentials are not a valid .creds file");
  }
  auto compiled = subject::compile(c.subject);
  if (auto* error = std::get_if<std::string>(&compiled)) return std::move(*error);
  auto tls = tls::sink_client_config(c.ca_file);
  if (auto* error = std::get_if<std::string>(&tls)) return std::move(*error);
  return std::unique_ptr<EventSink>(std::make_unique<NatsSink>(c, std::string(source), std::move(servers),
                                                               std::get<subject::Template>(std::move(compiled)),
                                                               std::get<tls::SinkTlsConfig>(std::move(tls)),
                                                               std::move(credentials)));
}

}  // namespace korvel::events::nats
