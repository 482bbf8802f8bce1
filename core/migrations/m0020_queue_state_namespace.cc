/*
 * Rebuilds queue_state so that a queue's pause state is identified by namespace and queue name
 * together. queue_state_rebuild describes the table and its copy, and up hands that to
 * rebuild_with_namespace.
 */
#include <cstdio>
#include <cstdlib>

#include "core/migrations/rebuild.h"

namespace korvel::migrations {
namespace {

// Feeds both the insert and the select, so values pair up by position; namespace is absent, so
// copied rows get null.
const std::vector<std::string_view> kCopied = {"queue_name", "paused", "paused_at"};

RebuildSpec queue_state_rebuild() {
  RebuildSpec spec;
  spec.table = "queue_state";
  spec.columns = {
      column("queue_name", SqlType::Text).not_null(),
      column("paused", SqlType::Boolean).not_null().default_to(false),
      column("paused_at", SqlType::BigInteger),
  };
  InsertStatement insert;
  insert_columns_vec(insert, kCopied);
  SelectStatement select{"queue_state", {}};
  select_columns_vec(select, kCopied);
  // The target must be the table name plus _ns, the staging name rebuild_with_namespace creates.
  Result<InsertStatement> copy = insert_from_select(insert_statement_table(insert, "queue_state_ns"), select);
  if (!copy.ok()) {
    std::fprintf(stderr, "the insert and the select name the same columns\n");
    std::abort();
  }
  spec.copy = std::move(copy).value();
  // A plain unique index treats nulls as distinct; the IS NULL and COALESCE keys make two
  // null-namespace rows of one queue collide.
  spec.identity_index_sql =
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_state_identity ON queue_state ((namespace IS NULL), "
      "COALESCE(namespace, ''), queue_name)";
  return spec;
}

class QueueStateNamespace final : public Migration {
 public:
  std::string_view name() const override { return "0020_queue_state_namespace"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return rebuild_with_namespace(queue_state_rebuild(), d);
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0020_queue_state_namespace() { return std::make_unique<QueueStateNamespace>(); }

}  // namespace korvel::migrations
