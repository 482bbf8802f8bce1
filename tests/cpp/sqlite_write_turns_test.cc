// How connections of one process take turns at a SQLite database's write lock, and how the planner
// statistics follow a table's size.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sql/sqlite.h"
#include "core/sql/sqlite_pool.h"
#include "core/sql/sqlite_statistics.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

using testing::TempDir;

SqliteConnection open_without_busy_wait(const std::string& path) {
  auto c = SqliteConnection::open(path);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_TRUE(c->execute("PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 0").ok());
  return std::move(c).value();
}

// With SQLite's busy handler switched off, a second writer fails at once while the first holds the
// lock; sharing a gate it waits for its turn instead, and a write transaction that ends (commit,
// rollback or destruction) hands the turn on.
TEST(SqliteWriterGate, SecondWriterWaitsForItsTurnInsteadOfFailingBusy) {
  TempDir dir;
  const std::string db = dir.file("g.db");
  SqliteConnection a = open_without_busy_wait(db);
  SqliteConnection b = open_without_busy_wait(db);
  ASSERT_TRUE(a.execute("CREATE TABLE t (v integer)").ok());

  {
    auto first = SqliteTransaction::begin(a, SqliteTxnKind::Immediate);
    ASSERT_TRUE(first.ok());
    auto second = SqliteTransaction::begin(b, SqliteTxnKind::Immediate);
    ASSERT_FALSE(second.ok()) << "without a gate the second writer is refused at once";
    EXPECT_TRUE(second.error().is_db_error(DbErrorKind::Busy)) << second.error().to_string();
  }

  auto gate = std::make_shared<WriterGate>();
  a.share_writer_gate(gate, std::chrono::seconds(30));
  b.share_writer_gate(gate, std::chrono::seconds(30));
  enum class End { Commit, Rollback, Destroy };
  for (End end : {End::Commit, End::Rollback, End::Destroy}) {
    std::latch first_holds(1);
    std::thread writer([&] {
      auto txn = SqliteTransaction::begin(a, SqliteTxnKind::Immediate);
      ASSERT_TRUE(txn.ok());
      ASSERT_TRUE(a.execute("INSERT INTO t VALUES (1)").ok());
      first_holds.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (end == End::Commit) {
        EXPECT_TRUE(txn->commit().ok());
      } else if (end == End::Rollback) {
        EXPECT_TRUE(txn->rollback().ok());
      }
    });
    first_holds.wait();
    auto second = SqliteTransaction::begin(b, SqliteTxnKind::Immediate);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    ASSERT_TRUE(b.execute("INSERT INTO t VALUES (2)").ok());
    EXPECT_TRUE(second->commit().ok());
    writer.join();
  }
  auto rows = b.query_texts("SELECT count(*) FROM t WHERE v = 1");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, std::vector<std::string>{"1"});
}

// A write that waited for its turn at the gate leaves SQLite's busy handler only what is left of the
// connection's busy timeout, whether it begins a write transaction or runs one statement on its own,
// and the next write has the whole busy timeout again. Here another writer of the process keeps the
// turn while another connection (another process, say) holds the database's lock: the write fails
// after one busy timeout in all. Before, it waited that long at the gate, then as long again for the
// lock (4 s at least here).
TEST(SqliteWriterGate, TheWaitForATurnCountsAgainstTheBusyTimeout) {
  constexpr std::chrono::milliseconds kBusy{2000};
  TempDir dir;
  const std::string db = dir.file("b.db");
  SqliteConnection outsider = open_without_busy_wait(db);
  ASSERT_TRUE(outsider.execute("CREATE TABLE t (v integer)").ok());
  SqliteConnection conn = open_without_busy_wait(db);
  ASSERT_TRUE(conn.execute("PRAGMA busy_timeout = 2000").ok());
  auto gate = std::make_shared<WriterGate>();
  conn.share_writer_gate(gate, kBusy);
  auto held = SqliteTransaction::begin(outsider, SqliteTxnKind::Immediate);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  const std::lock_guard other_writer(*gate);

  enum class Write { Transaction, Statement };
  for (Write write : {Write::Transaction, Write::Statement}) {
    SCOPED_TRACE(write == Write::Transaction ? "transaction" : "statement");
    const auto began = std::chrono::steady_clock::now();
    Status written;
    if (write == Write::Transaction) {
      auto txn = SqliteTransaction::begin(conn, SqliteTxnKind::Immediate);
      if (!txn.ok()) written = txn.error();
    } else {
      auto stmt = conn.prepare("INSERT INTO t VALUES (1)");
      ASSERT_TRUE(stmt.ok());
      const SqliteWriteTurn turn(conn, *stmt);
      if (auto ran = stmt->run(); !ran.ok()) written = ran.error();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is_db_error(DbErrorKind::Busy)) << written.error().to_string();
    EXPECT_LT(took, kBusy * 7 / 4);
    auto busy = conn.query_texts("PRAGMA busy_timeout");
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(*busy, std::vector<std::string>{"2000"});
  }
}

