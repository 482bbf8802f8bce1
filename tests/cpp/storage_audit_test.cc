// The audit log on every storage backend: batched appends and the age-based prune.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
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

class StorageAudit : public testing::StorageBackendTest {
 protected:
  std::vector<AuditRecord> stored() {
    return rows<AuditRecord>(
        "SELECT id, namespace, at_ms, token_id, principal, operation, target_kind, target, outcome, "
        "principal_kind, access FROM audit_log ORDER BY id",
        [](const sql::Row& row) { return sql::read_audit_record(row); });
  }
  int64_t count(const std::string& where = "TRUE") { return scalar("SELECT COUNT(*) FROM audit_log WHERE " + where); }
  void append(const std::vector<AuditRecord>& records) {
    Status s = append_audit(storage(), records);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
};

TEST_P(StorageAudit, RecordsReadBackWholeAndADuplicateIdKeepsTheFirst) {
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

TEST_P(StorageAudit, EmptyBatchNeedsNoConnection) {
  pool().stop();
  EXPECT_TRUE(append_audit(storage(), {}).ok());
}

TEST_P(StorageAudit, AFailingInsertRollsBackTheWholeBatch) {
  refuse("audit_log", "INSERT", "operation", "boom", "refused");
  AuditRecord boom = record("c", 30);
  boom.operation = "boom";
  Status s = append_audit(storage(), {record("a", 10), record("b", 20), boom});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().to_string().find("refused"), std::string::npos) << s.error().to_string();
  EXPECT_EQ(count(), 0);
}

TEST_P(StorageAudit, PruneDeletesOldRowsOfItsNamespaceInBatches) {
  std::vector<AuditRecord> rows;
  for (int i = 0; i < 1200; ++i) rows.push_back(record("old-" + std::to_string(10000 + i), 100));
  rows.push_back(record("new", 5000));
  rows.push_back(record("other-ns", 100, "tenant"));
  append(rows);
  auto pruned = prune_audit(storage(), "default", 1000, 1000);
  ASSERT_TRUE(pruned.ok()) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 1200);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count("id IN ('new', 'other-ns')"), 2);
}

TEST_P(StorageAudit, ReadRecordsGoAtTheirOwnCutoff) {
  append({record("w-old", 100), record("w-mid", 500), record("r-old", 100, "default", "read"),
          record("r-mid", 500, "default", "read"), record("r-new", 900, "default", "read")});
  auto pruned = prune_audit(storage(), "default", 200, 600);
  ASSERT_TRUE(pruned.ok()) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 3);
  EXPECT_EQ(count("id IN ('w-mid', 'r-new')"), 2);
  EXPECT_EQ(count(), 2);
}

KORVEL_INSTANTIATE_BACKENDS(StorageAudit);

}  // namespace
}  // namespace korvel::storage
