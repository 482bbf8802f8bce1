// Settings on every storage backend: plain writes, listing, deletion and compare-and-set,
// including many writers racing on one key.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock/clock.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Exercises the settings functions of the storage layer through a parameterized fixture, so the
// tests run against each backend in turn. One test follows a key through write, overwrite, listing
// and deletion, and a table-driven test checks compare-and-set by resetting one key before each
// case. The last two tests race threads on a single key: a latch releases the threads together,
// each thread writes only its own vector slot, and the main thread reads the slots after joining.
class StorageSettings : public testing::StorageBackendTest {
 protected:
  // A failed read also comes back as nullopt, the value of an unset key; only the recorded test
  // failure tells the two apart.
  std::optional<std::string> value_of(const std::string& key) {
    auto got = get_setting(storage(), key);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : std::nullopt;
  }
};

TEST_P(StorageSettings, SetListAndDelete) {
  // The clock is read on both sides of the writes, so the stored update time can be bounded
  // without knowing it exactly.
  const int64_t before = clock::now_ms();
  ASSERT_TRUE(set_setting(storage(), "a", "1").ok());
  ASSERT_TRUE(set_setting(storage(), "b", "2").ok());
  ASSERT_TRUE(set_setting(storage(), "a", "3").ok());
  const int64_t after = clock::now_ms();
  EXPECT_EQ(value_of("a"), "3");
  if (sql_backend()) {  // Redis keeps no update time
    const int64_t updated = scalar("SELECT updated_at FROM dashboard_settings WHERE key = 'a'");
    EXPECT_GE(updated, before);
    EXPECT_LE(updated, after);
  }

  auto all = list_settings(storage());
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(*all, (std::unordered_map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

  auto deleted = delete_setting(storage(), "a");
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  // Deleting an absent key still succeeds; the boolean inside the result says whether anything was
  // removed.
  deleted = delete_setting(storage(), "a");
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
  EXPECT_EQ(value_of("a"), std::nullopt);
  EXPECT_EQ(value_of("b"), "2");
}

TEST_P(StorageSettings, CompareAndSetWritesOnlyOnTheExpectedValue) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    bool written;
  };
  const std::vector<Case> cases = {
      {"unset key, expected unset", std::nullopt, std::nullopt, true},
      {"set key, expected unset", "old", std::nullopt, false},
      {"matching value", "old", "old", true},
      {"value changed meanwhile", "old", "other", false},
      {"unset key, expected a value", std::nullopt, "old", false},
      {"empty text is a value", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one key, so the value left by the previous case must go first. Only success
    // is checked, because the key may already be absent.
    ASSERT_TRUE(delete_setting(storage(), "k").ok());
    if (c.stored) {
      ASSERT_TRUE(set_setting(storage(), "k", *c.stored).ok());
    }
    auto got = set_setting_if(storage(), "k", c.expected, "new");
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.written);
    // A refused write is a successful call that returns false, and the old value must survive it:
    // with "old" stored and "other" expected, the key still reads "old".
    EXPECT_EQ(value_of("k"), c.written ? std::optional<std::string>("new") : c.stored);
  }
}

// Each thread adds one to a counter setting again and again by compare-and-set, retrying on a lost
// race; a lost update would leave the counter short of the number of successful writes.
TEST_P(StorageSettings, ConcurrentCompareAndSetNeverLosesAnUpdate) {
  constexpr int kThreads = 6;
  constexpr int kIncrements = 40;
  ASSERT_TRUE(set_setting(storage(), "counter", "0").ok());
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<int> lost_races(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The header has no increment: `done` advances only after a successful write, so a lost race
      // rereads the counter and tries again.
      for (int done = 0; done < kIncrements;) {
        auto current = get_setting(storage(), "counter");
        if (!current.ok() || !current->has_value()) {
          failures[t] = current.ok() ? "counter vanished" : current.error().to_string();
          return;
        }
        const std::string next = std::to_string(std::stoi(**current) + 1);
        auto written = set_setting_if(storage(), "counter", **current, next);
        if (!written.ok()) {
          failures[t] = written.error().to_string();
          return;
        }
        if (*written) ++done;
        else ++lost_races[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  // 6 threads with 40 successful writes each must leave exactly 240.
  EXPECT_EQ(value_of("counter"), std::to_string(kThreads * kIncrements));
}

TEST_P(StorageSettings, ExactlyOneOfManyFirstWritersWins) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // -1 marks a failed call, 0 a lost race and 1 a win. Distinct int elements may be written
  // concurrently without a lock, which vector<bool> does not allow.
  std::vector<int> won(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // An expected value of nullopt means the key must be unset, so the first write to land makes
      // the others fail.
      auto got = set_setting_if(storage(), "leader", std::nullopt, "w" + std::to_string(t));
      won[t] = got.ok() ? (*got ? 1 : 0) : -1;
    });
  }
  for (auto& th : threads) th.join();
  int winners = 0;
  int winner = -1;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_NE(won[t], -1) << "thread " << t << " failed";
    if (won[t] == 1) {
      ++winners;
      winner = t;
    }
  }
  // This must be fatal: without exactly one winner, the name built below would be meaningless.
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(value_of("leader"), "w" + std::to_string(winner));
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageSettings, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
