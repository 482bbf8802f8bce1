// The Redis backend's own rules: key layout, the open's backfill and refusals, the server-side
// forms of settings, locks, breakers, execution claims and workers, and push dispatch. Runs
// against KORVEL_TEST_REDIS_URL; each test starts from an emptied database.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/execution_claims.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/push.h"
#include "core/storage/redis_backend/workers.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_test_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

redis::Store test_store() { return redis::Store{"korvel:", nullptr, nullptr}; }

TEST(RedisKeysTest, SegmentsChannelsAndKeysFollowTheLayout) {
  const redis::Store b = test_store();
  const std::pair<std::optional<std::string>, std::string> segments[] = {
      {std::nullopt, "-"},
      {"tenant1", "7:tenant1"},
      {"", "0:"},
      {"\xe2\x82\xac\xe2\x82\xac", "6:\xe2\x82\xac\xe2\x82\xac"},  // two 3-byte characters
      {"a:b", "3:a:b"},
  };
  for (const auto& [ns, seg] : segments) EXPECT_EQ(namespace_segment(ns), seg);

  EXPECT_EQ(notify_channel(b, "tenant", "emails"), "korvel:notify:6:tenant:emails");
  EXPECT_EQ(notify_channel(b, std::nullopt, "emails"), "korvel:notify:-:emails");
  EXPECT_EQ(notify_channel(b, std::nullopt, "a:b"), "korvel:notify:-:a:b");
  EXPECT_EQ(paused_queues_key(b, std::nullopt), "korvel:queues:paused");
  EXPECT_EQ(paused_queues_key(b, ""), "korvel:queues:paused:0:");
  EXPECT_EQ(key(b, {"jobs", "by_ns", "backfilled"}), "korvel:jobs:by_ns:backfilled");
  EXPECT_EQ(key(b, {"job", ""}), "korvel:job:");
  EXPECT_EQ(key(b, {"lock", "*"}), "korvel:lock:*");
  EXPECT_EQ(key(b, {"jobs"}), "korvel:jobs");
  EXPECT_TRUE(claim_settle_keys(b, {}).empty());
  EXPECT_EQ(claim_settle_keys(b, {"x", "y"}), (std::vector<std::string>{"korvel:claim_settle:x", "korvel:claim_settle:y"}));
}

