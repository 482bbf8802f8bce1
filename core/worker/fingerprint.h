// The registry fingerprint stored in a worker's row: workers serving the same set of task names
// carry the same 16 hex digits, whatever order the names were registered in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvel::worker {

// 64-bit FNV-1a over the names in byte order, each preceded by its length as 8 big-endian bytes,
// as 16 lower-case hex digits; none for no names.
std::optional<std::string> registry_fingerprint(std::vector<std::string> names);

}  // namespace korvel::worker
