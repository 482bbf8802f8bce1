// The audit log on every storage backend: batched appends and the age-based prune; then the Redis
// store's own layout (documents and their indexes), its partial appends and its paged prune.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/redis/command.h"
#include "core/redis/pool.h"
#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_test_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

using redis::Command;

// The defaults give every record the same token "tok" and target j1, so records differ by id and
// time unless a test changes more. On Redis they therefore share one token index and one target
// index per namespace.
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

// Reads the stored records back: rows of "audit_log" on the SQL backends, the "audit:rec:*"
// documents on Redis.
class AuditFixture : public testing::StorageFixture {
 protected:
  redis::Connection& raw() {
    // The connection opens on first use, and only the Redis paths call this, so a test on an SQL
    // backend never needs a Redis server.
    if (!raw_) raw_.emplace(redis::testing::redis_test_connection());
    return *raw_;
  }
  redis::Reply redis_query(const Command& c) {
    auto r = raw().query(c);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    // The failed expectation above has already marked the test. The PING only supplies a reply
    // object, so the caller can go on and report its own mismatch.
    return r.ok() ? std::move(r).value() : raw().query(Command("PING")).value();
  }

  // Every stored record, by id.
  std::vector<AuditRecord> stored() {
    if (sql_backend()) {
      return rows<AuditRecord>(
          "SELECT id, namespace, at_ms, token_id, principal, operation, target_kind, target, outcome, "
          "principal_kind, access FROM audit_log ORDER BY id",
          [](const sql::Row& row) { return sql::read_audit_record(row); });
    }
    std::vector<AuditRecord> out;
    // SCAN starts from cursor 0 and is finished only when the server hands back cursor 0. A page
    // may hold no keys while the cursor is still nonzero, so the loop tests the cursor and not the
    // page.
    uint64_t cursor = 0;
    do {
      redis::Reply page = redis_query(Command("SCAN").arg(cursor).arg("MATCH").arg("korvel:audit:rec:*").arg("COUNT").arg(1000));
      auto keys = page.view().scan_page();
      if (!keys.ok()) break;
      cursor = keys->first;
      for (const std::string& k : keys->second) {
        auto doc = redis_query(Command("GET").arg(k)).view().optional_bytes();
        auto r = AuditRecord::read_json(doc.ok() && *doc ? **doc : std::string());
        EXPECT_TRUE(r.ok()) << k;
        if (r.ok()) out.push_back(std::move(r).value());
      }
    } while (cursor != 0);
    // SCAN gives keys in no useful order. Sorting by id mirrors the ORDER BY of the SQL branch, so
    // one expected list serves all backends.
    std::sort(out.begin(), out.end(), [](const AuditRecord& a, const AuditRecord& b) { return a.id < b.id; });
    return out;
  }
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const AuditRecord& r : stored()) ids.push_back(r.id);
    return ids;
  }
  void append(const std::vector<AuditRecord>& records) {
    // The assertion below returns from this helper alone, so after a failed append the calling
    // test still runs its remaining checks.
    Status s = append_audit(storage(), records);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
  int64_t prune(const std::string& ns, int64_t cutoff, int64_t read_cutoff) {
    auto pruned = prune_audit(storage(), ns, cutoff, read_cutoff);
    EXPECT_TRUE(pruned.ok()) << pruned.error().to_string();
    // A prune count is never negative, so -1 cannot match an expected number after a failure.
    return pruned.ok() ? *pruned : -1;
  }

  std::optional<redis::Connection> raw_;
};

using StorageAudit = testing::BackendTest<AuditFixture>;

TEST_P(StorageAudit, RecordsReadBackWholeAndADuplicateIdKeepsTheFirst) {
  AuditRecord a = record("a", 10);
  AuditRecord b = record("b", 20, "tenant", "read");
  // The optional target fields are emptied so that the comparison also covers absent values, which
  // must read back as absent.
  b.target_kind.reset();
  b.target.reset();
  b.principal_kind = "session";
  append({a, b});
  AuditRecord again = a;
  again.outcome = "INTERNAL";
  // The repeated id must be accepted without an error, since append asserts success, and yet leave
  // the stored outcome at "OK".
  append({again});
  EXPECT_EQ(stored(), (std::vector<AuditRecord>{a, b}));
}