int64_t count_rows(SqliteConnection& conn) {
  auto rows = conn.query_texts("SELECT count(*) FROM t");
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? std::stoll(rows->front()) : -1;
}

// Every write transaction of a pool runs on the pool's writer, whichever connection began it, and
// gives the connection its own handle back when it ends however it ends; savepoints nest inside it
// and roll back alone; reads and autocommit writes stay on the connection's own handle.
TEST(SqliteWriterGate, WriteTransactionsOfAPoolRunOnItsWriter) {
  TempDir dir;
  auto pool = open_sqlite_pool(dir.file("w.db"));
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  auto a = (*pool)->get();
  auto b = (*pool)->get();
  ASSERT_TRUE(a.ok() && b.ok());
  SqliteConnection& ca = **a;
  SqliteConnection& cb = **b;
  sqlite3* const own_a = ca.raw();
  sqlite3* const own_b = cb.raw();
  ASSERT_NE(own_a, own_b);
  ASSERT_TRUE(ca.execute("CREATE TABLE t (v integer)").ok());

  sqlite3* writer = nullptr;
  {
    auto txn = SqliteTransaction::begin(ca, SqliteTxnKind::Immediate);
    ASSERT_TRUE(txn.ok()) << txn.error().to_string();
    writer = ca.raw();
    EXPECT_NE(writer, own_a);
    EXPECT_NE(writer, own_b);
    ASSERT_TRUE(ca.execute("INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(txn->commit().ok());
  }
  EXPECT_EQ(ca.raw(), own_a);
  EXPECT_FALSE(ca.in_transaction());
  EXPECT_EQ(count_rows(cb), 1) << "a commit on the writer is seen by every connection";

  {
    auto txn = SqliteTransaction::begin(cb, SqliteTxnKind::Immediate);
    ASSERT_TRUE(txn.ok());
    EXPECT_EQ(cb.raw(), writer);
    ASSERT_TRUE(cb.execute("INSERT INTO t VALUES (2)").ok());
    {
      auto inner = SqliteTransaction::begin(cb, SqliteTxnKind::Immediate);
      ASSERT_TRUE(inner.ok());
      EXPECT_EQ(cb.raw(), writer);
      ASSERT_TRUE(cb.execute("INSERT INTO t VALUES (3)").ok());
      ASSERT_TRUE(inner->rollback().ok());
    }
    EXPECT_EQ(count_rows(cb), 2) << "the savepoint rolled back alone";
    ASSERT_TRUE(txn->commit().ok());
  }
  EXPECT_EQ(cb.raw(), own_b);

  for (bool destroy : {false, true}) {
    {
      auto txn = SqliteTransaction::begin(ca, SqliteTxnKind::Exclusive);
      ASSERT_TRUE(txn.ok());
      EXPECT_EQ(ca.raw(), writer);
      ASSERT_TRUE(ca.execute("INSERT INTO t VALUES (4)").ok());
      // Aborted, or destroyed while open: rolled back either way.
      if (!destroy) {
        EXPECT_EQ(txn->abort(CoreError::config("cause")).kind(), ErrorKind::Config);
      }
    }
    EXPECT_EQ(ca.raw(), own_a);
    EXPECT_FALSE(ca.in_transaction());
    EXPECT_EQ(count_rows(cb), 2);
  }

  {
    auto read = SqliteTransaction::begin(ca, SqliteTxnKind::Deferred);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(ca.raw(), own_a) << "a read transaction keeps the connection's own handle";
    ASSERT_TRUE(read->commit().ok());
  }
  // The writer is still sound after the rollbacks: the next write transaction uses it.
  auto txn = SqliteTransaction::begin(cb, SqliteTxnKind::Immediate);
  ASSERT_TRUE(txn.ok());
  EXPECT_EQ(cb.raw(), writer);
  ASSERT_TRUE(txn->commit().ok());
}

int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;
}

// A write that can wait for its commit (a completion) leaves its transaction open at its commit when
// a write that would join it (a claim) waits for the turn: the joiner's writes go in a savepoint of
// it, one commit ends both, and the lender's commit returns only once that commit is done. A joiner
// that rolls back undoes its own writes alone and still commits the lender's. With no joiner
// waiting, the lender commits alone. Each connection has its own handle back afterwards.
TEST(SqliteWriterGate, AJoiningWriteCommitsTheLendersWritesWithItsOwn) {
  enum class Joiner { Commits, RollsBack, None };
  for (Joiner joiner : {Joiner::Commits, Joiner::RollsBack, Joiner::None}) {
    SCOPED_TRACE(static_cast<int>(joiner));
    TempDir dir;
    const std::string db = dir.file("j.db");
    SqliteConnection a = open_without_busy_wait(db);
    SqliteConnection b = open_without_busy_wait(db);
    SqliteConnection reader = open_without_busy_wait(db);
    ASSERT_TRUE(a.execute("CREATE TABLE t (v integer)").ok());
    auto gate = std::make_shared<WriterGate>();
    gate->seat_writer(open_without_busy_wait(db));
    a.share_writer_gate(gate, std::chrono::seconds(30));
    b.share_writer_gate(gate, std::chrono::seconds(30));
    sqlite3* const own_a = a.raw();
    sqlite3* const own_b = b.raw();

    int commits = 0;
    auto lender = SqliteTransaction::begin(a, SqliteTxnKind::Immediate, SqliteTransaction::Sharing::Lend);
    ASSERT_TRUE(lender.ok()) << lender.error().to_string();
    sqlite3_commit_hook(a.raw(), count_commit, &commits);
    ASSERT_TRUE(a.execute("INSERT INTO t VALUES (1)").ok());

    Status joined;
    std::thread other;
    if (joiner != Joiner::None) {
      other = std::thread([&] {
        auto txn = SqliteTransaction::begin(b, SqliteTxnKind::Immediate, SqliteTransaction::Sharing::Join);
        if (!txn.ok()) {
          joined = txn.error();
          return;
        }
        joined = b.execute("INSERT INTO t VALUES (2)");
        if (joined.ok()) joined = joiner == Joiner::Commits ? txn->commit() : txn->rollback();
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!gate->joiner_waiting() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(gate->joiner_waiting());
    }
    ASSERT_TRUE(lender->commit().ok());
    // The lender's commit returned: the commit that ends its writes is done.
    EXPECT_EQ(count_rows(reader), joiner == Joiner::Commits ? 2 : 1);
    EXPECT_EQ(commits, 1);
    if (other.joinable()) other.join();
    EXPECT_TRUE(joined.ok()) << joined.error().to_string();
    EXPECT_EQ(a.raw(), own_a);
    EXPECT_EQ(b.raw(), own_b);
    EXPECT_FALSE(a.in_transaction());
    EXPECT_FALSE(b.in_transaction());
    // The writer is sound: a plain write transaction runs on it next.
    auto next = SqliteTransaction::begin(b, SqliteTxnKind::Immediate);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    ASSERT_TRUE(b.execute("INSERT INTO t VALUES (3)").ok());
    ASSERT_TRUE(next->commit().ok());
    EXPECT_EQ(commits, 2);
    EXPECT_EQ(count_rows(reader), joiner == Joiner::Commits ? 3 : 2);
  }
}

// Many lending and joining writes at once, with plain ones among them and some joiners rolling back:
// every write that reported success is in the table and no other, and no write waits forever.
TEST(SqliteWriterGate, LendingAndJoiningWritesUnderLoadKeepEveryCommittedRowAndNoOther) {
  TempDir dir;
  auto pool = open_sqlite_pool(dir.file("l.db"));
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->execute("CREATE TABLE t (v integer)").ok());
  }
  using Sharing = SqliteTransaction::Sharing;
  constexpr int kThreads = 6;
  constexpr int kWrites = 150;
  std::vector<int> committed(kThreads, 0);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Sharing sharing = t % 3 == 0 ? Sharing::Lend : t % 3 == 1 ? Sharing::Join : Sharing::None;
      for (int i = 0; i < kWrites; ++i) {
        auto conn = (*pool)->get();
        if (!conn.ok()) {
          failures[t] = conn.error().to_string();
          return;
        }
        SqliteConnection& c = **conn;
        auto txn = SqliteTransaction::begin(c, SqliteTxnKind::Immediate, sharing);
        if (!txn.ok()) {
          failures[t] = txn.error().to_string();
          return;
        }
        // Twenty rows a write: the next writes queue for the turn meanwhile.
        if (Status w = c.execute("INSERT INTO t WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r "
                                 "WHERE n < 20) SELECT 1 FROM r");
            !w.ok()) {
          failures[t] = w.error().to_string();
          return;
        }
        // Every fifth write rolls back: a joiner's rollback keeps its lender's row.
        if (i % 5 == 4) {
          if (Status r = txn->rollback(); !r.ok()) failures[t] = r.error().to_string();
          continue;
        }
        if (Status done = txn->commit(); done.ok()) {
          ++committed[t];
        } else {
          failures[t] = done.error().to_string();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    total += committed[t];
  }
  EXPECT_EQ(total, kThreads * kWrites * 4 / 5);
  auto c = (*pool)->get();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(count_rows(**c), total * 20);
  EXPECT_FALSE((*c)->in_transaction());
}

// The statistics are taken once a table is large enough, and again only when its size has moved
// past a factor of four.
TEST(SqlitePlannerStatistics, TakenWhenMissingOrStaleAndLeftAloneOtherwise) {
  TempDir dir;
  SqliteConnection conn = open_without_busy_wait(dir.file("s.db"));
  ASSERT_TRUE(conn.execute("CREATE TABLE items (id text PRIMARY KEY, status integer);"
                           "CREATE INDEX items_status ON items (status)").ok());
  auto fill = [&](int from, int to) {
    auto stmt = conn.prepare(
        "WITH RECURSIVE n(v) AS (SELECT ? UNION ALL SELECT v + 1 FROM n WHERE v < ?) "
        "INSERT INTO items SELECT 'i' || v, 0 FROM n");
    ASSERT_TRUE(stmt.ok()) << stmt.error().to_string();
    ASSERT_TRUE(stmt->bind_all(std::vector<BindValue>{BindValue::i64(from), BindValue::i64(to - 1)}).ok());
    ASSERT_TRUE(stmt->run().ok());
  };
  struct Step {
    int rows_after;
    bool refreshed;
  };
  const Step steps[] = {
      {static_cast<int>(kStatisticsMinRows) - 1, false},  // too small to need them
      {2000, true},                                       // missing
      {7000, false},                                      // 3.5x: still fit
      {9000, true},                                       // 4.5x: stale
  };
  int rows = 0;
  for (const Step& step : steps) {
    fill(rows, step.rows_after);
    rows = step.rows_after;
    auto refreshed = refresh_planner_statistics(conn, "items");
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
    EXPECT_EQ(*refreshed, step.refreshed) << rows << " rows";
  }
  // With them, a claim of a few ids looks the ids up instead of walking every row of the status.
  auto plan = conn.prepare(
      "EXPLAIN QUERY PLAN UPDATE items SET status = 1 WHERE id IN ('i1', 'i2', 'i3', 'i4') AND status = 0");
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(*plan->step());
  const std::string detail = plan->read_text(3);  // id, parent, unused, detail
  EXPECT_NE(detail.find("sqlite_autoindex_items_1"), std::string::npos) << detail;
}

}  // namespace
}  // namespace korvel::sql