TEST(RedisPushTest, WakePayloadsParseAsOneSignedDecimal) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"42", 42}, {"  42\n", 42}, {"+42", 42}, {"-42", -42}, {"9223372036854775807", INT64_MAX},
      {"", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt}, {"+-4", std::nullopt},
      {"4.2", std::nullopt}, {"abc", std::nullopt}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(parse_wake_payload(payload), want) << payload;
  std::vector<int64_t> delays;
  std::chrono::milliseconds d = kListenerFirstDelay;
  for (int i = 0; i < 8; ++i) {
    delays.push_back(d.count());
    d = listener_next_delay(d);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST(RedisClaimScriptsTest, EpochPlaceholderIsBoundEverywhere) {
  EXPECT_EQ(bind_epoch_placeholder("a ARGV[EPOCH] b ARGV[EPOCH]", "ARGV[6]"), "a ARGV[6] b ARGV[6]");
  EXPECT_EQ(bind_epoch_placeholder("no placeholder", "ARGV[6]"), "no placeholder");
  EXPECT_EQ(claim_check_script(false, 7).find("ARGV[EPOCH]"), std::string::npos);
  EXPECT_NE(claim_check_script(true, 9).find("ARGV[9]"), std::string::npos);
}

class RedisBackendTest : public ::testing::Test, public testing::StorageFixture {
 protected:
  void SetUp() override { open_backend(testing::Backend::Redis); }
  const RedisBackend& backend() const { return std::get<RedisBackend>(storage().backend); }
  redis::Connection& raw() {
    if (!raw_) raw_.emplace(redis::testing::redis_test_connection());
    return *raw_;
  }
  std::optional<std::string> get(const std::string& k) {
    auto r = raw().query(Command("GET").arg(k));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r->view().optional_text() : std::nullopt;
  }
  int64_t number(Command c) {
    auto r = raw().query(c);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r->view().integer() : -1;
  }
  void put_job(const Job& job) {
    ASSERT_TRUE(raw().query(Command("SET").arg("korvel:job:" + job.id).arg(job.write_json())).ok());
    ASSERT_TRUE(raw().query(Command("ZADD").arg("korvel:jobs:all").arg(job.created_at).arg(job.id)).ok());
  }

  std::optional<redis::Connection> raw_;
};

Job job_in(std::string id, std::optional<std::string> ns, JobStatus status = JobStatus::Pending, int32_t retry = 0) {
  Job j;
  j.id = std::move(id);
  j.queue = "default";
  j.task_name = "task";
  j.ns = std::move(ns);
  j.status = status;
  j.retry_count = retry;
  j.created_at = 1;
  return j;
}

TEST_F(RedisBackendTest, OpeningBackfillsTheNamespaceIndexOnceAndPassesOverABadDocument) {
  EXPECT_EQ(get("korvel:jobs:by_ns:backfilled"), "1");  // a fresh database
  const std::string url = *testing::redis_url_for_tests();

  ASSERT_TRUE(raw().query(Command("DEL").arg("korvel:jobs:by_ns:backfilled")).ok());
  put_job(job_in("j1", "tenant"));
  put_job(job_in("j2", std::nullopt));
  ASSERT_TRUE(raw().query(Command("ZADD").arg("korvel:jobs:all").arg(1).arg("no-document")).ok());
  ASSERT_TRUE(open_redis(url).ok());
  EXPECT_EQ(get("korvel:jobs:by_ns:backfilled"), "1");
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:jobs:by_ns:6:tenant").arg("j1")), 1);
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:jobs:by_ns:-").arg("j2")), 1);
  EXPECT_EQ(number(Command("EXISTS").arg("korvel:jobs:by_ns:-").arg("korvel:jobs:by_ns:6:tenant")), 2);

  // Any stored flag, the empty text too, skips the backfill.
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:jobs:by_ns:backfilled").arg("")).ok());
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:job:j3").arg("{not json")).ok());
  ASSERT_TRUE(raw().query(Command("ZADD").arg("korvel:jobs:all").arg(1).arg("j3")).ok());
  ASSERT_TRUE(open_redis(url).ok());

  // A job that cannot be read never stops the open: it stays as stored, out of the index.
  ASSERT_TRUE(raw().query(Command("DEL").arg("korvel:jobs:by_ns:backfilled")).ok());
  auto opened = open_redis(url);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(get("korvel:jobs:by_ns:backfilled"), "1");
  EXPECT_EQ(get("korvel:job:j3"), "{not json");
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:jobs:by_ns:-").arg("j3")), 0);
}

TEST(RedisOpenTest, RefusalsNeverShowThePasswordAndNameTheServerTheyCouldNotReach) {
  struct Case {
    const char* url;
    const char* prefix;
    const char* suffix;
  };
  const Case cases[] = {
      {"rediss://u:hunter2@127.0.0.1:6379/0", "config error: Redis connection error: can't connect with TLS, the feature is not enabled", ""},
      {"redis://:hunter2@127.0.0.1:1/0", "config error: Redis connection error: ", " (server 127.0.0.1:1/0)"},
      {"redis+unix:///nonexistent/korvel.sock?pass=hunter2", "config error: Redis connection error: ",
       " (server unix:/nonexistent/korvel.sock/0)"},
      {"redis//hunter2", "config error: Redis connection error: Redis URL did not parse", ""},
  };
  for (const auto& [url, prefix, suffix] : cases) {
    auto opened = open_redis(url);
    ASSERT_FALSE(opened.ok()) << url;
    EXPECT_EQ(opened.error().kind(), ErrorKind::Config);
    EXPECT_TRUE(opened.error().to_string().starts_with(prefix)) << opened.error().to_string();
    EXPECT_TRUE(opened.error().to_string().ends_with(suffix)) << opened.error().to_string();
    EXPECT_EQ(opened.error().to_string().find("hunter2"), std::string::npos);
  }
}

TEST_F(RedisBackendTest, SettingsCompareAndSetLocksAndBreakersKeepTheirKeys) {
  EXPECT_FALSE(*set_setting_if(storage(), "cfg", "x", "v0"));
  EXPECT_TRUE(*set_setting_if(storage(), "cfg", std::nullopt, "v1"));
  EXPECT_FALSE(*set_setting_if(storage(), "cfg", std::nullopt, "v1"));
  EXPECT_TRUE(*set_setting_if(storage(), "cfg", "v1", "v2"));
  auto stored = raw().query(Command("HGET").arg("korvel:dashboard:settings").arg("cfg"));
  EXPECT_EQ(*stored->view().text(), "v2");

  ASSERT_TRUE(*acquire_lock(storage(), "korvel:reaper", "w1", 60000));
  auto info = get_lock_info(storage(), "korvel:reaper");
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ(number(Command("PEXPIRETIME").arg("korvel:lock:korvel:reaper")), (*info)->expires_at);
  EXPECT_TRUE(*extend_lock(storage(), "korvel:reaper", "w1", 90000));
  info = get_lock_info(storage(), "korvel:reaper");
  EXPECT_EQ(number(Command("PEXPIRETIME").arg("korvel:lock:korvel:reaper")), (*info)->expires_at);

  // A short lease is removed by the server itself.
  ASSERT_TRUE(*acquire_lock(storage(), "short", "w1", 30));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (get_lock_info(storage(), "short")->has_value() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(get_lock_info(storage(), "short")->has_value());
  EXPECT_FALSE(*extend_lock(storage(), "short", "w1", 1000));
  EXPECT_FALSE(*release_lock(storage(), "short", "w1"));

  // A stored field that does not parse reads as 0; the reap removes only what is due.
  ASSERT_TRUE(raw().query(Command("HSET").arg("korvel:lock:odd").arg("owner_id").arg("w").arg("acquired_at").arg("x")
                              .arg("expires_at").arg("5")).ok());
  EXPECT_EQ((*get_lock_info(storage(), "odd"))->acquired_at, 0);
  EXPECT_EQ((*get_lock_info(storage(), "odd"))->lock_name, "odd");
  EXPECT_EQ(*reap_expired_locks(storage(), 4), 0);
  EXPECT_EQ(*reap_expired_locks(storage(), 5), 1);

  CircuitBreakerState all;
  all.task_name = "all";
  auto refused = save_circuit_breaker(storage(), all);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_EQ(number(Command("EXISTS").arg("korvel:cb:all")), 0);

  CircuitBreakerState t;
  t.task_name = "t";
  ASSERT_TRUE(save_circuit_breaker(storage(), t).ok());
  CircuitBreakerState gone;
  gone.task_name = "gone";
  ASSERT_TRUE(save_circuit_breaker(storage(), gone).ok());
  ASSERT_TRUE(raw().query(Command("DEL").arg("korvel:cb:gone")).ok());
  auto listed = list_circuit_breakers(storage());
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().task_name, "t");

  // A bucket's document records the latest call and is written also when the take is refused.
  EXPECT_TRUE(*acquire_rate_limit(storage(), "k", 2, 2, 0));
  EXPECT_FALSE(*acquire_rate_limit(storage(), "k", 1, 2, 0));
  EXPECT_NE(get("korvel:rate_limit:k")->find("\"tokens\":0"), std::string::npos) << *get("korvel:rate_limit:k");
}

TEST_F(RedisBackendTest, ClaimsCarryOwnerTimeAndEpochAndTheFenceReadsThem) {
  const redis::Store& b = backend();
  auto first = claim_execution(b, "j1", "host:42");
  ASSERT_TRUE(first.ok() && first->has_value());
  const std::string value = *get("korvel:exec_claim:j1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(value, m, std::regex(R"(host:42:(\d+)\.(\d+))"))) << value;
  EXPECT_EQ(m[2].str(), std::to_string(**first));
  EXPECT_GE(**first, 0);
  const int64_t pttl = number(Command("PTTL").arg("korvel:exec_claim:j1"));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, kClaimTtlMs);
  auto second = claim_execution(b, "j1", "other");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(*get("korvel:exec_claim:j1"), value);

  auto batch = claim_execution_batch(b, {"j1", "j2"}, "w");
  ASSERT_TRUE(batch.ok());
  EXPECT_FALSE((*batch)[0].has_value());
  EXPECT_TRUE((*batch)[1].has_value());
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:exec_claims:by_time")), 2);

  put_job(job_in("run", std::nullopt, JobStatus::Running, 1));
  put_job(job_in("ns-run", "acme", JobStatus::Running, 0));
  put_job(job_in("pending", std::nullopt, JobStatus::Pending, 1));
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:exec_claim:run").arg("w1:5.42")).ok());
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:exec_claim:ns-run").arg("a:b:w1:5")).ok());
  struct Case {
    const char* name;
    const char* job;
    const char* owner;
    int32_t retry;
    std::optional<int64_t> epoch;
    std::optional<std::string> ns;
    bool lost;
  };
  const Case cases[] = {
      {"owner and epoch", "run", "w1", 1, 42, std::nullopt, false},
      {"owner without an epoch", "run", "w1", 1, std::nullopt, std::nullopt, false},
      {"another epoch", "run", "w1", 1, 43, std::nullopt, true},
      {"another owner", "run", "w2", 1, 42, std::nullopt, true},
      {"another attempt", "run", "w1", 2, 42, std::nullopt, true},
      {"any owner, this claim", "run", "", 1, 42, std::nullopt, false},
      {"any owner, another epoch", "run", "", 1, 43, std::nullopt, true},
      {"namespace of a job without one", "run", "w1", 1, 42, "acme", true},
      {"owner holding colons, claim without epoch", "ns-run", "a:b:w1", 0, 7, "acme", false},
      {"pending job", "pending", "w1", 1, std::nullopt, std::nullopt, true},
      {"no document", "missing", "w1", 0, std::nullopt, std::nullopt, true},
      {"no claim", "ns-run", "x", 0, std::nullopt, std::nullopt, true},
  };
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:job:nc").arg(job_in("nc", std::nullopt, JobStatus::Running).write_json())).ok());
  for (const Case& c : cases) {
    auto lost = check_claim_fence(storage(), c.job, c.owner, c.retry, c.epoch, c.ns);
    ASSERT_TRUE(lost.ok()) << c.name << ": " << lost.error().to_string();
    EXPECT_EQ(*lost, c.lost) << c.name;
  }
  EXPECT_FALSE(*check_claim_fence(storage(), "nc", "anyone", 0, 9, std::nullopt));  // no claim: holds

  auto stale = reclaim_execution(storage(), "run", "w9", "w2");
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->reclaimed);
  EXPECT_EQ(*get("korvel:exec_claim:run"), "w1:5.42");
  auto moved = reclaim_execution(storage(), "run", "w1", "w2");
  ASSERT_TRUE(moved.ok() && moved->reclaimed);
  EXPECT_TRUE(get("korvel:exec_claim:run")->starts_with("w2:"));
  EXPECT_TRUE(get("korvel:exec_claim:run")->ends_with("." + std::to_string(moved->epoch)));

  // Purge: a claim at the cutoff goes; one whose settle deadline lies ahead stays.
  ASSERT_TRUE(raw().query(Command("DEL").arg("korvel:exec_claims:by_time")).ok());
  ASSERT_TRUE(raw().query(Command("ZADD").arg("korvel:exec_claims:by_time").arg(100).arg("a").arg(100).arg("b")
                              .arg(200).arg("c")).ok());
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:claim_settle:b").arg(clock::now_ms() + 1000)).ok());
  EXPECT_EQ(*purge_execution_claims(storage(), 100), 1);
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:exec_claims:by_time")), 2);

  // Settle guards: a deadline equal to the given time is cleared; none stored keeps.
  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:claim_settle:run").arg(500)).ok());
  EXPECT_TRUE(*clear_claim_settle(storage(), "run", SettleGuard::deadline_passed(499), std::nullopt));
  EXPECT_FALSE(*clear_claim_settle(storage(), "run", SettleGuard::deadline_passed(500), std::nullopt));
  EXPECT_TRUE(*clear_claim_settle(storage(), "run", SettleGuard::always(), std::nullopt));
}

TEST_F(RedisBackendTest, WorkerRegistryReapsOnlyTheSilentAndTheReapedRegisterAgain) {
  WorkerRegistration reg;
  reg.worker_id = "w1";
  reg.queues = "default";
  reg.threads = 2;
  ASSERT_TRUE(register_worker(storage(), reg).ok());
  auto listed = list_workers(storage(), std::nullopt);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().pid, std::nullopt);
  EXPECT_EQ(listed->front().hostname, std::nullopt);
  EXPECT_EQ(listed->front().status, "active");

  reg.worker_id = "silent";
  ASSERT_TRUE(register_worker(storage(), reg).ok());
  ASSERT_TRUE(raw().query(Command("HSET").arg("korvel:worker:silent").arg("last_heartbeat").arg(clock::now_ms() - 31000)).ok());
  auto reaped = reap_dead_workers(storage());
  ASSERT_TRUE(reaped.ok());
  EXPECT_EQ(*reaped, std::vector<std::string>{"silent"});
  EXPECT_TRUE(reap_dead_workers(storage())->empty());

  // The reaped worker's next heartbeat answers that it is gone.
  auto beat = worker_heartbeat(storage(), "silent", std::nullopt);
  ASSERT_TRUE(beat.ok());
  EXPECT_EQ(*beat, std::nullopt);
  EXPECT_EQ(*worker_heartbeat(storage(), "w1", std::nullopt), false);

  // Draining respects the namespace.
  reg.worker_id = "tenant-worker";
  reg.ns = "tenant";
  ASSERT_TRUE(register_worker(storage(), reg).ok());
  EXPECT_FALSE(*request_worker_drain(storage(), "tenant-worker", std::nullopt));
  EXPECT_FALSE(*request_worker_drain(storage(), "tenant-worker", "other"));
  EXPECT_TRUE(*request_worker_drain(storage(), "tenant-worker", "tenant"));
  EXPECT_EQ(*worker_heartbeat(storage(), "tenant-worker", std::nullopt), true);
}

