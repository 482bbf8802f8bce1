#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

// PostgreSQL only: the last id given to each topic's log, one row per topic. An append takes the
// next id from its topic's row in the statement that inserts the message, so the appends to one
// topic take turns on that row, held only inside the server until each commits (SQLite's write
// lock orders its appends). The id is compared bytewise, as the log's order is.
class TopicHeads final : public Migration {
 public:
  std::string_view name() const override { return "0031_topic_heads"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    if (d == sql::Dialect::Sqlite) return {};
    return {fixed_sql(R"(CREATE TABLE IF NOT EXISTS topic_heads (topic text NOT NULL PRIMARY KEY, last_id text COLLATE "C" NOT NULL))")};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0031_topic_heads() { return std::make_unique<TopicHeads>(); }

}  // namespace korvel::migrations
