// The TLS client of tls:// attach addresses, over OpenSSL with memory BIOs: one TLS connection
// state behind a mutex, shared by a reading half (which receives on its own duplicate of the socket
// without holding the mutex) and a writing half (which sends whole records under it), so a reader
// waiting for records never holds up a writer.
//
// Trust anchors: the `tls_ca` bundle, or else the public roots compiled into the program; the
// system's store is never consulted. TLS 1.3 and 1.2; the server's chain and name are verified.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "core/relay/relay_stream.h"

namespace korvel::relay {

// Dials host:port and completes the TLS handshake within `timeout` (counted from the TCP
// connection); the connected stream, or the error text.
std::variant<RelayStream, std::string> dial_tls(const std::string& host_port, std::chrono::milliseconds timeout,
                                                const TlsOptions& tls);

}  // namespace korvel::relay
