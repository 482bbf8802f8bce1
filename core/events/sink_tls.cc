/*
 * Collects the CA certificates a sink trusts into one PEM text with a count, from the public roots
 * or from a configured file. Certificates from a file are parsed and encoded again, so a malformed
 * one fails here and not at connect time. Both routes end with a check that the TLS versions can
 * be configured, and the first problem is returned as text.
 */
#include "core/events/sink_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/net/openssl_error.h"
#include "core/net/pem_file.h"
#include "core/net/trust_roots.h"

namespace korvel::events::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct OpenSslText {
  void operator()(void* p) const { OPENSSL_free(p); }
};


// TLS 1.2 and 1.3 with the default provider must be available.
std::optional<std::string> check_protocols() {
  // The context is only a probe and is freed on return; no connection uses it.
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fmt::format("TLS could not be configured: {}", net::openssl_error_text());
  }
  return std::nullopt;
}

}  // namespace

std::variant<SinkTlsConfig, std::string> sink_client_config(const std::optional<std::string>& ca_file) {
  SinkTlsConfig out;
  if (!ca_file) {
    out.ca_pem = std::string(net::public_roots_pem());
    out.anchors = net::public_root_count();
  } else {
    const std::string& path = *ca_file;
    auto opened = net::open_regular_file(path);
    if (auto* reason = std::get_if<std::string>(&opened)) return fmt::format("ca_file '{}': {}", path, *reason);
    const net::FileBio& bio = std::get<net::FileBio>(opened);
    // A scratch store: adding a certificate tests that OpenSSL accepts it, and the result is built
    // separately in out.ca_pem.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        const unsigned long code = ERR_peek_last_error();
        // Running out of PEM blocks is reported as this error, so it ends the loop normally. The
        // queue is cleared so that the stale entry does not show up in a later error text.
        if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;
        }
        return fmt::format("ca_file '{}': {}", path, net::openssl_error_text());
      }
      std::unique_ptr<char, OpenSslText> owned_name(name), owned_header(header);
      std::unique_ptr<unsigned char, OpenSslText> owned_data(data);
      // Other blocks, such as a private key in the same file, are skipped and not counted; the
      // owners above free their buffers.
      if (std::strcmp(name, "CERTIFICATE") != 0) continue;
      // d2i_X509 advances the pointer it is given, so it gets a copy and data still marks the
      // start of the buffer.
      const unsigned char* p = data;
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
      if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
        return fmt::format("ca_file '{}': {}", path, net::openssl_error_text());
      }
      std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
      PEM_write_bio_X509(pem.get(), cert.get());
      char* text = nullptr;
      // The text belongs to the memory BIO and has no terminating NUL, so it is copied by length
      // before the BIO is freed.
      const long n = BIO_get_mem_data(pem.get(), &text);
      out.ca_pem.append(text, static_cast<size_t>(n));
      ++out.anchors;
    }
    // Also catches an empty file and one holding only other kinds of PEM blocks.
    if (out.anchors == 0) return fmt::format("ca_file '{}' holds no certificates", path);
  }
  if (auto error = check_protocols()) return *error;
  return out;
}

}  // namespace korvel::events::tls
