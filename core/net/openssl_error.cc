/*
 * Takes OpenSSL's oldest queued error code and formats it into a fixed buffer, truncating text
 * beyond 255 characters.
 */
#include "core/net/openssl_error.h"

#include <openssl/err.h>

namespace korvel::net {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace korvel::net
