/*
 * Builds the display text of a ProtocolError by switching on its kind, filling in text, first and
 * second where that kind uses them and taking the size limits from constants rather than from the
 * error.
 */
#include "core/relay/protocol_error.h"

#include <fmt/format.h>

#include "core/relay/limits.h"

namespace korvel::relay {

std::string ProtocolError::to_string() const {
  switch (kind) {
    case ProtocolErrorKind::Io:
      return "protocol I/O error: " + text;
    case ProtocolErrorKind::PeerClosed:
      return "peer closed the connection";
    case ProtocolErrorKind::HeaderTooLong:
      return fmt::format("frame header exceeds {} bytes", kMaxHeaderBytes);
    case ProtocolErrorKind::PayloadTooLarge:
      return fmt::format("frame payload of {} bytes exceeds the {} byte limit", first, kMaxPayloadBytes);
    case ProtocolErrorKind::MalformedHeader:
      return "malformed frame header: " + text;
    case ProtocolErrorKind::PayloadMismatch:
      // payload_mismatch(10, 7) reads "frame declared 10 payload bytes but 7 were supplied".
      return fmt::format("frame declared {} payload bytes but {} were supplied", first, second);
    case ProtocolErrorKind::VersionMismatch:
      return fmt::format("protocol version mismatch: we speak {}, peer speaks {}", first, second);
    case ProtocolErrorKind::UnexpectedFrame:
      return fmt::format("expected a {} frame", text);
  }
  // Reached only when kind holds a value outside the enum.
  return "protocol error";
}

}  // namespace korvel::relay
