// The TLS client settings shared by the Kafka and NATS sinks: which authorities to trust (the
// certificates of a configured CA file, or else the public roots compiled into the program, never
// the system store), TLS 1.2 and 1.3 only, no client certificate.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace korvel::events::tls {

struct SinkTlsConfig {
  std::string ca_pem;   // the trust anchors as PEM certificate sections, for the client library
  size_t anchors = 0;   // how many
};

// Reads and checks `ca_file` when given ("ca_file '<path>': <reason>", "ca_file '<path>' holds no
// certificates"); otherwise takes the compiled-in roots.
std::variant<SinkTlsConfig, std::string> sink_client_config(const std::optional<std::string>& ca_file);

}  // namespace korvel::events::tls
