// The worker registry on every storage backend: registration, heartbeats and drain requests, the scoped listing,
// and reaping of workers whose heartbeat went stale.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "core/storage/sql_common/workers.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Only the fields the tests need are set. The other optional ones stay empty, and no namespace
// means the default one.
WorkerRegistration registration(std::string id, std::optional<std::string> ns = std::nullopt) {
  WorkerRegistration r;
  r.worker_id = std::move(id);
  r.queues = R"(["default"])";
  r.threads = 2;
  r.ns = std::move(ns);
  return r;
}

// The helpers that use exec() or scalar() work on SQL rows, so a test that calls set_heartbeat or
// worker_count must first skip the backends without SQL.
class StorageWorkers : public testing::StorageBackendTest {
 protected:
  // ASSERT_TRUE leaves only this helper. A failed registration is recorded, but the calling test
  // runs on.
  void add(const WorkerRegistration& r) {
    Status s = register_worker(storage(), r);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }

  void set_heartbeat(const std::string& id, int64_t at) {
    exec(fmt::format("UPDATE workers SET last_heartbeat = {} WHERE worker_id = '{}'", at, id));
  }

  // The lookup goes through the scoped listing, so a worker in another namespace reads as absent;
  // pass the namespace it was registered with. EXPECT is used because ASSERT cannot return from a
  // function with a result.
  std::optional<sql::WorkerRow> row_of(const std::string& id, std::optional<std::string> ns = std::nullopt) {
    auto rows = list_workers(storage(), ns);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    if (!rows.ok()) return std::nullopt;
    for (const sql::WorkerRow& r : *rows) {
      if (r.worker_id == id) return r;
    }
    return std::nullopt;
  }

  // Three answers matter: nullopt means there is no such worker, false means it is not draining,
  // and true means it should drain. A failed call also gives nullopt but marks the test as failed.
  std::optional<bool> beat(const std::string& id, std::optional<std::string> health = std::nullopt) {
    auto r = worker_heartbeat(storage(), id, health);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::nullopt;
  }

  int64_t worker_count() { return scalar("SELECT COUNT(*) FROM workers"); }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_P(StorageWorkers, RegistrationStoresEveryFieldWithStatusActiveAndNow) {
  WorkerRegistration full = registration("w-full", "acme");
  full.tags = R"(["gpu"])";
  full.resources = R"({"db":1})";
  full.resource_health = R"({"db":"ok"})";
  full.threads = 8;
  full.hostname = "host-1";
  full.pid = 4242;
  full.pool_type = "prefork";
  full.sdk = "python";
  full.sdk_version = "1.2.3";
  full.registry_fingerprint = "abc123";

  // The two clock readings bracket both registrations, which bounds a timestamp that cannot be
  // known exactly.
  const int64_t before = clock::now_ms();
  add(full);
  add(registration("w-bare"));
  const int64_t after = clock::now_ms();

  std::optional<sql::WorkerRow> got = row_of("w-full", "acme");
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->last_heartbeat, before);
  EXPECT_LE(got->last_heartbeat, after);
  // Both stamps must come from one clock reading; two separate readings could differ by a
  // millisecond.
  EXPECT_EQ(got->started_at, got->last_heartbeat);
  // The two times are copied from the row itself, as they were checked above. The comparison then
  // covers every other field at once.
  sql::WorkerRow expected{"w-full", got->last_heartbeat, R"(["default"])", "active", R"(["gpu"])", R"({"db":1})",
                          R"({"db":"ok"})", 8, got->last_heartbeat, "host-1", 4242, "prefork", "python", "1.2.3",
                          "abc123", "acme"};
  EXPECT_EQ(*got, expected);

  std::optional<sql::WorkerRow> bare = row_of("w-bare");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->status, "active");
  // Each optional is tested for presence, not for its value, so a stored empty string or a zero
  // would fail here too.
  EXPECT_FALSE(bare->tags || bare->resources || bare->resource_health || bare->hostname || bare->pid ||
               bare->pool_type || bare->sdk || bare->sdk_version || bare->registry_fingerprint || bare->ns);
}

TEST_P(StorageWorkers, RegisteringAgainReplacesTheWholeRow) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  WorkerRegistration first = registration("w1");
  first.hostname = "old-host";
  add(first);
  ASSERT_TRUE(set_worker_status(storage(), "w1", true).ok());
  // The row is now draining, has a hostname and carries very old times. Each of these must be gone
  // after the second registration, which an update of selected columns could miss.
  exec("UPDATE workers SET started_at = 5, last_heartbeat = 5 WHERE worker_id = 'w1'");

  const int64_t before = clock::now_ms();
  add(registration("w1"));
  std::optional<sql::WorkerRow> got = row_of("w1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "active");
  EXPECT_FALSE(got->hostname.has_value());
  // An absent start time becomes 0 and fails the comparison, so this also checks that the field is
  // set.
  EXPECT_GE(got->started_at.value_or(0), before);
  EXPECT_GE(got->last_heartbeat, before);
  EXPECT_EQ(worker_count(), 1);
}

