// The relay protocol's constants: frame limits, version and capability names.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::relay {

// A header line, its "\n" included.
inline constexpr uint64_t kMaxHeaderBytes = 65536;
// The trailing bytes one frame may declare.
inline constexpr uint64_t kMaxPayloadBytes = 67108864;

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kCapSteps = "steps";
inline constexpr std::string_view kCapLease = "lease";
inline constexpr std::string_view kCapSideChannel = "side_channel";

// Nesting a header may use; deeper input is refused before it is built.
inline constexpr int kMaxHeaderDepth = 128;

// Buffer sizes of the buffered reader and writer of one connection.
inline constexpr size_t kStreamBufferBytes = 8192;

}  // namespace korvel::relay