TEST_P(StorageAudit, EmptyBatchNeedsNoConnection) {
  if (sql_backend()) {
    // With the pool stopped, an append that asked for a connection could not get one, so success
    // shows that the empty batch returned before that point.
    pool().stop();
    EXPECT_TRUE(append_audit(storage(), {}).ok());
    return;
  }
  // A handle whose pool can reach no server.
  Storage unreachable = clone_backend(storage());
  auto& redis_backend = std::get<RedisBackend>(unreachable.backend);
  redis::ConnectSettings settings = redis_backend.pool->settings();
  settings.unix_path.clear();
  settings.host = "127.0.0.1";
  settings.port = 1;
  // Only the cloned handle gets the new pool; the fixture's own handle keeps the working one.
  redis_backend.pool = redis::Pool::make(settings, redis::kPooledTimeouts);
  EXPECT_TRUE(append_audit(unreachable, {}).ok());
  // This is the control: one record on the same handle must fail, which proves the server is out
  // of reach and that the success above came from the batch being empty.
  EXPECT_FALSE(append_audit(unreachable, {record("a", 10)}).ok());
}

TEST_P(StorageAudit, AFailingInsertRollsBackTheWholeBatch) {
  if (!sql_backend()) GTEST_SKIP() << "a Redis append keeps what ran before a failure (RedisAudit tests it)";
  refuse("audit_log", "INSERT", "operation", "boom", "refused");
  AuditRecord boom = record("c", 30);
  boom.operation = "boom";
  // The refused record comes last, so the two acceptable ones ahead of it must be undone as well.
  Status s = append_audit(storage(), {record("a", 10), record("b", 20), boom});
  ASSERT_FALSE(s.ok());
  // Finding the trigger's own message shows that the insert failed for the injected reason and not
  // for another.
  EXPECT_NE(s.error().to_string().find("refused"), std::string::npos) << s.error().to_string();
  EXPECT_TRUE(stored().empty());
}

TEST_P(StorageAudit, PruneDeletesOldRowsOfItsNamespaceInBatches) {
  std::vector<AuditRecord> rows;
  for (int i = 0; i < 1200; ++i) rows.push_back(record("old-" + std::to_string(10000 + i), 100));
  rows.push_back(record("new", 5000));
  rows.push_back(record("other-ns", 100, "tenant"));
  append(rows);
  // The result is the total over the whole prune. "other-ns" is just as old (100 < 1000) but
  // survives because it belongs to "tenant".
  EXPECT_EQ(prune("default", 1000, 1000), 1200);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"new", "other-ns"}));
}

TEST_P(StorageAudit, ReadRecordsGoAtTheirOwnCutoff) {
  append({record("w-old", 100), record("w-mid", 500), record("r-old", 100, "default", "read"),
          record("r-mid", 500, "default", "read"), record("r-new", 900, "default", "read")});
  // Read records use the second cutoff, the others the first. w-old (100 < 200), r-old (100 < 600)
  // and r-mid (500 < 600) go, which makes 3; w-mid (500) is past 200 and r-new (900) is past 600.
  EXPECT_EQ(prune("default", 200, 600), 3);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"r-new", "w-mid"}));
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageAudit, testing::kAllBackends);

// The Redis store's layout: a document per record and its ids in the time-ordered indexes.
class RedisAudit : public ::testing::Test, public AuditFixture {
 protected:
  // Opening the Redis backend flushes the test database, so the exact key lists below can be
  // compared in full. Without a test URL the test is skipped here.
  void SetUp() override { open_backend(testing::Backend::Redis); }