TEST_F(RedisBackendTest, PublishWakesTheListenerAndRefusedPublishesStillEnqueue) {
  redis::testing::WakeRecorder wakes;
  Listener listener(backend(), notify_channels(backend(), "tenant", {"emails"}), wakes.offer());
  listener.start();
  ASSERT_TRUE(wakes.wait_for(1));  // the subscribe's own wake, without a time
  ASSERT_TRUE(raw().query(Command("PUBLISH").arg("korvel:notify:6:tenant:emails").arg("42")).ok());
  ASSERT_TRUE(wakes.wait_for(2));
  listener.stop();
  EXPECT_EQ(wakes.at(0), std::nullopt);
  EXPECT_EQ(wakes.at(1), 42);

  // A user without PUBLISH: the enqueue pipeline stands, the refusal is tolerated.
  const std::string user = "korvel-test-nopublish-" + std::to_string(::getpid());
  ASSERT_TRUE(raw().query(Command{"ACL", "SETUSER"}.arg(user).arg("on").arg(">pw").arg("~*").arg("&*").arg("+@all")
                              .arg("-publish")).ok());
  redis::ConnectSettings settings = redis::testing::redis_test_settings();
  settings.user = user;
  settings.password = "pw";
  auto limited = redis::Connection::open(settings, redis::kPooledTimeouts);
  ASSERT_TRUE(limited.ok()) << limited.error().to_string();
  redis::Pipeline enqueue;
  enqueue.add(Command("SADD").arg("korvel:test:set").arg("j1"), true);
  publish_enqueue_wake(backend(), enqueue, std::nullopt, "emails", 42);
  EXPECT_TRUE(push_dispatch_wake(backend(), enqueue, *limited).ok());
  EXPECT_TRUE(backend().wake_refusal_logged->load());
  EXPECT_TRUE(push_dispatch_wake(backend(), enqueue, *limited).ok());
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:test:set").arg("j1")), 1);

  ASSERT_TRUE(raw().query(Command("SET").arg("korvel:test:str").arg("x")).ok());
  redis::Pipeline broken;
  broken.add(Command("SADD").arg("korvel:test:str").arg("j1"), true);
  publish_enqueue_wake(backend(), broken, std::nullopt, "emails", 42);
  EXPECT_FALSE(push_dispatch_wake(backend(), broken, *limited).ok());
  ASSERT_TRUE(raw().query(Command{"ACL", "DELUSER"}.arg(user)).ok());
}

}  // namespace
}  // namespace korvel::storage::redis_backend
