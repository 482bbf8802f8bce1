/*
 * Posts job events over HTTP through one reused libcurl handle. build_sink checks the
 * configuration up front and returns a configured sink or an error text. For each batch, deliver
 * builds the body, adds the credentials, resolves the host afresh, pins curl to the answers and
 * turns the result into delivered, retry or reject. The admitted addresses are shared state:
 * deliver writes them and curl's socket callback reads them. Because of that state and the single
 * handle, calls to deliver on one sink must not overlap.
 */
#include "core/events/http_sink.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock/clock.h"
#include "core/events/envelope.h"
#include "core/net/resolver.h"
#include "core/text/unicode.h"

namespace korvel::events::http {
namespace {

// libcurl pairs each kind of object with its own release function, so each kind needs its own
// deleter.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlTextFree {
  void operator()(char* s) const { curl_free(s); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// libcurl's global setup has to finish before handles are used. Concurrent callers wait in
// call_once. Both check_url and build_sink call this, since either may be entered first.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Refuses control characters other than tab. A CR or LF would end the header line and turn the
// rest of the value into further headers. The unsigned type lets bytes from 128 up pass instead of
// comparing as negative.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

std::string hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so byte 0xAF becomes "af".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Returning the full count tells curl the data was consumed; a smaller one would abort the
// transfer. With no callback set, curl would write the response to stdout.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// The addresses the resolver admitted for this request; a socket to any other is refused.
struct AdmittedAddresses {
  std::vector<net::IpAddress> addresses;
};

// Curl calls this when it is about to open a connection. The target address is compared with the
// list for the current request, and CURL_SOCKET_BAD makes that attempt fail.
curl_socket_t open_admitted_socket(void* clientp, curlsocktype, curl_sockaddr* a) {
  const auto* admitted = static_cast<const AdmittedAddresses*>(clientp);
  std::optional<net::IpAddress> ip;
  if (a->family == AF_INET) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, 4);
    ip = net::IpAddress::v4(b);
  } else if (a->family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, 16);
    ip = net::IpAddress::v6(b);
  }
  // Stays false for an address family other than IPv4 or IPv6, and for an empty list.
  bool ok = false;
  for (const auto& x : admitted->addresses) ok = ok || (ip && *ip == x);
  if (!ok) return CURL_SOCKET_BAD;
  return socket(a->family, a->socktype, a->protocol);
}

