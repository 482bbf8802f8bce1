// Distributed locks on every storage backend: ownership, expiry, takeover and reaping, and
// mutual exclusion between threads and between processes sharing the file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/clock/clock.h"
#include "core/storage/sql_common/locks.h"
#include "core/storage/storage.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

constexpr int64_t kMinute = 60000;

class StorageLocks : public testing::StorageBackendTest {
 protected:
  std::optional<LockInfo> info(const std::string& name) {
    auto got = get_lock_info(storage(), name);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : std::nullopt;
  }
  void store(const LockInfo& row) {
    const sql::DistributedLockRow r{row.lock_name, row.owner_id, row.acquired_at, row.expires_at};
    // PostgreSQL's insert keeps an existing row, so the row goes first.
    exec("DELETE FROM distributed_locks WHERE lock_name = '" + row.lock_name + "'");
    run(dialect() == sql::Dialect::Sqlite ? sql::replace_into_distributed_locks(r) : sql::upsert_distributed_locks(r));
  }
  bool acquire(const std::string& name, const std::string& owner, int64_t ttl = kMinute) {
    auto got = acquire_lock(storage(), name, owner, ttl);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() && *got;
  }
  bool extend(const std::string& name, const std::string& owner, int64_t ttl = kMinute) {
    auto got = extend_lock(storage(), name, owner, ttl);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() && *got;
  }
  bool release(const std::string& name, const std::string& owner) {
    auto got = release_lock(storage(), name, owner);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() && *got;
  }
};

TEST_P(StorageLocks, OnlyTheOwnerExtendsOrReleasesAndNobodyReenters) {
  const int64_t before = clock::now_ms();
  ASSERT_TRUE(acquire("job-lock", "a", 5000));
  const int64_t after = clock::now_ms();
  auto held = info("job-lock");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->owner_id, "a");
  EXPECT_GE(held->acquired_at, before);
  EXPECT_LE(held->acquired_at, after);
  EXPECT_EQ(held->expires_at, held->acquired_at + 5000);

  EXPECT_FALSE(acquire("job-lock", "a")) << "not re-entrant";
  EXPECT_FALSE(acquire("job-lock", "b"));
  EXPECT_FALSE(extend("job-lock", "b"));
  EXPECT_FALSE(release("job-lock", "b"));
  auto unchanged = info("job-lock");
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->owner_id, "a");
  EXPECT_EQ(unchanged->expires_at, held->expires_at);

  ASSERT_TRUE(extend("job-lock", "a", 10 * kMinute));
  auto extended = info("job-lock");
  ASSERT_TRUE(extended.has_value());
  EXPECT_GE(extended->expires_at, held->acquired_at + 10 * kMinute);
  EXPECT_EQ(extended->acquired_at, held->acquired_at);

  EXPECT_TRUE(release("job-lock", "a"));
  EXPECT_FALSE(release("job-lock", "a"));
  EXPECT_FALSE(info("job-lock").has_value());
  EXPECT_TRUE(acquire("job-lock", "b"));
}

TEST_P(StorageLocks, ExpiredLockIsTakenOverExtendedByItsOwnerOrReaped) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  const int64_t now = clock::now_ms();
  const LockInfo stale{"l", "old", now - 2 * kMinute, now - kMinute};
  store(stale);
  EXPECT_EQ(info("l"), stale) << "an expired row is reported unchanged";

  // The owner of an expired row that nobody took over holds it again by extending it.
  ASSERT_TRUE(extend("l", "old"));
  EXPECT_GT(info("l")->expires_at, now);
  store(stale);

  const int64_t before = clock::now_ms();
  ASSERT_TRUE(acquire("l", "new"));
  auto taken = info("l");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->owner_id, "new");
  EXPECT_GE(taken->acquired_at, before);
  EXPECT_FALSE(extend("l", "old")) << "the previous owner lost it";
  EXPECT_FALSE(release("l", "old"));

  store(LockInfo{"gone", "x", now - 10, now - 1});
  auto reaped = reap_expired_locks(storage(), clock::now_ms());
  ASSERT_TRUE(reaped.ok()) << reaped.error().to_string();
  EXPECT_EQ(*reaped, 1);
  EXPECT_FALSE(info("gone").has_value());
  EXPECT_TRUE(info("l").has_value());
}

