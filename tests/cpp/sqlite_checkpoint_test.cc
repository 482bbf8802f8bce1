// WAL checkpoints off the committing threads, with an inline checkpoint keeping the WAL bounded.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/sql/sqlite_checkpoint.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

using testing::TempDir;

constexpr int kPageSize = 4096;

// Commits `n` transactions of one row with a blob of about a page on `conn`.
void commit_rows(SqliteConnection& conn, int n) {
  for (int i = 0; i < n; ++i) {
    Status s = conn.execute("INSERT INTO t VALUES (zeroblob(3000))");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
}

uintmax_t wal_frames(const std::string& db) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(db + "-wal", ec);
  return ec ? 0 : size / (kPageSize + 24);
}

TEST(SqliteCheckpointTest, BackgroundThreadCheckpointsOnceTheWalPassesItsThreshold) {
  TempDir dir;
  const std::string db = dir.file("c.db");
  auto conn = SqliteConnection::open(db);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x)").ok());
  SqliteCheckpointer checkpointer(db, {.background_frames = 8, .inline_frames = 1 << 30});
  checkpointer.watch(*conn);
  ASSERT_TRUE(checkpointer.start().ok());
  commit_rows(*conn, 20);
  ASSERT_TRUE(checkpointer.wait_completed(1, std::chrono::seconds(30)));
  EXPECT_GT(checkpointer.last_copied_frames(), 0);
  checkpointer.stop();
  checkpointer.stop();  // idempotent
}

// With no background thread at all, every watched connection of the pool still keeps the WAL near
// `inline_frames`: SQLite's own automatic checkpoint is replaced, not lost.
TEST(SqliteCheckpointTest, PoolConnectionsKeepTheWalBoundedWithoutTheBackgroundThread) {
  TempDir dir;
  const std::string db = dir.file("p.db");
  constexpr int kInline = 40;
  auto settings = sqlite_pool_settings();
  settings.max_size = 2;
  auto pool = open_sqlite_pool(db, settings, {.background_frames = 1 << 30, .inline_frames = kInline});
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  {
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->execute("CREATE TABLE t (x)").ok());
  }
  uintmax_t most = 0;
  for (int round = 0; round < 30; ++round) {
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn.ok());
    commit_rows(**conn, 10);
    most = std::max(most, wal_frames(db));
  }
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, uintmax_t{kInline + 4}) << "300 commits of a page each, checkpointed every ~" << kInline;
}

// A process that forks while the checkpoint thread is inside SQLite (its first checkpoint opens a
// connection, with many allocations under SQLite's mutexes): the child, which has no such thread,
// still opens and reads the database instead of waiting forever on a mutex the thread held.
TEST(SqliteCheckpointTest, ChildProcessesForkedWhileTheThreadCheckpointsCanUseSqlite) {
  TempDir dir;
  const std::string db = dir.file("f.db");
  auto conn = SqliteConnection::open(db);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x)").ok());
  int forks = 0;
  for (int round = 0; round < 100; ++round) {
    SqliteCheckpointer checkpointer(db, {.background_frames = 1, .inline_frames = 1 << 30});
    checkpointer.watch(*conn);
    ASSERT_TRUE(checkpointer.start().ok());
    commit_rows(*conn, 1);
    // Forks until the checkpoint ran, the first of them while the thread is at work.
    do {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        alarm(10);  // a child stuck on an inherited mutex dies of SIGALRM instead of hanging the test
        auto child = SqliteConnection::open(db);
        _exit(child.ok() && child->execute("SELECT count(*) FROM t").ok() ? 0 : 1);
      }
      ++forks;
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "child " << forks << " ended by signal " << WTERMSIG(status);
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } while (!checkpointer.wait_completed(1, std::chrono::milliseconds(0)));
    sqlite3_wal_hook(conn->raw(), nullptr, nullptr);
  }
  EXPECT_GE(forks, 100);
}

TEST(SqliteCheckpointTest, StopBeforeStartIsSafeAndStartAfterStopDoesNothing) {
  TempDir dir;
  SqliteCheckpointer checkpointer(dir.file("n.db"), {});
  checkpointer.stop();
  ASSERT_TRUE(checkpointer.start().ok());
  EXPECT_EQ(checkpointer.completed(), 0u);
  EXPECT_FALSE(checkpointer.wait_completed(1, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace korvel::sql