// Must stay at one address once configure has run, because curl then holds a pointer to
// `admitted_`. The other request state, such as body and headers, is local to deliver.
class HttpSink final : public EventSink {
 public:
  HttpSink(std::string source, CheckedUrl url, std::shared_ptr<const net::Allowlist> allowlist,
           std::unique_ptr<CURL, CurlFree> curl, std::optional<std::string> bearer, std::optional<std::string> secret,
           const HttpSinkConfig& c)
      : source_(std::move(source)),
        url_(std::move(url)),
        resolver_(allowlist),
        curl_(std::move(curl)),
        bearer_(std::move(bearer)),
        secret_(std::move(secret)),
        timeout_ms_(c.timeout_ms),
        connect_timeout_ms_(c.connect_timeout_ms),
        include_payload_(c.include_payload),
        batch_mode_(c.delivery.max_batch > 1) {}

  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override {
    std::string body;
    const char* content_type = nullptr;
    // The mode follows the configured maximum, not the size of this batch: with max_batch 10, a
    // single event still goes out as a one-element array.
    if (batch_mode_) {
      body += '[';
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) body += ',';
        append_cloudevent(body, *batch[i], source_, include_payload_);
      }
      body += ']';
      content_type = "content-type: application/cloudevents-batch+json";
    } else {
      // Without the array there is room for one object only. The check also guards the batch[0]
      // access below.
      if (batch.size() != 1) {
        return DeliveryOutcome::reject(
            fmt::format("structured mode sends one event per request, got {}", batch.size()));
      }
      append_cloudevent(body, *batch[0], source_, include_payload_);
      content_type = "content-type: application/cloudevents+json";
    }

    CurlList headers(curl_slist_append(nullptr, content_type));
    // curl_slist_append returns the head of the list, which is normally the pointer already owned.
    // Releasing before the reset keeps the list from being freed while still in use. On failure it
    // returns null and the old list stays owned.
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
      return next != nullptr;
    };
    if (bearer_ && !add("authorization: Bearer " + *bearer_)) {
      return DeliveryOutcome::reject("bearer token is not a valid header");
    }
    if (secret_) {
      // The same text `t` goes into the signed message and the header, so a receiver can rebuild
      // the message: time 1000 and body [] sign as "1000.[]". The body must not change after this
      // point.
      const std::string t = std::to_string(clock::now_ms());
      const auto mac = sign_request(*secret_, t + "." + body);
      if (!add("x-korvel-event-timestamp: " + t) ||
          !add("x-korvel-event-signature: v1=" + hex(mac.data(), mac.size()))) {
        return DeliveryOutcome::reject("could not sign the request");
      }
    }
    // Suppresses curl's own "Expect: 100-continue" wait on larger bodies.
    if (!add("expect:")) return DeliveryOutcome::retry("out of memory");

    // The host's addresses, each checked against the allowlist now.
    auto resolved = resolver_.resolve(url_.host, std::chrono::milliseconds(connect_timeout_ms_));
    // A failed lookup may succeed later, so it is a retry, not a reject.
    if (auto* error = std::get_if<net::ResolveError>(&resolved)) return DeliveryOutcome::retry(error->to_string());
    // Has to be replaced before the transfer starts, since the socket callback checks against it.
    admitted_.addresses = std::get<std::vector<net::IpAddress>>(std::move(resolved));
    // Builds curl's HOST:PORT:ADDRESS entry, for example "host:443:A,[B]", so that curl connects
    // to these addresses without a lookup of its own. IPv6 text is bracketed because it contains
    // colons.
    std::string pinned = fmt::format("{}:{}:", url_.host, url_.port);
    for (size_t i = 0; i < admitted_.addresses.size(); ++i) {
      if (i > 0) pinned += ',';
      const auto& a = admitted_.addresses[i];
      const std::string text = net::ip_address_text(a);
      pinned += std::holds_alternative<std::array<uint8_t, 16>>(a.bytes) ? "[" + text + "]" : text;
    }
    CurlList resolve(curl_slist_append(nullptr, pinned.c_str()));

    CURL* h = curl_.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Curl keeps this pointer without copying, so `body` must outlive the transfer. The explicit
    // size spares curl from looking for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call, but both lists and the error buffer do not, and curl stores
    // only pointers to them.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
      std::string message = curl_easy_strerror(rc);
      // The buffer often has more detail than the generic text, but curl may leave it empty.
      if (errbuf[0] != '\0') message += fmt::format(": {}", errbuf);
      return DeliveryOutcome::retry(std::move(message));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return DeliveryOutcome::delivered();
    // Timeouts, throttling and server errors may pass with time. Other statuses are final: 503 is
    // retried, while 404 is rejected, and so is 302, as redirects are not followed.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      return DeliveryOutcome::retry(fmt::format("HTTP {}", status));
    }
    return DeliveryOutcome::reject(fmt::format("HTTP {}", status));
  }

  // Fixed options of every request; the opensocket check reads `admitted_`.
  bool configure() {
    CURL* h = curl_.get();
    // Redirects and proxies are off because either would carry the request to a host that was not
    // checked; the empty proxy and the "*" also override proxy settings from the environment.
    // NOSIGNAL keeps curl from using signals for timeouts, which matters with several threads. The
    // clamp to LONG_MAX stops a huge timeout from turning negative in the cast. The chain stops at
    // the first refused option and the result is false.
    const bool ok = curl_easy_setopt(h, CURLOPT_URL, url_.url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<uint64_t>(timeout_ms_, LONG_MAX))) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                     static_cast<long>(std::min<uint64_t>(connect_timeout_ms_, LONG_MAX))) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_admitted_socket) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &admitted_) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
    return ok;
  }

 private:
  std::string source_;
  CheckedUrl url_;
  net::SinkResolver resolver_;
  std::unique_ptr<CURL, CurlFree> curl_;
  std::optional<std::string> bearer_;
  std::optional<std::string> secret_;
  uint64_t timeout_ms_;
  uint64_t connect_timeout_ms_;
  bool include_payload_;
  bool batch_mode_;
  // Overwritten in place for each request; curl holds its address from configure on.
  AdmittedAddresses admitted_;
};

}  // namespace

// Accepts a loopback IP literal or the name "localhost" in any letter case, with at most one
// trailing dot. With allow_loopback off, no host qualifies.
bool is_loopback_host(std::string_view host, bool allow_loopback) {
  if (!allow_loopback) return false;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (auto ip = net::parse_ip(host)) return net::is_loopback(*ip);
  // Nine is the length of "localhost", so the loop compares whole names: "localhost.example" fails
  // here.
  if (host.size() != 9) return false;
  for (size_t i = 0; i < 9; ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "localhost"[i]) return false;
  }
  return true;
}

