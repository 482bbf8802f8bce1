// Which answered dashboard requests the audit log keeps, and the records they become: a fixed
// table of state-changing routes under "/api/", the operation named by its pattern, one record per
// captured path parameter (its kind and value as the target), and an outcome code from the status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/audit.h"

namespace korvel::audit {

// Who answered for the request: a signed-in user, or "anonymous" with auth off.
struct Principal {
  std::string kind;  // "user" or "anonymous"
  std::string token_id;
  std::string name;

  static Principal dashboard_user(const std::optional<std::string>& username);
};

// "OK", "NOT_FOUND", ... for an HTTP status.
std::string_view outcome_for_status(uint16_t status);

// The records of one request; empty when no route of the table matches. Every record shares one
// wall-clock reading and gets its own fresh id.
std::vector<AuditRecord> classify_request(std::string_view ns, const Principal& principal, std::string_view method,
                                          std::string_view path, uint16_t status);

}  // namespace korvel::audit
