/*
 * Creates the topic_messages table with its indexes and gives topic_subscriptions a mode and a
 * cursor.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class TopicMessages final : public Migration {
 public:
  std::string_view name() const override { return "0005_topic_messages"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // A message is stored once under its own id and names no subscription. expires_at is nullable,
    // so a message can be stored without an expiry.
    TableDefinition messages{"topic_messages",
                             true,
                             {column("id", SqlType::Text).not_null().key(),
                              column("topic", SqlType::Text).not_null(),
                              column("payload", SqlType::Blob).not_null(),
                              column("metadata", SqlType::Text),
                              column("notes", SqlType::Text),
                              column("created_at", SqlType::BigInteger).not_null(),
                              column("expires_at", SqlType::BigInteger)},
                             {}};
    // The table has to precede its indexes. The one on topic and id returns a topic's messages in
    // id order. Subscriptions already stored get mode "fanout" from the default and a NULL cursor.
    return {
        create_table_sql(messages, d),
        plain_index("idx_topic_messages_topic_id", "topic_messages", {"topic", "id"}, d),
        plain_index("idx_topic_messages_expires_at", "topic_messages", {"expires_at"}, d),
        add_column_sql("topic_subscriptions",
                       column("mode", SqlType::Text).not_null().default_to(std::string("fanout")), d),
        add_column_sql("topic_subscriptions", column("cursor", SqlType::Text), d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0005_topic_messages() { return std::make_unique<TopicMessages>(); }

}  // namespace korvel::migrations
