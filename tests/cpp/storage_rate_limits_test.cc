// Token buckets: the refill-and-take arithmetic, and takes on every storage backend.
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/clock/clock.h"
#include "core/sql/statements/workers_control.h"
#include "core/storage/sql_common/rate_limits.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Tests token buckets in two layers: refill_and_take as pure arithmetic on given times and levels,
// then acquire_rate_limit against real storage. The storage tests seed a row with store_bucket or
// start without one, call take, and read the row back column by column on SQL backends. The last
// test has several threads drain one shared bucket, to show that the read, refill and write of a
// take cannot interleave.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RateLimitsArithmetic, RefillCapAndTake) {
  struct Case {
    const char* name;
    double tokens;
    int64_t last_refill;
    int64_t now;
    uint32_t count;
    double max_tokens;
    double refill_rate;
    bool taken;
    double left;
  };
  // Times are in milliseconds and the rate is per second: 500 ms at rate 1 turns 2 tokens into
  // 2.5, too few for 3, and the refused take still reports the refilled 2.5. The cap applies
  // before the take: 4 plus 10 is cut to 5, and taking 1 leaves 4. In the last case now minus
  // last_refill does not fit in int64_t, so the subtraction must saturate.
  const std::vector<Case> cases = {
      {"full bucket gives one", 5, 1000, 1000, 1, 5, 1, true, 4},
      {"half a second refills half a token, not enough for three", 2, 1000, 1500, 3, 10, 1, false, 2.5},
      {"exactly enough", 3, 1000, 1000, 3, 10, 0, true, 0},
      {"refill is capped at max_tokens", 4, 0, 10000, 1, 5, 1, true, 4},
      {"a clock that went back refills nothing", 2, 5000, 1000, 1, 10, 100, true, 1},
      {"count zero is always taken", 0, 1000, 1000, 0, 5, 0, true, 0},
      {"no cap when max_tokens is NaN", 1, 0, 1000, 2, kNaN, 2, true, 1},
      {"a NaN level becomes max_tokens", kNaN, 0, 0, 1, 5, 1, true, 4},
      {"elapsed time saturates", 0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 1, 5,
       1, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sql_common::BucketTake got =
        sql_common::refill_and_take(c.tokens, c.last_refill, c.now, c.count, c.max_tokens, c.refill_rate);
    EXPECT_EQ(got.taken, c.taken);
    EXPECT_DOUBLE_EQ(got.tokens, c.left);
  }
}

// With max_tokens also NaN there is no number to replace the NaN level, and a comparison with NaN
// is false, so even a count of zero is refused.
TEST(RateLimitsArithmetic, NaNLevelWithoutCapIsNeverEnough) {
  const sql_common::BucketTake got = sql_common::refill_and_take(kNaN, 0, 0, 0, kNaN, 1);
  EXPECT_FALSE(got.taken);
  EXPECT_TRUE(std::isnan(got.tokens));
}

class StorageRateLimits : public testing::StorageBackendTest {
 protected:
  // Writes the bucket row as given.
  void store_bucket(const sql::RateLimitRow& row) {
    run(dialect() == sql::Dialect::Sqlite ? sql::replace_into_rate_limits(row) : sql::upsert_rate_limits(row));
  }

  // Returns false both for a refused take and for a storage error; the expectation inside is what
  // tells them apart in the test output.
  bool take(const std::string& key, uint32_t count, double max_tokens, double refill_rate) {
    auto got = acquire_rate_limit(storage(), key, count, max_tokens, refill_rate);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() && *got;
  }
  // The key and column go into the SQL text as they are, so pass plain names. A missing row fails
  // the size check and yields -1, which no bucket level here equals.
  double real(const std::string& key, const std::string& column) {
    auto got = rows<double>("SELECT " + column + " FROM rate_limits WHERE key = '" + key + "'",
                            [](const sql::Row& row) { return row.f64(0); });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? -1 : got.front();
  }
  int64_t last_refill(const std::string& key) {
    return scalar("SELECT last_refill FROM rate_limits WHERE key = '" + key + "'");
  }
};

TEST_P(StorageRateLimits, FirstTakeStartsFromAFullBucket) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  const int64_t before = clock::now_ms();
  // With no row stored the bucket starts at the caller's maximum: 5 less 1 leaves 4, and the
  // caller's limits are stored with it.
  EXPECT_TRUE(take("k", 1, 5, 2));
  const int64_t after = clock::now_ms();
  EXPECT_DOUBLE_EQ(real("k", "tokens"), 4);
  EXPECT_DOUBLE_EQ(real("k", "max_tokens"), 5);
  EXPECT_DOUBLE_EQ(real("k", "refill_rate"), 2);
  EXPECT_GE(last_refill("k"), before);
  EXPECT_LE(last_refill("k"), after);
}

// The caller's max_tokens and refill_rate drive the arithmetic; the stored ones are written back.
TEST_P(StorageRateLimits, ExistingBucketKeepsItsStoredLimits) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  const int64_t now = clock::now_ms();
  // The row's values are key, tokens, max_tokens, refill_rate and last_refill. The level of 1 is
  // cut to the caller's cap of 0.5, which cannot cover a take of 1, so 0.5 is written back beside
  // the stored maximum of 10.
  store_bucket(sql::RateLimitRow{"k", 1, 10, 0, now});
  EXPECT_FALSE(take("k", 1, 0.5, 0));
  EXPECT_DOUBLE_EQ(real("k", "tokens"), 0.5);
  EXPECT_DOUBLE_EQ(real("k", "max_tokens"), 10);
  EXPECT_DOUBLE_EQ(real("k", "refill_rate"), 0);
}

TEST_P(StorageRateLimits, RefusedTakeStillMovesTheRefillTime) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  // A refill time one hour ahead makes the elapsed time negative, so nothing is added and 2 tokens
  // cannot cover 3. The refused take must still pull the stored time back to the present.
  const int64_t later = clock::now_ms() + 3600000;
  store_bucket(sql::RateLimitRow{"k", 2, 10, 1, later});
  const int64_t before = clock::now_ms();
  EXPECT_FALSE(take("k", 3, 10, 1));
  EXPECT_DOUBLE_EQ(real("k", "tokens"), 2);
  EXPECT_GE(last_refill("k"), before);
  EXPECT_LT(last_refill("k"), later);
}

// Four threads make 100 takes on 60 tokens with a refill rate of 0, so time cannot add any.
// Exactly 60 must succeed: more would mean a token spent twice, fewer a token lost.
TEST_P(StorageRateLimits, ConcurrentTakesNeverSpendATokenTwice) {
  constexpr int kThreads = 4;
  constexpr int kTakes = 25;
  constexpr int kTokens = 60;
  std::latch start(kThreads);
  // Each thread writes only its own slot, and the totals are read after the joins, so the counters
  // need no lock.
  std::vector<int> taken(kThreads, 0);
  std::vector<int> errors(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kTakes; ++i) {
        auto got = acquire_rate_limit(storage(), "shared", 1, kTokens, 0);
        if (!got.ok()) ++errors[t];
        else if (*got) ++taken[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], 0);
    total += taken[t];
  }
  EXPECT_EQ(total, kTokens);
  if (sql_backend()) {
    EXPECT_DOUBLE_EQ(real("shared", "tokens"), 0);
  }
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageRateLimits, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
