/*
 * Runs the client side of TLS with OpenSSL working on memory BIOs instead of the socket. dial_tls
 * builds the configuration, connects, performs the handshake and returns a RelayStream that holds
 * a shared TlsState; splitting it gives a TlsSource and a TlsSink over that state. Received bytes
 * go through rbio and come out of SSL_read as plaintext, while SSL_write leaves records in wbio
 * for flush_locked to send. The reader gives up the mutex while it waits on the socket, so a quiet
 * peer does not hold up the writer.
 */
#include "core/relay/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/net/openssl_error.h"
#include "core/net/pem_file.h"
#include "core/net/trust_roots.h"

namespace korvel::relay {

namespace {

using Clock = std::chrono::steady_clock;
// Size of the stack buffers between socket and BIOs. It bounds one step only, as the loops carry
// on with the rest.
constexpr size_t kRecordBytes = 16640;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string ssl_error_text() { return net::openssl_error_text(); }

std::string errno_text(int err) { return std::strerror(err); }

// Returns the certificates in file order, which client_config relies on for the client's chain. An
// empty list is an error, so callers may use the first element.
std::variant<std::vector<std::unique_ptr<X509, X509Free>>, std::string> load_certs(const std::string& path) {
  auto opened = net::open_regular_file(path);
  if (auto* reason = std::get_if<std::string>(&opened)) return fmt::format("{}: {}", path, *reason);
  const net::FileBio& bio = std::get<net::FileBio>(opened);
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  // The loop stops alike at the end of the file and at a damaged certificate. Finding no further
  // PEM block is the normal end; any other reason is reported.
  const unsigned long last = ERR_peek_last_error();
  if (last && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return fmt::format("{}: {}", path, ssl_error_text());
  // The normal end also leaves an entry in the thread's error queue, which a later SSL_get_error
  // would pick up.
  ERR_clear_error();
  if (certs.empty()) return fmt::format("{} holds no PEM certificates", path);
  return certs;
}

// The client configuration: anchors first (so a bad bundle is reported before a missing key).
std::variant<std::unique_ptr<SSL_CTX, SslCtxFree>, std::string> client_config(const TlsOptions& tls) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ssl_error_text();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // A given bundle replaces the public roots, which are loaded only when none is set.
  if (tls.ca) {
    auto certs = load_certs(*tls.ca);
    if (auto* error = std::get_if<std::string>(&certs)) return *error;
    for (auto& c : std::get<0>(certs)) {
      if (X509_STORE_add_cert(store, c.get()) != 1) return fmt::format("{}: {}", *tls.ca, ssl_error_text());
    }
  } else if (auto added = net::add_public_roots(store); !added.ok()) {
    return added.error().to_string();
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return ssl_error_text();
  // For a client this makes the handshake fail when the server's certificate does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Once this has passed, a set tls.cert implies a set tls.key, which the block below
  // dereferences.
  if (tls.cert.has_value() != tls.key.has_value()) {
    return std::string("a client certificate and its key are set together or not at all");
  }
  if (tls.cert) {
    auto certs = load_certs(*tls.cert);
    if (auto* error = std::get_if<std::string>(&certs)) return *error;
    auto key_file = net::open_regular_file(*tls.key);
    if (auto* reason = std::get_if<std::string>(&key_file)) return fmt::format("{}: {}", *tls.key, *reason);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(std::get<net::FileBio>(key_file).get(), nullptr, nullptr, nullptr));
    if (!key) return fmt::format("{}: no private key in the file", *tls.key);
    auto& chain = std::get<0>(certs);
    // The first certificate in the file must be the client's own; the others are sent along as its
    // chain. OpenSSL takes its own references, so the local copies may be freed.
    if (SSL_CTX_use_certificate(ctx.get(), chain[0].get()) != 1) return fmt::format("{}: {}", *tls.cert, ssl_error_text());
    for (size_t i = 1; i < chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1) return fmt::format("{}: {}", *tls.cert, ssl_error_text());
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      return fmt::format("the client certificate {} and key {} do not form a pair: {}", *tls.cert, *tls.key,
                         ssl_error_text());
    }
  }
  return ctx;
}

// The server name of host:port, checked as an IP literal or a DNS name.
// Sets `error` when the name is neither.
std::string server_name(const std::string& host_port, bool* is_ip, std::string* error) {
  // "[::1]:7000" gives "[::1]" and, without the brackets, "::1".
  const size_t colon = host_port.rfind(':');
  std::string name = colon == std::string::npos ? host_port : host_port.substr(0, colon);
  while (!name.empty() && name.front() == '[') name.erase(0, 1);
  while (!name.empty() && name.back() == ']') name.pop_back();
  in6_addr a6{};
  in_addr a4{};
  *is_ip = ::inet_pton(AF_INET, name.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &a6) == 1;
  if (*is_ip) return name;
  bool valid = !name.empty() && name.size() <= 253;
  // Counts the characters since the last dot. "a..b" fails at its second dot with a count of 0, a
  // label of 64 characters fails too, and one trailing dot is accepted.
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      valid = valid && label > 0;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      valid = valid && ++label <= 63;
    } else {
      valid = false;
    }
  }
  if (!valid) *error = fmt::format("'{}' is not a valid TLS server name: not an IP address or a DNS name", name);
  return name;
}

}  // namespace

