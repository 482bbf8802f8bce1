#pragma once

#include <cstdint>
#include <vector>

namespace korvel {

// An owned byte string (payloads, results).
using Bytes = std::vector<uint8_t>;

}  // namespace korvel
