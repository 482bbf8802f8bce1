#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// One entry of the audit log: who did what to which object, when, and how it ended.
struct AuditRecord {
  std::string id;
  std::string ns;  // "namespace"; "default" when the queue has none
  int64_t at_ms = 0;
  std::string principal_kind = "token";
  std::string token_id;
  std::string principal;
  std::string operation;
  std::optional<std::string> target_kind;
  std::optional<std::string> target;
  std::string outcome;
  std::string access = "write";

  bool operator==(const AuditRecord&) const = default;
};

}  // namespace korvel
