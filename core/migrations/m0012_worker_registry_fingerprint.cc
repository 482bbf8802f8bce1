/*
 * Adds a nullable registry_fingerprint to workers; a row stored before this has NULL there, which
 * readers must tell apart from a real value.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class WorkerRegistryFingerprint final : public Migration {
 public:
  std::string_view name() const override { return "0012_worker_registry_fingerprint"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {add_column_sql("workers", column("registry_fingerprint", SqlType::Text), d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0012_worker_registry_fingerprint() {
  return std::make_unique<WorkerRegistryFingerprint>();
}

}  // namespace korvel::migrations
