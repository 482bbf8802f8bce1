/*
 * Creates the audit_log table and three indexes that all lead with namespace, so a reader within
 * one namespace can range over time, over one token's entries in time order, or over one target.
 * AuditLog::up only forwards to up_0022_audit_log, which builds the statements.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {

std::vector<MigrationStatement> up_0022_audit_log(sql::Dialect d) {
  TableDefinition audit{"audit_log",
                        true,
                        {column("id", SqlType::Text).not_null().key(),
                         column("namespace", SqlType::Text).not_null(),
                         column("at_ms", SqlType::BigInteger).not_null(),
                         column("token_id", SqlType::Text).not_null(),
                         column("principal", SqlType::Text).not_null(),
                         column("operation", SqlType::Text).not_null(),
                         column("target_kind", SqlType::Text),
                         column("target", SqlType::Text),
                         column("outcome", SqlType::Text).not_null()},
                        {}};
  // The table comes first because the indexes name it. In the token index at_ms follows token_id,
  // so equality on namespace and token_id leaves entries already in time order.
  return {
      create_table_sql(audit, d),
      plain_index("idx_audit_log_ns_at", "audit_log", {"namespace", "at_ms"}, d),
      plain_index("idx_audit_log_ns_token_at", "audit_log", {"namespace", "token_id", "at_ms"}, d),
      plain_index("idx_audit_log_ns_target", "audit_log", {"namespace", "target_kind", "target"}, d),
  };
}

namespace {

class AuditLog final : public Migration {
 public:
  std::string_view name() const override { return "0022_audit_log"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override { return up_0022_audit_log(d); }
};

}  // namespace

std::unique_ptr<Migration> make_m0022_audit_log() { return std::make_unique<AuditLog>(); }

}  // namespace korvel::migrations
