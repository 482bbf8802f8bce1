// The audit log on a real SQLite database file: batched appends and the age-based prune.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/audit.h"
#include "tests/cpp/sqlite_storage_support.h"

namespace korvel::sql_common {
namespace {

AuditRecord record(std::string id, int64_t at_ms, std::string ns = "default", std::string access = "write") {
  AuditRecord r;
  r.id = std::move(id);
  r.ns = std::move(ns);
  r.at_ms = at_ms;
  r.principal_kind = "token";
  r.token_id = "tok";
  r.principal = "alice";
  r.operation = "cancel_job";
  r.target_kind = "job";
  r.target = "j1";
  r.outcome = "OK";
  r.access = std::move(access);
  return r;
}

class SqliteAudit : public testing::SqliteStorageTest {
 protected:
  std::vector<AuditRecord> stored() {
    auto conn = native_pool().get();
    EXPECT_TRUE(conn.ok());
    auto st = (*conn)->prepare(
        "SELECT id, namespace, at_ms, token_id, principal, operation, target_kind, target, outcome, "
        "principal_kind, access FROM audit_log ORDER BY id");
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    std::vector<AuditRecord> out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) return out;
      auto r = sql::read_audit_record(*st);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      if (r.ok()) out.push_back(*r);
    }
  }
  int64_t count(const std::string& where = "1") { return scalar("SELECT COUNT(*) FROM audit_log WHERE " + where); }
  void append(const std::vector<AuditRecord>& records) {
    Status s = append_audit(pool(), records);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
};

TEST_F(SqliteAudit, RecordsReadBackWholeAndADuplicateIdKeepsTheFirst) {
  AuditRecord a = record("a", 10);
  AuditRecord b = record("b", 20, "tenant", "read");
  b.target_kind.reset();
  b.target.reset();
  b.principal_kind = "session";
  append({a, b});
  AuditRecord again = a;
  again.outcome = "INTERNAL";
  append({again});
  EXPECT_EQ(stored(), (std::vector<AuditRecord>{a, b}));
}

TEST_F(SqliteAudit, EmptyBatchNeedsNoConnection) {
  pool().stop();
  EXPECT_TRUE(append_audit(pool(), {}).ok());
}

TEST_F(SqliteAudit, AFailingInsertRollsBackTheWholeBatch) {
  exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON audit_log WHEN NEW.operation = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  AuditRecord boom = record("c", 30);
  boom.operation = "boom";
  Status s = append_audit(pool(), {record("a", 10), record("b", 20), boom});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().to_string().find("refused"), std::string::npos) << s.error().to_string();
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteAudit, PruneDeletesOldRowsOfItsNamespaceInBatches) {
  std::vector<AuditRecord> rows;
  for (int i = 0; i < 1200; ++i) rows.push_back(record("old-" + std::to_string(10000 + i), 100));
  rows.push_back(record("new", 5000));
  rows.push_back(record("other-ns", 100, "tenant"));
  append(rows);
  auto pruned = prune_audit(pool(), "default", 1000, 1000);
  ASSERT_TRUE(pruned.ok()) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 1200);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count("id IN ('new', 'other-ns')"), 2);
}

TEST_F(SqliteAudit, ReadRecordsGoAtTheirOwnCutoff) {
  append({record("w-old", 100), record("w-mid", 500), record("r-old", 100, "default", "read"),
          record("r-mid", 500, "default", "read"), record("r-new", 900, "default", "read")});
  auto pruned = prune_audit(pool(), "default", 200, 600);
  ASSERT_TRUE(pruned.ok()) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 3);
  EXPECT_EQ(count("id IN ('w-mid', 'r-new')"), 2);
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace korvel::sql_common
