/*
 * Reads namespace quotas from JSON and checks their values. Reading settles only the shape and
 * types; parse_namespace_quota then runs the value checks, so a caller of read_json alone can
 * receive negative counts or a malformed rate.
 */
#include "core/records/quota.h"

#include <fmt/format.h>

#include "core/json/document.h"
#include "core/records/rate.h"

namespace korvel {
namespace {

using Q = NamespaceQuota;

// The index of a name is its enum value, so "reject" at 0 is Reject and "drop" at 1 is Drop. The
// or_default(0) below relies on this order too.
constexpr std::string_view kOnExcessNames[] = {"reject", "drop"};

constexpr json::FieldSpec kFields[] = {
    json::field<&Q::max_pending>("max_pending").or_default(json::absent),
    json::field<&Q::max_running>("max_running").or_default(json::absent),
    json::field<&Q::max_archived_rows>("max_archived_rows").or_default(json::absent),
    json::field<&Q::max_dead_rows>("max_dead_rows").or_default(json::absent),
    json::field<&Q::enqueue_rate>("enqueue_rate").or_default(json::absent),
    json::field<&Q::on_excess>("on_excess").names(kOnExcessNames).or_default(0),
};

constexpr json::RecordSpec kSpec{"NamespaceQuota", kFields};

}  // namespace

Result<NamespaceQuota> NamespaceQuota::read_json(std::string_view document) {
  return json::read_document<NamespaceQuota>(kSpec, document);
}

namespace records {

Result<NamespaceQuota> parse_namespace_quota(std::string_view text) {
  auto quota = NamespaceQuota::read_json(text);
  if (!quota.ok()) {
    const JsonError* why = quota.error().json_error();
    return CoreError::config(
        fmt::format("invalid namespace quota: {}", why ? why->to_string() : quota.error().to_string()));
  }
  KORVEL_TRY(validate_namespace_quota(*quota));
  return quota;
}

Status validate_namespace_quota(const NamespaceQuota& quota) {
  // The order here decides which error is reported: with max_running at -1 and max_dead_rows at
  // -5, only max_running is named.
  const std::pair<std::string_view, const std::optional<int64_t>*> counts[] = {
      {"max_pending", &quota.max_pending},
      {"max_running", &quota.max_running},
      {"max_archived_rows", &quota.max_archived_rows},
      {"max_dead_rows", &quota.max_dead_rows},
  };
  for (const auto& [name, value] : counts) {
    // Zero passes and stays distinct from an absent limit.
    if (*value && **value < 0) return CoreError::config(fmt::format("namespace quota {} must not be negative", name));
  }
  // The parsed rate is only tested and then dropped; the quota keeps the text.
  if (quota.enqueue_rate && !records::parse_rate(*quota.enqueue_rate)) {
    return CoreError::config(
        fmt::format("namespace quota enqueue_rate {} is not a rate like \"100/s\"", *quota.enqueue_rate));
  }
  return {};
}

}  // namespace records
}  // namespace korvel
