/*
 * Creates topic_deliveries, which holds delivery state per message and subscription, and an index
 * for searching it by lease.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class TopicDeliveries final : public Migration {
 public:
  std::string_view name() const override { return "0007_topic_deliveries"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // The three-column key allows one row per message for each subscription. lease_expires_at
    // starts at 0 instead of NULL, so a test such as lease_expires_at <= now holds for a row
    // without a lease; with NULL it would not.
    TableDefinition deliveries{
        "topic_deliveries",
        true,
        {column("topic", SqlType::Text).not_null(),
         column("subscription_name", SqlType::Text).not_null(),
         column("message_id", SqlType::Text).not_null(),
         column("acked", SqlType::Boolean).not_null().default_to(false),
         column("attempts", SqlType::Integer).not_null().default_to(int64_t{0}),
         column("lease_expires_at", SqlType::BigInteger).not_null().default_to(int64_t{0}),
         column("delivered_at", SqlType::BigInteger).not_null().default_to(int64_t{0})},
        {TableKey{std::nullopt, KeyKind::PrimaryKey, {"topic", "subscription_name", "message_id"}}}};
    // Within one subscription the index orders rows by lease end.
    return {
        create_table_sql(deliveries, d),
        plain_index("idx_topic_deliveries_sub_lease", "topic_deliveries",
                    {"topic", "subscription_name", "lease_expires_at"}, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0007_topic_deliveries() { return std::make_unique<TopicDeliveries>(); }

}  // namespace korvel::migrations
