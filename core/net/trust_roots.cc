/*
 * Parses the compiled-in root certificates on first use and adds them to a caller's certificate
 * store. parsed_roots keeps the certificates or the parse error for the life of the process, and
 * add_public_roots reads that shared result on each call.
 */
#include "core/net/trust_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

namespace korvel::net {
namespace detail {
// Written by the build from the machine's CA bundle (embed_trust_roots.cmake).
extern const size_t kPublicRootCount;
extern const std::string_view kPublicRootsPem;
}  // namespace detail

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The compiled-in roots parsed once; read-only afterwards.
struct ParsedRoots {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  std::string error;  // set when a section could not be read
};

// The function-local static runs the parse once even when threads race to it. A failure is kept as
// well, so later calls report the same error without a retry.
const ParsedRoots& parsed_roots() {
  static const ParsedRoots roots = [] {
    ParsedRoots out;
    const std::string_view pem = detail::kPublicRootsPem;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
      out.error = openssl_error_text();
      return out;
    }
    // Stopping at the expected count avoids reading past the last section, which would queue an
    // end-of-data error. Text with fewer certificates than the count ends in an error instead.
    while (out.certs.size() < detail::kPublicRootCount) {
      X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (x == nullptr) {
        out.error = openssl_error_text();
        break;
      }
      out.certs.emplace_back(x);
    }
    ERR_clear_error();
    return out;
  }();
  return roots;
}

}  // namespace

std::string_view public_roots_pem() { return detail::kPublicRootsPem; }

size_t public_root_count() { return detail::kPublicRootCount; }

Result<size_t> add_public_roots(X509_STORE* store) {
  const ParsedRoots& roots = parsed_roots();
  // Checked before the store is touched, so a partly parsed set adds nothing.
  if (!roots.error.empty()) return CoreError::config("built-in root certificates: " + roots.error);
  for (const auto& cert : roots.certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return CoreError::config("built-in root certificates: " + openssl_error_text());
    }
  }
  return roots.certs.size();
}

}  // namespace korvel::net