TEST_P(StorageWorkers, HeartbeatReportsDrainAndStampsHealth) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  EXPECT_EQ(beat("ghost"), std::nullopt);
  EXPECT_EQ(worker_count(), 0);  // a heartbeat never creates a row

  add(registration("w1"));
  // An old stamp shows that the beat really moves the time. The one from registration could equal
  // `before` and hide a beat that wrote nothing.
  set_heartbeat("w1", 7);
  const int64_t before = clock::now_ms();
  EXPECT_EQ(beat("w1", R"({"db":"ok"})"), false);
  EXPECT_GE(row_of("w1")->last_heartbeat, before);
  EXPECT_EQ(row_of("w1")->resource_health, R"({"db":"ok"})");

  // A beat without health clears the stored one.
  EXPECT_EQ(beat("w1"), false);
  EXPECT_FALSE(row_of("w1")->resource_health.has_value());

  auto drained = request_worker_drain(storage(), "w1", std::nullopt);
  ASSERT_TRUE(drained.ok());
  EXPECT_TRUE(*drained);
  EXPECT_EQ(beat("w1"), true);
  EXPECT_EQ(row_of("w1")->status, "draining");

  // Passing false makes the worker active again, so a drain can be undone and the next beat
  // reports it.
  ASSERT_TRUE(set_worker_status(storage(), "w1", false).ok());
  EXPECT_EQ(beat("w1"), false);
  ASSERT_TRUE(set_worker_status(storage(), "w1", true).ok());
  EXPECT_EQ(beat("w1"), true);
}

TEST_P(StorageWorkers, DrainRequestsAndListingsAreScopedToTheNamespace) {
  add(registration("w-default"));
  add(registration("w-a", "a"));
  add(registration("w-b", "b"));

  // The order counts: the refused requests for "w-a" and "w-default" come before the accepted
  // ones. No namespace means the default one and is not a wildcard, and an unknown worker yields
  // false, not an error.
  const struct {
    const char* worker;
    std::optional<std::string> ns;
    bool drained;
  } cases[] = {
      {"w-a", std::nullopt, false}, {"w-a", "b", false},      {"w-default", "a", false},
      {"w-a", "a", true},           {"w-default", std::nullopt, true}, {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = request_worker_drain(storage(), c.worker, c.ns);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.drained) << c.worker << " in " << c.ns.value_or("<default>");
  }
  EXPECT_EQ(row_of("w-b", "b")->status, "active");

  // The status setter addresses the worker by id alone.
  ASSERT_TRUE(set_worker_status(storage(), "w-b", true).ok());
  EXPECT_EQ(row_of("w-b", "b")->status, "draining");

  // The ids are sorted because the order of the listing is not part of what is checked.
  auto ids_in = [&](std::optional<std::string> ns) {
    std::vector<std::string> ids;
    auto rows = list_workers(storage(), ns);
    EXPECT_TRUE(rows.ok());
    for (const sql::WorkerRow& r : *rows) ids.push_back(r.worker_id);
    return sorted(ids);
  };
  EXPECT_EQ(ids_in(std::nullopt), std::vector<std::string>{"w-default"});
  EXPECT_EQ(ids_in("a"), std::vector<std::string>{"w-a"});
  EXPECT_EQ(ids_in("zzz"), std::vector<std::string>{});
}

TEST_P(StorageWorkers, UnregisterDeletesTheRowAndToleratesAMissingOne) {
  add(registration("w1"));
  add(registration("w2"));
  ASSERT_TRUE(unregister_worker(storage(), "w1").ok());
  // Removing the same worker twice must succeed, and "w2" must survive both calls.
  ASSERT_TRUE(unregister_worker(storage(), "w1").ok());
  EXPECT_FALSE(row_of("w1").has_value());
  EXPECT_TRUE(row_of("w2").has_value());
}

