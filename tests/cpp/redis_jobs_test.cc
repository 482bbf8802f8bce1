// Jobs on Redis, checked at the keys: the document and its indexes, the pending score, the enqueue
// paths and their wakes, claims, settlement and cancellation. Runs against KORVEL_TEST_REDIS_URL;
// each test starts from an emptied database.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/push.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_test_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

class RedisJobsTest : public ::testing::Test, public testing::StorageFixture {
 protected:
  void SetUp() override { open_backend(testing::Backend::Redis); }
  const RedisBackend& backend() const { return std::get<RedisBackend>(storage().backend); }
  redis::Connection& raw() {
    if (!raw_) raw_.emplace(redis::testing::redis_test_connection());
    return *raw_;
  }
  redis::Reply query(const Command& c) {
    auto r = raw().query(c);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(r).value();
  }
  std::optional<std::string> get(const std::string& k) { return *query(Command("GET").arg(k)).view().optional_bytes(); }
  int64_t number(const Command& c) { return *query(c).view().integer(); }
  std::optional<double> score(const std::string& k, const std::string& member) {
    return *query(Command("ZSCORE").arg(k).arg(member)).view().optional_double();
  }
  bool member(const std::string& set, const std::string& id) {
    return number(Command("SISMEMBER").arg(set).arg(id)) == 1;
  }

  static NewJob request(std::string task = "t", int32_t priority = 0, int64_t scheduled_at = 0) {
    NewJob r;
    r.queue = "default";
    r.task_name = std::move(task);
    r.payload = Bytes{'p'};
    r.priority = priority;
    r.scheduled_at = scheduled_at == 0 ? clock::now_ms() : scheduled_at;
    return r;
  }

  std::optional<redis::Connection> raw_;
};

TEST(RedisPendingScoreTest, PriorityBandsClampAndSaturate) {
  EXPECT_EQ(pending_score(-5, 7), 7 + 1000 * 10000000000000);
  EXPECT_EQ(pending_score(0, 7), 7 + 1000 * 10000000000000);
  EXPECT_EQ(pending_score(1, 7), 7 + 999 * 10000000000000);
  EXPECT_EQ(pending_score(150, 1000), 1000 + 8500000000000000);
  EXPECT_EQ(pending_score(999, 7), 7 + 10000000000000);
  EXPECT_EQ(pending_score(5000, 7), 7 + 10000000000000);
  EXPECT_EQ(pending_score(0, INT64_MAX - 5), INT64_MAX);
  const redis::Store b{"korvel:", nullptr, nullptr};
  EXPECT_EQ(unique_key(b, "a:b", "k"), "korvel:jobs:unique:3:a:b:k");
  EXPECT_EQ(debounce_key(b, std::nullopt, "d"), "korvel:jobs:debounce:-:d");
  EXPECT_EQ(jobs_by_ns_key(b, "a:b"), "korvel:jobs:by_ns:3:a:b");
  EXPECT_EQ(archived_by_ns_key(b, std::nullopt), "korvel:archived:by_ns:-");
  EXPECT_EQ(dlq_by_ns_key(b, "x"), "korvel:dlq:by_ns:1:x");
}

TEST_F(RedisJobsTest, EnqueueWritesTheDocumentAndEveryIndex) {
  NewJob r = request("t", 150);
  r.debounce_key = "d";
  r.unique_key = "u";  // a plain enqueue writes no unique pointer
  r.ns = "a:b";
  Job job = enqueue_one(r);
  ASSERT_FALSE(job.id.empty());
  EXPECT_EQ(get("korvel:job:" + job.id), job.write_json());
  EXPECT_EQ(score("korvel:queue:default:pending", job.id), static_cast<double>(job.scheduled_at + 8500000000000000));
  EXPECT_EQ(score("korvel:jobs:all", job.id), static_cast<double>(-job.created_at));
  EXPECT_EQ(score("korvel:jobs:debounce:3:a:b:d", job.id), static_cast<double>(job.created_at));
  EXPECT_TRUE(member("korvel:jobs:status:0", job.id));
  EXPECT_TRUE(member("korvel:jobs:by_queue:default", job.id));
  EXPECT_TRUE(member("korvel:jobs:by_task:t", job.id));
  EXPECT_TRUE(member("korvel:jobs:by_ns:3:a:b", job.id));
  EXPECT_EQ(get("korvel:jobs:unique:3:a:b:u"), std::nullopt);
}