// One session shared by both halves and freed with the last holder. An SSL object must not be used
// by two threads at once, so each half takes mu although it has a descriptor of its own.
struct TlsState {
  std::mutex mu;  // guards ssl and the BIOs; held across socket writes, never across a socket read
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  // Ciphertext from the peer, waiting to be decrypted.
  BIO* rbio = nullptr;  // owned by ssl
  // Ciphertext made by ssl, waiting to be sent.
  BIO* wbio = nullptr;  // owned by ssl
  bool eof = false;     // the socket reached its end (reading half only, under mu)

  // Sends every pending record on `fd`. Caller holds mu.
  bool flush_locked(int fd, std::string& error) {
    char buf[kRecordBytes];
    int n;
    // An empty memory BIO gives no positive count, which ends the loop. BIO_read removes what it
    // returns, so bytes lost to a failed send cannot be sent again and the session cannot go on.
    while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) {
      const char* p = buf;
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        const ssize_t put = ::send(fd, p, left, MSG_NOSIGNAL);
        if (put < 0) {
          if (errno == EINTR) continue;
          error = errno_text(errno);
          return false;
        }
        p += put;
        left -= static_cast<size_t>(put);
      }
    }
    return true;
  }
};

namespace {

class TlsSource final : public ByteSource {
 public:
  TlsSource(std::shared_ptr<TlsState> st, int fd) : st_(std::move(st)), fd_(fd) {}
  ~TlsSource() override { ::close(fd_); }

  long read_some(char* buf, size_t n, std::string& error) override {
    if (n == 0) return 0;
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        // Data already received is used up first; the socket is read only when the session asks
        // for more.
        const int r = SSL_read(st_->ssl.get(), buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
        if (r > 0) return r;
        const int e = SSL_get_error(st_->ssl.get(), r);
        // The peer's close_notify is what marks the regular end of the stream.
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e != SSL_ERROR_WANT_READ) {
          error = ssl_error_text();
          return -1;
        }
        // SSL_read can produce records itself, such as the answer to a key update, and they would
        // otherwise wait for the next write.
        if (!st_->flush_locked(fd_, error)) return -1;
        // Checked only after SSL_read has used what came before the socket ended. Wanting more at
        // that point means the peer left without close_notify, so a cut stream is reported as an
        // error, not as a complete one.
        if (st_->eof) {
          error = "unexpected end of file";
          return -1;
        }
      }
      char in[kRecordBytes];
      ssize_t got;
      do {
        // Runs without the lock, so writes go on meanwhile. A read time-out set through
        // SocketControls ends this call with an error.
        got = ::recv(fd_, in, sizeof in, 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        error = errno_text(errno);
        return -1;
      }
      std::lock_guard lock(st_->mu);
      if (got == 0) {
        st_->eof = true;
      } else if (BIO_write(st_->rbio, in, static_cast<int>(got)) != got) {
        error = "TLS session stopped accepting data";
        return -1;
      }
    }
  }

 private:
  std::shared_ptr<TlsState> st_;
  int fd_;
};

class TlsSink final : public ByteSink {
 public:
  TlsSink(std::shared_ptr<TlsState> st, int fd) : st_(std::move(st)), fd_(fd) {}
  ~TlsSink() override { ::close(fd_); }

