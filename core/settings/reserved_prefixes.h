// Settings keys under these prefixes belong to the engine and its shells (authentication, the
// contract floor, middleware switches, quotas, retention, webhooks). The settings operations store
// and return them like any key; every shell that lists settings hides them, from this one table.
#pragma once

#include <array>
#include <string_view>

namespace korvel::settings {

inline constexpr std::array<std::string_view, 8> kReservedPrefixes = {
    "auth:", "contract:", "middleware:disabled:", "quota:",
    "retention:", "korvel.webhooks", "webhook:", "webhooks:",
};

}  // namespace korvel::settings