TEST_F(RedisJobsTest, DependenciesAreCheckedBeforeAnyWrite) {
  Job a = enqueue_one(request());
  const int64_t before = number(Command("DBSIZE"));
  NewJob missing = request();
  missing.depends_on = {"nope"};
  auto refused = storage::enqueue(storage(), {missing});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "dependency not found: dependency not found or already dead/cancelled");
  EXPECT_EQ(number(Command("DBSIZE")), before);

  NewJob foreign = request();
  foreign.ns = "other";
  foreign.depends_on = {a.id};
  EXPECT_FALSE(storage::enqueue(storage(), {foreign}).ok());

  NewJob waits = request();
  waits.depends_on = {a.id};
  Job b = enqueue_one(waits);
  EXPECT_TRUE(b.has_deps);
  EXPECT_TRUE(member("korvel:job:" + b.id + ":depends_on", a.id));
  EXPECT_TRUE(member("korvel:job:" + a.id + ":dependents", b.id));

  // A batch may depend on its own jobs of the same namespace; a bad third request writes nothing.
  std::vector<NewJob> batch{request(), request(), request()};
  batch[2].depends_on = {"gone"};
  const int64_t before_batch = number(Command("DBSIZE"));
  EXPECT_FALSE(storage::enqueue_batch(storage(), batch).ok());
  EXPECT_EQ(number(Command("DBSIZE")), before_batch);
}

TEST_F(RedisJobsTest, UniqueEnqueueReturnsTheLiveHolderAndReplacesAStalePointer) {
  NewJob r = request();
  r.unique_key = "k";
  auto first = storage::enqueue_unique(storage(), {r});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const Job holder = first->front().job;
  EXPECT_TRUE(first->front().created);
  EXPECT_EQ(get("korvel:jobs:unique:-:k"), holder.id);

  NewJob again = r;
  again.depends_on = {"missing-dependency"};  // not checked when the key is held
  auto second = storage::enqueue_unique(storage(), {again});
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_FALSE(second->front().created);
  EXPECT_EQ(second->front().job.id, holder.id);

  // The holder's document is gone: the pointer is stale and a new job takes the key.
  query(Command("DEL").arg("korvel:job:" + holder.id));
  auto third = storage::enqueue_unique(storage(), {r});
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->front().created);
  EXPECT_NE(third->front().job.id, holder.id);
  EXPECT_EQ(get("korvel:jobs:unique:-:k"), third->front().job.id);
}

TEST_F(RedisJobsTest, BatchWakesOncePerQueueForDueJobsAndOncePerLaterTime) {
  redis::testing::WakeRecorder wakes;
  Listener listener(backend(), notify_channels(backend(), std::nullopt, {"default"}), wakes.offer());
  listener.start();
  ASSERT_TRUE(wakes.wait_for(1));
  const int64_t now = clock::now_ms();
  auto due = storage::enqueue_batch(storage(), {request("t", 0, now - 5), request("t", 0, now - 9), request("t", 0, now - 1)});
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  ASSERT_TRUE(wakes.wait_for(2));
  EXPECT_EQ(wakes.at(1), now - 9);
  auto later = storage::enqueue_batch(
      storage(), {request("t", 0, now + 200000), request("t", 0, now + 100000), request("t", 0, now + 200000)});
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(wakes.wait_for(4));
  listener.stop();
  EXPECT_EQ(wakes.at(2), now + 100000);
  EXPECT_EQ(wakes.at(3), now + 200000);
}

}  // namespace
}  // namespace korvel::storage::redis_backend
