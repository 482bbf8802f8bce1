// The public root certificate authorities compiled into the program.
//
// TLS clients that must not depend on the operating system's certificate store at run time (the
// Kafka and NATS event sinks, the executor relay) trust this set unless they are given a CA bundle
// of their own. The set is the build machine's public CA bundle as it was when the program was
// built (see core/net/embed_trust_roots.cmake); its size follows that bundle.
//
// Thread-safety: every function may be called from any thread at any time.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel::net {

// Every compiled-in root as PEM certificate sections, one after another, in bundle order. The text
// lives as long as the program.
std::string_view public_roots_pem();

// How many certificates `public_roots_pem` holds.
size_t public_root_count();

// Adds every compiled-in root to `store` as a trust anchor. The certificates are parsed once per
// process and shared; the store takes its own references. A certificate the store refuses fails
// with a Config error carrying OpenSSL's text; roots added before it stay in the store.
Result<size_t> add_public_roots(X509_STORE* store);

}  // namespace korvel::net
