/*
 * Adds a required access column to audit_log, with existing entries reading as write, then an
 * index for one namespace's entries of one access value in time order; the index needs the column
 * first.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class AuditAccess final : public Migration {
 public:
  std::string_view name() const override { return "0027_audit_access"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {
        add_column_sql("audit_log", column("access", SqlType::Text).not_null().default_to(std::string("write")), d),
        plain_index("idx_audit_log_ns_access_at", "audit_log", {"namespace", "access", "at_ms"}, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0027_audit_access() { return std::make_unique<AuditAccess>(); }

}  // namespace korvel::migrations
