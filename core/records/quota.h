#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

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

  // Reads a quota document, keys in any order (or the array form in field order). Every key may
  // be missing: counts and the rate read as absent, `on_excess` as "reject". Counts are any signed
  // 64-bit integers (negative ones too: the check below refuses them); `on_excess` is "reject" or
  // "drop", exactly, or the same name as the only key of an object whose value is null. Fails with
  // CoreError::Json. The engine writes no quota documents.
  static Result<NamespaceQuota> read_json(std::string_view document);

  bool operator==(const NamespaceQuota&) const = default;
};

namespace records {

// Reads a stored quota setting and checks it. A reading failure is CoreError::Config
// "invalid namespace quota: " followed by the reader's text; a failed check is that of
// validate_namespace_quota. A quota is never accepted in part.
Result<NamespaceQuota> parse_namespace_quota(std::string_view text);

// In this order, stopping at the first failure (CoreError::Config): no present count is negative
// ("namespace quota max_pending must not be negative", and likewise for max_running,
// max_archived_rows and max_dead_rows), then a present `enqueue_rate` is a rate text
// ("namespace quota enqueue_rate {} is not a rate like "100/s"", the text as stored).
Status validate_namespace_quota(const NamespaceQuota& quota);

}  // namespace records

}  // namespace korvel
