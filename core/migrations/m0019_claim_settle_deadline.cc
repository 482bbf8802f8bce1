/*
 * Adds the nullable settle_deadline_ms column to execution_claims through add_column_sql, whose
 * duplicate-column tolerance lets the statement pass on SQLite when the column exists; older rows
 * read null.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class ClaimSettleDeadline final : public Migration {
 public:
  std::string_view name() const override { return "0019_claim_settle_deadline"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {add_column_sql("execution_claims", column("settle_deadline_ms", SqlType::BigInteger), d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0019_claim_settle_deadline() { return std::make_unique<ClaimSettleDeadline>(); }

}  // namespace korvel::migrations