TEST_P(StorageLocks, AnOwnerReleasesItsExpiredLock) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  const int64_t now = clock::now_ms();
  store(LockInfo{"l", "a", now - 10, now - 1});
  EXPECT_FALSE(release("l", "b"));
  EXPECT_TRUE(release("l", "a"));
}

// A lease that ends before it starts never counts as held, so the caller does not act on it and
// anyone may take the lock next.
TEST_P(StorageLocks, NonPositiveTimeToLiveIsNotHeld) {
  EXPECT_FALSE(acquire("l", "a", 0));
  EXPECT_FALSE(acquire("l", "a", -5));
  EXPECT_TRUE(acquire("l", "b"));
}

TEST(LocksRule, HeldMeansTheCallersUnexpiredRow) {
  const LockInfo row{"l", "a", 100, 200};
  EXPECT_TRUE(sql_common::lock_held_by(row, "a", 199));
  EXPECT_FALSE(sql_common::lock_held_by(row, "a", 200));
  EXPECT_FALSE(sql_common::lock_held_by(row, "b", 150));
}

TEST_P(StorageLocks, HugeTimeToLiveSaturates) {
  ASSERT_TRUE(acquire("l", "a", INT64_MAX));
  EXPECT_EQ(info("l")->expires_at, INT64_MAX);
  ASSERT_TRUE(extend("l", "a", INT64_MAX));
  EXPECT_EQ(info("l")->expires_at, INT64_MAX);
}

// Counters in memory shared with a forked child, to catch two holders at once.
struct Witness {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> errors{0};
};

// Takes the lock `rounds` times as `owner`, each time checking that nobody else is inside, then
// gives it up: by release on even rounds, by letting it expire (extend into the past) on odd ones,
// so the next holder takes over an expired row. Gives up after two minutes.
void contend(const Storage& storage, const std::string& owner, int rounds, Witness& w) {
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int held = 0, attempts = 0; held < rounds; ++attempts) {
    if (std::chrono::steady_clock::now() > give_up_at) {
      ADD_FAILURE() << owner << " gave up after " << attempts << " attempts";
      w.errors.fetch_add(1);
      return;
    }
    auto got = acquire_lock(storage, "contended", owner, kMinute);
    if (!got.ok()) {
      ADD_FAILURE() << owner << ": " << got.error().to_string();
      w.errors.fetch_add(1);
      return;
    }
    if (!*got) {
      // A waiting owner polls with a pause, as callers of the lock do, so the holder gets its turn.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    if (w.inside.fetch_add(1) != 0) w.overlaps.fetch_add(1);
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    w.inside.fetch_sub(1);
    auto given_up =
        held % 2 == 0 ? release_lock(storage, "contended", owner) : extend_lock(storage, "contended", owner, -1);
    if (!given_up.ok() || !*given_up) {
      ADD_FAILURE() << owner << " could not give up the lock: "
                    << (given_up.ok() ? std::string("not held") : given_up.error().to_string());
      w.errors.fetch_add(1);
    }
    ++held;
  }
}

TEST_P(StorageLocks, ThreadsNeverHoldTheLockTogether) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  Witness w;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      contend(storage(), "thread-" + std::to_string(t), kRounds, w);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(w.errors.load(), 0);
  EXPECT_EQ(w.overlaps.load(), 0);
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageLocks, ::korvel::testing::kAllBackends);

// Two processes on one SQLite file.
class SqliteLocksFile : public testing::SqliteStorageTest {};

TEST_F(SqliteLocksFile, ProcessesNeverHoldTheLockTogether) {
  constexpr int kRounds = 40;
  void* shared = mmap(nullptr, sizeof(Witness), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* w = new (shared) Witness();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(go[1]);
    int code = 0;
    {
      auto s = storage::open_sqlite(sqlite_path(), false);
      char byte = 0;
      if (!s.ok()) code = 2;
      else if (read(go[0], &byte, 1) != 1) code = 3;
      else contend(*s, "child", kRounds, *w);
    }
    _exit(code);
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  contend(storage(), "parent", kRounds, *w);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(w->errors.load(), 0);
  EXPECT_EQ(w->overlaps.load(), 0);
  w->~Witness();
  munmap(shared, sizeof(Witness));
}

}  // namespace
}  // namespace korvel::storage
