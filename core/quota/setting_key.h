// Which quota a stored setting holds, read from its key alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::quota {

// The scope of a quota setting: the default quota ("quota:default", no namespace) or the quota of
// one namespace ("quota:ns:" + the namespace's byte length in decimal + ':' + the namespace; the
// namespace may be empty or hold ':').
struct QuotaScope {
  std::optional<std::string> ns;  // absent: the default quota

  bool is_default() const { return !ns.has_value(); }
  bool operator==(const QuotaScope&) const = default;
};

// The scope named by a settings key, or nothing when the key is not a quota key. The length is an
// optional '+' and one or more decimal digits (leading zeros allowed, at most 2^64 - 1) and must
// equal the byte length of what follows its ':'. Pure; never fails.
std::optional<QuotaScope> parse_setting_key(std::string_view key);

}  // namespace korvel::quota
