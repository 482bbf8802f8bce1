/*
 * Sorts its own copy of the names, then folds each one's length and bytes into a single 64-bit
 * hash. Duplicates are not removed, so a repeated name changes the result.
 */
#include "core/worker/fingerprint.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace korvel::worker {

std::optional<std::string> registry_fingerprint(std::vector<std::string> names) {
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&hash](uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const std::string& name : names) {
    const uint64_t length = name.size();
    // The length marks where names end: without it "ab", "c" and "a", "bc" would hash alike.
    for (int shift = 56; shift >= 0; shift -= 8) feed(static_cast<uint8_t>(length >> shift));
    for (char c : name) feed(static_cast<uint8_t>(c));
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace korvel::worker
