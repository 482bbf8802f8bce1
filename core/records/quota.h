#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

enum class QuotaOnExcess : uint8_t { Reject = 0, Drop = 1 };

// What one namespace may hold and how fast it may enqueue. An absent limit means no limit.
struct NamespaceQuota {
  std::optional<int64_t> max_pending;
  std::optional<int64_t> max_running;
  std::optional<int64_t> max_archived_rows;
  std::optional<int64_t> max_dead_rows;
  std::optional<std::string> enqueue_rate;
  QuotaOnExcess on_excess = QuotaOnExcess::Reject;

  bool operator==(const NamespaceQuota&) const = default;
};

}  // namespace korvel
