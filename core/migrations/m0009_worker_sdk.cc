/*
 * Adds sdk and sdk_version to workers; both are nullable without a default, so rows already stored
 * read NULL until they are written again.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class WorkerSdk final : public Migration {
 public:
  std::string_view name() const override { return "0009_worker_sdk"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {
        add_column_sql("workers", column("sdk", SqlType::Text), d),
        add_column_sql("workers", column("sdk_version", SqlType::Text), d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0009_worker_sdk() { return std::make_unique<WorkerSdk>(); }

}  // namespace korvel::migrations
