/*
 * Creates the topics table, keyed by name so that a topic has a single row.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class Topics final : public Migration {
 public:
  std::string_view name() const override { return "0006_topics"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // An insert that omits mode gets "log", unlike topic_subscriptions.mode, which defaults to
    // "fanout". retention_ms may stay NULL, while created_at must be supplied.
    TableDefinition topics{"topics",
                           true,
                           {column("name", SqlType::Text).not_null().key(),
                            column("mode", SqlType::Text).not_null().default_to(std::string("log")),
                            column("retention_ms", SqlType::BigInteger),
                            column("created_at", SqlType::BigInteger).not_null()},
                           {}};
    return {create_table_sql(topics, d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0006_topics() { return std::make_unique<Topics>(); }

}  // namespace korvel::migrations
