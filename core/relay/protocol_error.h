// The one error type of the relay's framing layer, and the small result type its readers and
// writers return. The display texts are the ones log lines and attach errors show verbatim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace korvel::relay {

enum class ProtocolErrorKind : uint8_t {
  Io,
  PeerClosed,
  HeaderTooLong,
  PayloadTooLarge,
  MalformedHeader,
  PayloadMismatch,
  VersionMismatch,
  UnexpectedFrame,
};

struct ProtocolError {
  ProtocolErrorKind kind = ProtocolErrorKind::Io;
  std::string text;       // Io: the I/O error; MalformedHeader: the JSON error; UnexpectedFrame: the kind
  uint64_t first = 0;     // PayloadTooLarge, PayloadMismatch: declared; VersionMismatch: ours
  uint64_t second = 0;    // PayloadMismatch: supplied; VersionMismatch: the peer's

  static ProtocolError io(std::string what) { return {ProtocolErrorKind::Io, std::move(what)}; }
  static ProtocolError peer_closed() { return {ProtocolErrorKind::PeerClosed, {}}; }
  static ProtocolError header_too_long() { return {ProtocolErrorKind::HeaderTooLong, {}}; }
  static ProtocolError payload_too_large(uint64_t declared) {
    return {ProtocolErrorKind::PayloadTooLarge, {}, declared};
  }
  static ProtocolError malformed(std::string json_error) {
    return {ProtocolErrorKind::MalformedHeader, std::move(json_error)};
  }
  static ProtocolError payload_mismatch(uint64_t declared, uint64_t supplied) {
    return {ProtocolErrorKind::PayloadMismatch, {}, declared, supplied};
  }
  static ProtocolError version_mismatch(uint32_t ours, uint32_t peers) {
    return {ProtocolErrorKind::VersionMismatch, {}, ours, peers};
  }
  static ProtocolError unexpected_frame(std::string expected) {
    return {ProtocolErrorKind::UnexpectedFrame, std::move(expected)};
  }

  std::string to_string() const;
};

// A value or a ProtocolError.
template <class T>
class [[nodiscard]] Framed {
 public:
  Framed(T value) : v_(std::move(value)) {}
  Framed(ProtocolError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ProtocolError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ProtocolError> v_;
};

// Success or a ProtocolError.
using FrameStatus = std::optional<ProtocolError>;

}  // namespace korvel::relay