TEST_P(StorageWorkers, LivenessAndReapingMeetAtTheStaleThreshold) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  constexpr int64_t T = 1'700'000'000'000;
  add(registration("w-edge"));
  add(registration("w-older", "a"));
  set_heartbeat("w-edge", T);
  set_heartbeat("w-older", T - 1);

  // The cutoff is inclusive: a heartbeat at T is live, while T - 1 is not. Moving the cutoff to T
  // + 1 excludes both.
  auto live = list_live_workers(storage(), T);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(*live, std::vector<std::string>{"w-edge"});
  live = list_live_workers(storage(), T + 1);
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(live->empty());

  // With the clock at T + kWorkerStaleMs, "w-edge" is exactly kWorkerStaleMs old and stays, while
  // "w-older" is one millisecond older and goes. One millisecond later "w-edge" goes too, so a
  // worker that is live at the cutoff is never reaped at that same instant.
  auto reaped = sql_common::reap_dead_workers_at(pool(), T + sql_common::kWorkerStaleMs);
  ASSERT_TRUE(reaped.ok()) << reaped.error().to_string();
  EXPECT_EQ(*reaped, std::vector<std::string>{"w-older"});  // every namespace is swept
  EXPECT_TRUE(row_of("w-edge").has_value());

  reaped = sql_common::reap_dead_workers_at(pool(), T + sql_common::kWorkerStaleMs + 1);
  ASSERT_TRUE(reaped.ok());
  EXPECT_EQ(*reaped, std::vector<std::string>{"w-edge"});
  EXPECT_EQ(worker_count(), 0);

  // The reaped worker's next heartbeat reads absent; registering again makes it live once more.
  EXPECT_EQ(beat("w-edge"), std::nullopt);
  add(registration("w-edge"));
  // The same cutoff on the real clock: the fresh registration lies well inside the window.
  live = list_live_workers(storage(), clock::now_ms() - sql_common::kWorkerStaleMs);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(*live, std::vector<std::string>{"w-edge"});
}

TEST_P(StorageWorkers, ReapOnTheWallClockSparesFreshWorkers) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  add(registration("w-fresh"));
  add(registration("w-stale"));
  set_heartbeat("w-stale", 0);
  auto reaped = reap_dead_workers(storage());
  ASSERT_TRUE(reaped.ok());
  EXPECT_EQ(*reaped, std::vector<std::string>{"w-stale"});
  // The stale row went in the first sweep, so a second one has nothing to report.
  reaped = reap_dead_workers(storage());
  ASSERT_TRUE(reaped.ok());
  EXPECT_TRUE(reaped->empty());
  EXPECT_TRUE(row_of("w-fresh").has_value());
}

TEST_P(StorageWorkers, ReapSweepsMoreWorkersThanOneStatementBinds) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  // The recursive query yields 0 to 999, giving workers w0 to w999 with a heartbeat long past. The
  // reaper must delete them all and return all 1000 ids, even when it needs several statements.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
       "INSERT INTO workers (worker_id, last_heartbeat, queues, status, threads) "
       "SELECT 'w' || i, 1, '[]', 'active', 1 FROM n");
  auto reaped = reap_dead_workers(storage());
  ASSERT_TRUE(reaped.ok()) << reaped.error().to_string();
  EXPECT_EQ(reaped->size(), 1000u);
  EXPECT_EQ(worker_count(), 0);
}

// A worker that heartbeats while the reaper runs is either reaped (and told so by an absent
// heartbeat) or kept; it is never reported as reaped while its row survives.
TEST_P(StorageWorkers, ReapReportsOnlyTheRowsItDeleted) {
  if (!sql_backend()) GTEST_SKIP() << "sets up or reads stored SQL rows; the Redis form is in redis_backend_test.cc";
  add(registration("w1"));
  // Which thread wins differs from run to run, so the race is repeated. Each round starts with a
  // stale row.
  for (int round = 0; round < 40; ++round) {
    set_heartbeat("w1", 0);
    // Neither thread proceeds until both have arrived, which makes their calls overlap as closely
    // as possible.
    std::latch start(2);
    Result<std::vector<std::string>> reaped = std::vector<std::string>{};
    Result<std::optional<bool>> beaten = std::optional<bool>();
    std::thread reaper([&] {
      start.arrive_and_wait();
      reaped = reap_dead_workers(storage());
    });
    std::thread worker([&] {
      start.arrive_and_wait();
      beaten = worker_heartbeat(storage(), "w1", std::nullopt);
    });
    // Each thread writes only its own result, and both are read after the joins, so no lock is
    // needed.
    reaper.join();
    worker.join();
    ASSERT_TRUE(reaped.ok()) << reaped.error().to_string();
    ASSERT_TRUE(beaten.ok()) << beaten.error().to_string();
    const bool reported = !reaped->empty();
    const bool row_left = row_of("w1").has_value();
    // Exactly one of the two must hold. If the heartbeat comes first, the row is fresh, stays and
    // is not reported. If the reaper comes first, the row is gone, its id is reported and the
    // heartbeat reads absent.
    EXPECT_NE(reported, row_left) << "round " << round;
    EXPECT_EQ(beaten->has_value(), row_left) << "round " << round;
    // set_heartbeat only updates an existing row, so a reaped worker has to be registered again
    // before the next round.
    if (!row_left) add(registration("w1"));
  }
}

// The suite runs on every backend, and the tests that need SQL rows skip themselves at run time.
KORVEL_INSTANTIATE_BACKENDS_ON(StorageWorkers, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