// Returns the parsed parts or a message for the user. Scheme, host, userinfo, allowlist and
// cleartext are checked in that order, and the first failure decides the message.
std::variant<CheckedUrl, std::string> check_url(std::string_view text, const net::Allowlist& allowlist) {
  global_init_once();
  const std::string_view trimmed = text::trim_unicode_space(text);
  if (trimmed.empty()) return std::string("url is empty");
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::string("HTTP client could not be configured");
  const std::string url(trimmed);
  // The flag lets the parser accept schemes curl does not support, so they reach the scheme check
  // below and get its clearer message.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    if (rc == CURLUE_NO_HOST) return std::string("url must include a hostname");
    return fmt::format("url is not usable: {}", curl_url_strerror(rc));
  }
  // Copies a component into a string and frees curl's text. A component that is absent gives
  // nullopt.
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    CurlText owned(out);
    return std::string(owned.get());
  };
  CheckedUrl checked;
  checked.url = url;
  checked.scheme = part(CURLUPART_SCHEME).value_or("");
  if (checked.scheme != "http" && checked.scheme != "https") {
    return fmt::format("url scheme must be http or https, got '{}'", checked.scheme);
  }
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return std::string("url must include a hostname");
  // Curl returns IPv6 hosts in brackets. They are removed, along with any zone after '%', and the
  // address is written out again so that its different spellings compare alike.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
    if (const size_t zone = host->find('%'); zone != std::string::npos) host->resize(zone);
    if (auto ip = net::parse_ip(*host)) *host = net::ip_address_text(*ip);
  }
  checked.host = *host;
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return std::string("url must not carry userinfo");
  if (!net::admits_url_host(allowlist, checked.host)) {
    return fmt::format("url host '{}' is not on the allowlist", checked.host);
  }
  // The allowlist check above has already passed, so a cleartext loopback host needs both its
  // admission there and the flag.
  if (checked.scheme == "http" && !is_loopback_host(checked.host, allowlist.allow_loopback)) {
    return fmt::format(
        "url host '{}' must be reached over https; cleartext http is allowed only to a loopback host with "
        "allow_loopback",
        checked.host);
  }
  // The flag fills in the scheme's default, 443 for https or 80 for http, when the URL names no
  // port. The pinned entry in deliver needs an explicit number.
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  checked.port = static_cast<uint16_t>(port ? std::strtoul(port->c_str(), nullptr, 10) : 0);
  return checked;
}

// The optional alternative means success and is empty when no variable is configured; the string
// alternative is an error. The message names the variable but does not show its value.
std::variant<std::optional<std::string>, std::string> secret_from_env(std::string_view key,
                                                                      const std::optional<std::string>& variable) {
  if (!variable) return std::optional<std::string>();
  // getenv stops at the first zero byte, so a name containing one would look up a shorter,
  // different variable.
  const char* value = variable->find('\0') == std::string::npos ? std::getenv(variable->c_str()) : nullptr;
  // A value that is not valid UTF-8 is refused with the same message.
  if (value == nullptr || *value == '\0' || text::utf8_error(value).has_value()) {
    return fmt::format("{} names '{}', which is unset or empty", key, *variable);
  }
  return std::optional<std::string>(value);
}

// HMAC-SHA256 yields exactly 32 bytes, which fills the array.
std::array<uint8_t, 32> sign_request(std::string_view secret, std::string_view message) {
  std::array<uint8_t, 32> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const uint8_t*>(message.data()),
       message.size(), mac.data(), &len);
  return mac;
}

// Every configuration error comes back as text from here, before any request is made.
std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const HttpSinkConfig& c, std::string_view source) {
  // parse_allowlist takes one comma-separated text, so entries A and B are passed as "A,B".
  std::string joined;
  for (size_t i = 0; i < c.allow.size(); ++i) {
    if (i > 0) joined += ',';
    joined += c.allow[i];
  }
  auto parsed = net::parse_allowlist(joined);
  if (auto* error = std::get_if<net::AllowlistError>(&parsed)) return "allow: " + error->to_string();
  auto allowlist = std::make_shared<net::Allowlist>();
  allowlist->entries = std::get<std::vector<net::AllowEntry>>(std::move(parsed));
  // Must be set before check_url runs, which reads it to decide on cleartext http.
  allowlist->allow_loopback = c.allow_loopback;

  global_init_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::string("HTTP client could not be built: curl_easy_init failed");

  auto url = check_url(c.url, *allowlist);
  if (auto* error = std::get_if<std::string>(&url)) return std::move(*error);

  auto bearer = secret_from_env("bearer_token_env", c.bearer_token_env);
  if (auto* error = std::get_if<std::string>(&bearer)) return std::move(*error);
  auto& token = std::get<std::optional<std::string>>(bearer);
  // Checked now, so a bad token fails at setup and not on each delivery. `token` refers into
  // `bearer` and is moved from below.
  if (token && !valid_header_value("Bearer " + *token)) return std::string("bearer token is not a valid header value");
  // Needs no header check: only the hex of its MAC is sent, not the secret.
  auto secret = secret_from_env("hmac_secret_env", c.hmac_secret_env);
  if (auto* error = std::get_if<std::string>(&secret)) return std::move(*error);

  auto sink = std::make_unique<HttpSink>(std::string(source), std::get<CheckedUrl>(std::move(url)), allowlist,
                                         std::move(curl), std::move(token),
                                         std::get<std::optional<std::string>>(std::move(secret)), c);
  // Runs once the sink is on the heap, as it gives curl the address of a member. The return below
  // moves only the owning pointer, so that address stays valid.
  if (!sink->configure()) return std::string("HTTP client could not be built: an option was refused");
  return std::unique_ptr<EventSink>(std::move(sink));
}

}  // namespace korvel::events::http
