// The Redis lock reap reads the index of lock keys by expiry, never the keyspace: with thousands of
// other keys it sends no SCAN once the index is in place, and the index follows every lock write.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/redis/command.h"
#include "core/storage/redis_backend/locks.h"
#include "tests/cpp/redis_store_fixture.h"

namespace korvel::testing {
namespace {

using redis::Command;
using storage::redis_backend::acquire_lock;
using storage::redis_backend::extend_lock;
using storage::redis_backend::get_lock_info;
using storage::redis_backend::reap_expired_locks;
using storage::redis_backend::release_lock;

// Runs the lock functions against a Redis store and compares the outcome with a raw read of the
// sorted set that orders lock keys by expiry. The reap takes its time as an argument, so a test
// makes a lock due by passing a later now, without waiting. SCAN calls are counted as a
// difference: a count whose result is dropped marks the start for the next one.
constexpr int64_t kMinute = 60000;
constexpr const char* kIndex = "korvel:locks:by_expiry";

class RedisLockReap : public RedisStoreTest {
 protected:
  int64_t scans_since() { return calls_since("scan"); }
  // A failed reap gives -1, which no expected count equals, so the caller's comparison fails too.
  int64_t reap(int64_t now) {
    auto reaped = reap_expired_locks(backend(), now);
    EXPECT_TRUE(reaped.ok()) << reaped.error().to_string();
    return reaped.ok() ? *reaped : -1;
  }
  // The index: each lock key with its score.
  std::map<std::string, int64_t> index() {
    std::map<std::string, int64_t> out;
    auto r = raw().query(Command("ZRANGE").arg(kIndex).arg(0).arg(-1).arg("WITHSCORES"));
    EXPECT_TRUE(r.ok());
    auto words = r.ok() ? r->view().text_list() : Result<std::vector<std::string>>(r.error());
    EXPECT_TRUE(words.ok());
    // The reply is flat, member then score, so the loop steps by two; a failed read leaves the map
    // empty.
    for (size_t i = 0; words.ok() && i + 1 < words->size(); i += 2) out[(*words)[i]] = std::stoll((*words)[i + 1]);
    return out;
  }
  int64_t expires_at(const std::string& name) {
    auto info = get_lock_info(backend(), name);
    EXPECT_TRUE(info.ok() && info->has_value()) << name;
    return info.ok() && info->has_value() ? (*info)->expires_at : -1;
  }
};

TEST_F(RedisLockReap, ReadsOnlyTheDueLocksOfTheIndexWithoutScanningTheKeyspace) {
  fill_unrelated_keys(5000);
  const int64_t now = clock::now_ms();
  // Gets the one walk of the store done first, so that the count taken below covers only reaps
  // that have the index.
  ASSERT_EQ(reap(now), 0);

  ASSERT_TRUE(*acquire_lock(backend(), "kept", "w", 10 * kMinute));
  ASSERT_TRUE(*extend_lock(backend(), "kept", "w", 20 * kMinute));
  ASSERT_TRUE(*acquire_lock(backend(), "persisted", "w", kMinute));
  // Without its TTL the server will not delete this key, so the reap has to, going by the recorded
  // expiry.
  send(Command("PERSIST").arg("korvel:lock:persisted"));
  ASSERT_TRUE(*acquire_lock(backend(), "released", "w", kMinute));
  ASSERT_TRUE(*release_lock(backend(), "released", "w"));
  ASSERT_TRUE(*acquire_lock(backend(), "expired", "w", kMinute));
  // Read before the DEL, since the expiry goes with the key.
  const int64_t expired_at = expires_at("expired");
  send(Command("DEL").arg("korvel:lock:expired"));  // as the server does when the lease ends
  EXPECT_EQ(index(), (std::map<std::string, int64_t>{{"korvel:lock:expired", expired_at},
                                                     {"korvel:lock:persisted", expires_at("persisted")},
                                                     {"korvel:lock:kept", expires_at("kept")}}));

  scans_since();
  // Two minutes on, both one-minute entries are past due, but only the persisted lock still has a
  // key to delete, so the count is 1 and not 2.
  EXPECT_EQ(reap(now + 2 * kMinute), 1);
  EXPECT_EQ(scans_since(), 0) << "the reap walked the keyspace";
  EXPECT_FALSE(exists("korvel:lock:persisted"));
  EXPECT_TRUE(exists("korvel:lock:kept"));
  EXPECT_EQ(index(), (std::map<std::string, int64_t>{{"korvel:lock:kept", expires_at("kept")}}))
      << "the entries of the deleted and the expired lock are dropped";
  EXPECT_EQ(reap(now + 2 * kMinute), 0);
  EXPECT_EQ(scans_since(), 0);
}

// A store written before the index existed: its first reap enters the stored locks, reaping those
// due, and the later reaps find the others through the index.
TEST_F(RedisLockReap, TheFirstReapOfAnOlderStoreEntersItsLocksOnce) {
  fill_unrelated_keys(2000);
  const int64_t now = clock::now_ms();
  // Written raw, so no index entry is made; this lock is already due by 1 ms.
  send(Command("HSET").arg("korvel:lock:due").arg("lock_name").arg("due").arg("owner_id").arg("w")
           .arg("acquired_at").arg(now - kMinute).arg("expires_at").arg(now - 1));
  send(Command("HSET").arg("korvel:lock:held").arg("lock_name").arg("held").arg("owner_id").arg("w")
           .arg("acquired_at").arg(now).arg("expires_at").arg(now + kMinute));
  send(Command("PEXPIREAT").arg("korvel:lock:held").arg(now + kMinute));
  send(Command("HSET").arg("korvel:lock:timeless").arg("owner_id").arg("w"));

  scans_since();
  EXPECT_EQ(reap(now), 1);
  EXPECT_GT(scans_since(), 0);
  EXPECT_FALSE(exists("korvel:lock:due"));
  EXPECT_EQ(index(), (std::map<std::string, int64_t>{{"korvel:lock:held", now + kMinute}}));

  // The expiry itself counts as due: held stays at now + 59999 and goes at now + 60000. The time
  // is only passed in, so the key's real TTL has not run out yet.
  EXPECT_EQ(reap(now + kMinute - 1), 0);
  EXPECT_EQ(reap(now + kMinute), 1);
  EXPECT_EQ(scans_since(), 0) << "the walk ran again";
  EXPECT_FALSE(exists("korvel:lock:held"));
  EXPECT_TRUE(exists("korvel:lock:timeless")) << "a lock with no time is never due";
  EXPECT_TRUE(index().empty());
}

}  // namespace
}  // namespace korvel::testing
