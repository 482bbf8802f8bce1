/*
 * Adds a nullable epoch to execution_claims; claims stored earlier hold NULL, which an ordinary
 * comparison with a number never matches.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class ClaimEpoch final : public Migration {
 public:
  std::string_view name() const override { return "0016_claim_epoch"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {add_column_sql("execution_claims", column("epoch", SqlType::BigInteger), d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0016_claim_epoch() { return std::make_unique<ClaimEpoch>(); }

}  // namespace korvel::migrations