  bool write_all(const char* buf, size_t n, std::string& error) override {
    // Held for the whole buffer, so the data of two writes cannot mix.
    std::lock_guard lock(st_->mu);
    while (n > 0) {
      const int w = SSL_write(st_->ssl.get(), buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
      if (w <= 0) {
        error = ssl_error_text();
        return false;
      }
      buf += w;
      n -= static_cast<size_t>(w);
      if (!st_->flush_locked(fd_, error)) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<TlsState> st_;
  int fd_;
};

}  // namespace

std::unique_ptr<ByteSource> tls_source(std::shared_ptr<TlsState> state, int fd) {
  return std::make_unique<TlsSource>(std::move(state), fd);
}

std::unique_ptr<ByteSink> tls_sink(std::shared_ptr<TlsState> state, int fd) {
  return std::make_unique<TlsSink>(std::move(state), fd);
}

std::variant<RelayStream, std::string> dial_tls(const std::string& host_port, std::chrono::milliseconds timeout,
                                                const TlsOptions& tls) {
  // Certificate files and the server name are checked before connecting, so mistakes there show up
  // without any network traffic.
  auto config = client_config(tls);
  if (auto* error = std::get_if<std::string>(&config)) return *error;
  bool is_ip = false;
  std::string bad_name;
  const std::string host = server_name(host_port, &is_ip, &bad_name);
  if (!bad_name.empty()) return bad_name;

  auto connected = connect_tcp(host_port, timeout);
  if (auto* error = std::get_if<std::string>(&connected)) return *error;
  const int fd = std::get<int>(connected);
  RelayStream closer(fd, AttachAddress::Kind::Tls);  // closes the socket on every failure below

  auto state = std::make_shared<TlsState>();
  state->ctx = std::move(std::get<0>(config));
  state->ssl.reset(SSL_new(state->ctx.get()));
  if (!state->ssl) return ssl_error_text();
  state->rbio = BIO_new(BIO_s_mem());
  state->wbio = BIO_new(BIO_s_mem());
  // ssl owns both BIOs from here on, and the raw pointers stay valid as long as it lives.
  SSL_set_bio(state->ssl.get(), state->rbio, state->wbio);
  SSL_set_connect_state(state->ssl.get());
  X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl.get());
  // An IP address is matched against the addresses in the certificate and not sent, as SNI carries
  // only DNS names; a DNS name is both sent and matched.
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return ssl_error_text();
  } else if (SSL_set_tlsext_host_name(state->ssl.get(), host.c_str()) != 1 ||
             X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) {
    return fmt::format("'{}' is not a valid TLS server name: {}", host, ssl_error_text());
  }
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return errno_text(errno);

  // The handshake has a time-out of its own, counted after connecting and shared by all rounds:
  // with 5000 ms allowed and 3200 used, poll waits at most 1800.
  const auto deadline = Clock::now() + timeout;
  std::string error;
  for (;;) {
    const int r = SSL_do_handshake(state->ssl.get());
    // Sent before the result is examined, so the last handshake message, or the alert for a
    // failure, still goes out. No lock is needed, as no other thread has the state yet.
    if (!state->flush_locked(fd, error)) return error;
    if (r == 1) break;
    if (SSL_get_error(state->ssl.get(), r) != SSL_ERROR_WANT_READ) {
      // A rejected certificate has a result code of its own, which names the cause more closely
      // than the general error.
      const long verify = SSL_get_verify_result(state->ssl.get());
      if (verify != X509_V_OK) return std::string(X509_verify_cert_error_string(verify));
      return ssl_error_text();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::string("TLS handshake timed out");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) return std::string("TLS handshake timed out");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    char in[kRecordBytes];
    const ssize_t got = ::recv(fd, in, sizeof in, 0);
    if (got <= 0) return got == 0 ? std::string("the peer closed the connection during the TLS handshake") : errno_text(errno);
    BIO_write(state->rbio, in, static_cast<int>(got));
  }
  // Data that arrived right behind the handshake may sit in the state already, so it must move
  // along with the socket. release keeps closer from closing the descriptor.
  return RelayStream(closer.release(), AttachAddress::Kind::Tls, std::move(state));
}

}  // namespace korvel::relay