  // The members of a sorted set, lowest score first.
  std::vector<std::string> members(const std::string& k) {
    // Members with equal scores come in byte order of their ids. A key that does not exist answers
    // with an empty list, so a fully cleared index reads as empty.
    auto list = redis_query(Command("ZRANGE").arg(k).arg(0).arg(-1)).view().text_list();
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<std::string>{};
  }
  // Every key under "korvel:audit:", sorted.
  std::vector<std::string> audit_keys() {
    auto list = redis_query(Command("KEYS").arg("korvel:audit:*")).view().text_list();
    EXPECT_TRUE(list.ok());
    std::vector<std::string> keys = list.ok() ? *list : std::vector<std::string>{};
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  using Ids = std::vector<std::string>;
};

TEST_F(RedisAudit, EachRecordIsIndexedByNamespaceTokenTargetAndReadAccessOnce) {
  AuditRecord untargeted = record("w", 10);
  untargeted.target.reset();
  AuditRecord read = record("r", 20, "default", "read");
  // "reads" is close to "read" but not equal to it, so this record must stay out of the read
  // index. It also keeps a target kind without a target, which must create no target entry.
  AuditRecord kind_only = record("k", 30, "default", "reads");
  kind_only.target.reset();
  append({untargeted, read, kind_only});
  AuditRecord again = read;
  // If the repeat rewrote the indexes, time 5 would move r ahead of w (10) and target j2 would add
  // a key of its own. The checks below expect neither.
  again.at_ms = 5;
  again.target = "j2";
  append({again});

  EXPECT_EQ(audit_keys(), (Ids{"korvel:audit:all:default", "korvel:audit:read:default", "korvel:audit:rec:k",
                               "korvel:audit:rec:r", "korvel:audit:rec:w", "korvel:audit:target:default:job:j1",
                               "korvel:audit:token:default:tok"}));
  EXPECT_EQ(members("korvel:audit:all:default"), (Ids{"w", "r", "k"}));
  EXPECT_EQ(members("korvel:audit:token:default:tok"), (Ids{"w", "r", "k"}));
  EXPECT_EQ(members("korvel:audit:target:default:job:j1"), Ids{"r"});
  EXPECT_EQ(members("korvel:audit:read:default"), Ids{"r"});
  auto doc = redis_query(Command("GET").arg("korvel:audit:rec:r")).view().optional_text();
  ASSERT_TRUE(doc.ok() && *doc);
  EXPECT_EQ(**doc, read.write_json());
  // TTL answers -1 for a key that exists without an expiry, and -2 for a missing key.
  EXPECT_EQ(redis_query(Command("TTL").arg("korvel:audit:rec:r")).view().integer().value(), -1);
}

TEST_F(RedisAudit, AFailingCommandKeepsTheRecordsOfTheOtherCommands) {
  // A plain string under the index key makes sorted-set commands on it fail with a type error,
  // which breaks the append for namespace "broken" alone.
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:audit:all:broken").arg("not a sorted set")).ok());
  Status s = append_audit(storage(), {record("a", 10), record("b", 20, "broken"), record("c", 30)});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Redis) << s.error().to_string();
  // c follows the failing record in the batch and is still indexed, so the failure does not stop
  // the later commands.
  EXPECT_EQ(members("korvel:audit:all:default"), (Ids{"a", "c"}));
}

TEST_F(RedisAudit, PruneWalksPagesKeepsTheCutoffAndClearsTokenAndTargetEntries) {
  std::vector<AuditRecord> old;
  for (int i = 0; i < 1000; ++i) old.push_back(record("old-" + std::to_string(10000 + i), 100 + i));
  append(old);
  append({record("at-cutoff", 2000), record("other-ns", 100, "tenant")});
  // The old records have times 100 to 1099, all below the cutoff. The record at exactly 2000
  // stays, because the cutoff itself is not pruned.
  EXPECT_EQ(prune("default", 2000, 2000), 1000);
  EXPECT_EQ(stored_ids(), (Ids{"at-cutoff", "other-ns"}));
  EXPECT_EQ(members("korvel:audit:token:default:tok"), Ids{"at-cutoff"});
  EXPECT_EQ(members("korvel:audit:target:default:job:j1"), Ids{"at-cutoff"});
  EXPECT_EQ(members("korvel:audit:all:tenant"), Ids{"other-ns"});
}

TEST_F(RedisAudit, PruneCountsIdsWithoutADocumentAndDeletesUnreadableOnes) {
  append({record("gone", 100, "default", "read"), record("garbled", 100), record("kept", 900)});
  ASSERT_TRUE(raw().query(Command("DEL").arg("korvel:audit:rec:gone")).ok());
  // This is valid JSON, but its id is a number, so it does not read as an audit record.
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:audit:rec:garbled").arg("{\"id\": 1}")).ok());
  // Both ids are still in the namespace index with time 100, below 500, and are counted from there
  // whatever the state of their documents.
  EXPECT_EQ(prune("default", 500, 500), 2);
  EXPECT_EQ(members("korvel:audit:all:default"), Ids{"kept"});
  // The read entry of "gone" is cleared although its document, which held the access value, no
  // longer exists.
  EXPECT_TRUE(members("korvel:audit:read:default").empty());
  EXPECT_EQ(redis_query(Command("EXISTS").arg("korvel:audit:rec:garbled")).view().integer().value(), 0);
  // A missing or unreadable document names no token: the token entries stay behind.
  EXPECT_EQ(members("korvel:audit:token:default:tok"), (Ids{"garbled", "gone", "kept"}));
}

}  // namespace
}  // namespace korvel::storage
