/*
 * Adds principal_kind to audit_log as a required column. The default is what lets NOT NULL be
 * added to a table with rows: entries already there read as token.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class AuditPrincipalKind final : public Migration {
 public:
  std::string_view name() const override { return "0026_audit_principal_kind"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {add_column_sql("audit_log",
                           column("principal_kind", SqlType::Text).not_null().default_to(std::string("token")), d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0026_audit_principal_kind() { return std::make_unique<AuditPrincipalKind>(); }

}  // namespace korvel::migrations
