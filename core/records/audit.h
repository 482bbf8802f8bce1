#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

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

  // What a document without the key reads as.
  static constexpr std::string_view default_principal_kind() { return "token"; }
  static constexpr std::string_view default_access() { return "write"; }

  // The document: the eleven keys in field order, null for an absent `target_kind` or `target`.
  // Cannot fail.
  std::string write_json() const;
  // Reads one document (object or array form). Required: id, namespace, at_ms, token_id,
  // principal, operation, outcome; the coded texts are taken as they are. Fails with
  // CoreError::Json.
  static Result<AuditRecord> read_json(std::string_view document);

  bool operator==(const AuditRecord&) const = default;
};

}  // namespace korvel
