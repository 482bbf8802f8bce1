// Retention of the archive on Redis as stored (the shared retention suites hold the rules on every
// backend): the TTL edge at a given now, index members whose document is gone, the resumable index
// backfills, and the sweeps of error histories (per namespace, and through their index by oldest
// record rather than the keyspace).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/archive.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/retention.h"
#include "core/storage/redis_backend/sweeps.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

class RedisRetentionTest : public testing::RedisStorageTest {
 protected:

  // An archived Complete job, completed at `completed_at`, with an error history of one entry.
  Job archived(int64_t completed_at, std::optional<int64_t> ttl = std::nullopt,
               std::optional<std::string> ns = std::nullopt) {
    Job j = make_job("default", "task", std::move(ns));
    j.status = JobStatus::Complete;
    j.completed_at = completed_at;
    j.result_ttl_ms = ttl;
    redis::Pipeline p;
    pipe_archive_job(b(), p, j, JobStatus::Running, j.write_json());
    p.add(Command("RPUSH").arg("korvel:job_errors:" + j.id).arg(R"({"id":"e","job_id":"x","attempt":0,"error":"boom","failed_at":1})"));
    run(p);
    return j;
  }
  // The index of error histories: each job id with its score.
  std::map<std::string, int64_t> error_index() {
    std::map<std::string, int64_t> out;
    auto words = testing::redis_run(Command("ZRANGE").arg("korvel:job_errors_by_oldest").arg(0).arg(-1).arg("WITHSCORES"))
                     .view().text_list();
    EXPECT_TRUE(words.ok());
    for (size_t i = 0; words.ok() && i + 1 < words->size(); i += 2) out[(*words)[i]] = std::stoll((*words)[i + 1]);
    return out;
  }
  void record_error(const std::string& job_id, int64_t failed_at) {
    Status st = record_job_error(b(), job_id, 1, "boom", std::nullopt, failed_at);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }
  // The scripts the server ran since the last call (a sweep runs one per history it reads).
  int64_t scripts_since() { return calls_since("evalsha") + calls_since("eval"); }
  bool exists(const Job& j) { return testing::redis_int(Command("EXISTS").arg("korvel:archived:" + j.id)) == 1; }
  int64_t purge(std::optional<int64_t> older_than, int64_t now, const NamespaceScope& scope = std::nullopt) {
    auto n = purge_completed_with_ttl(b(), older_than, now, scope);
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    return n.ok() ? *n : -1;
  }
};

TEST_F(RedisRetentionTest, ResultTtlsExpireStrictlyBeforeNowAndWindowsSpareUnexpiredTtls) {
  Job at_now = archived(1000, 500);
  Job past = archived(1000, 499);
  Job plain_old = archived(100);
  Job protected_old = archived(100, 1000000);
  Job recent = archived(5000);
  EXPECT_EQ(purge(std::nullopt, 1500), 1);
  EXPECT_FALSE(exists(past));
  EXPECT_TRUE(exists(at_now));
  EXPECT_TRUE(exists(plain_old));  // no window: only TTLs

  EXPECT_EQ(purge(2000, 1500), 1);
  EXPECT_FALSE(exists(plain_old));
  EXPECT_TRUE(exists(protected_old));
  EXPECT_TRUE(exists(recent));
  // The error history stays with retention.
  EXPECT_EQ(testing::redis_int(Command("LLEN").arg("korvel:job_errors:" + plain_old.id)), 1);

  testing::redis_run(Command("ZADD").arg("korvel:archived:all").arg(1).arg("gone"));
  EXPECT_EQ(purge(2000, 1500), 0);
  EXPECT_FALSE(testing::redis_run(Command("ZSCORE").arg("korvel:archived:all").arg("gone")).view().optional_double().value());
}

TEST_F(RedisRetentionTest, BackfillsAdvanceOnePagePerCallThenStop) {
  Job j = archived(100, 10);
  testing::redis_run(Command("DEL").arg("korvel:archived:expiry").arg("korvel:archived:by_ns:-"));
  EXPECT_EQ(purge(std::nullopt, 50), 0);
  EXPECT_EQ(testing::redis_run(Command("GET").arg("korvel:archived:expiry:backfilled")).view().optional_text().value(),
            "1");
  EXPECT_EQ(testing::redis_int(Command("EXISTS").arg("korvel:archived:expiry:cursor")), 0);
  EXPECT_EQ(testing::redis_int(Command("ZCARD").arg("korvel:archived:expiry")), 1);
  EXPECT_EQ(purge(std::nullopt, 200), 1);

  Job k = archived(100);
  testing::redis_run(Command("DEL").arg("korvel:archived:by_ns:-"));
  EXPECT_EQ(trim_archived_over(b(), std::nullopt, 0).value(), 1);
  EXPECT_FALSE(exists(k));
  // Once flagged, the backfill never runs again.
  Job later = archived(100);
  testing::redis_run(Command("ZREM").arg("korvel:archived:by_ns:-").arg(later.id));
  EXPECT_EQ(trim_archived_over(b(), std::nullopt, 0).value(), 0);
}

TEST_F(RedisRetentionTest, ErrorHistoriesFollowTheirJobsNamespace) {
  Job a = archived(100, std::nullopt, "a");
  Job d = archived(100);
  testing::redis_run(Command("RPUSH").arg("korvel:job_errors:orphan").arg(R"({"id":"e","job_id":"orphan","attempt":0,"error":"x","failed_at":1})"));
  const std::string recent = R"({"id":"r","job_id":"d","attempt":1,"error":"x","failed_at":20})";
  testing::redis_run(Command("RPUSH").arg("korvel:job_errors:" + d.id).arg(recent).arg("not json").arg(R"({"id":"n"})"));
  // The history of a job that cannot be read belongs to no known namespace: it is passed over.
  testing::redis_run(Command("SET").arg("korvel:job:broken").arg("{not json"));
  testing::redis_run(Command("RPUSH").arg("korvel:job_errors:broken").arg(R"({"id":"e","job_id":"broken","attempt":0,"error":"x","failed_at":1})"));
  EXPECT_EQ(purge_job_errors_in(b(), std::string("a"), 10).value(), 1);
  EXPECT_EQ(testing::redis_int(Command("EXISTS").arg("korvel:job_errors:" + a.id)), 0);
  EXPECT_EQ(testing::redis_int(Command("LLEN").arg("korvel:job_errors:" + d.id)), 4);
  EXPECT_EQ(purge_job_errors_in(b(), std::nullopt, 10).value(), 2);  // unreadable entries are passed over
  EXPECT_EQ(testing::redis_int(Command("EXISTS").arg("korvel:job_errors:orphan")), 0);
  auto kept = testing::redis_run(Command("LRANGE").arg("korvel:job_errors:" + d.id).arg(0).arg(-1)).view().text_list();
  EXPECT_EQ(kept.value(), (std::vector<std::string>{recent, "not json", R"({"id":"n"})"}));
  EXPECT_EQ(testing::redis_int(Command("LLEN").arg("korvel:job_errors:broken")), 1);
}

TEST_F(RedisRetentionTest, ErrorSweepsReadTheHistoriesTheIndexHoldsAsOld) {
  fill_unrelated_keys(5000);
  EXPECT_EQ(count_job_errors_before(b(), 0).value(), 0);  // the one walk of a fresh store
  record_error("j1", 300);
  record_error("j1", 100);
  record_error("j2", 500);
  for (int i = 0; i < 50; ++i) record_error("recent-" + std::to_string(i), 10000);
  EXPECT_EQ(error_index()["j1"], 100) << "the oldest record of the history";
  calls_since("scan");
  scripts_since();

  EXPECT_EQ(count_job_errors_before(b(), 200).value(), 1);
  EXPECT_EQ(count_job_errors_before(b(), 1000).value(), 3);
  EXPECT_EQ(scripts_since(), 3) << "a count read histories with nothing old";
  EXPECT_EQ(purge_job_errors_in(b(), std::nullopt, 200).value(), 1);
  EXPECT_EQ(error_index()["j1"], 300) << "a purged history is entered at what is left";
  EXPECT_EQ(purge_job_errors(b(), 400).value(), 1);
  EXPECT_EQ(testing::redis_int(Command("EXISTS").arg("korvel:job_errors:j1")), 0);
  EXPECT_EQ(error_index().count("j1"), 0u);
  EXPECT_EQ(purge_job_errors(b(), 1000).value(), 1);
  EXPECT_EQ(scripts_since(), 3);
  EXPECT_EQ(calls_since("scan"), 0) << "a sweep walked the keyspace";
  EXPECT_EQ(error_index().size(), 50u);
}

// A store written before the index: its first sweep enters the stored histories at their oldest
// record, once; a history with no record in it is never due.
TEST_F(RedisRetentionTest, TheFirstErrorSweepOfAnOlderStoreEntersItsHistoriesOnce) {
  fill_unrelated_keys(2000);
  const auto entry = [](const std::string& job, int64_t at) {
    return R"({"id":"e","job_id":")" + job + R"(","attempt":1,"error":"x","failed_at":)" + std::to_string(at) + "}";
  };
  testing::redis_run(Command("RPUSH").arg("korvel:job_errors:old").arg(entry("old", 50)).arg(entry("old", 20)));
  testing::redis_run(Command("RPUSH").arg("korvel:job_errors:new").arg(entry("new", 900)));
  testing::redis_run(Command("RPUSH").arg("korvel:job_errors:junk").arg("not json"));
  testing::redis_run(Command("SET").arg("korvel:job_errors:other-type").arg("x"));

  EXPECT_EQ(count_job_errors_before(b(), 100).value(), 2);
  EXPECT_GT(calls_since("scan"), 0);
  EXPECT_EQ(error_index(), (std::map<std::string, int64_t>{{"old", 20}, {"new", 900}}));
  record_error("later", 60);
  EXPECT_EQ(purge_job_errors(b(), 100).value(), 3);
  EXPECT_EQ(purge_job_errors(b(), 1000).value(), 1);
  EXPECT_EQ(calls_since("scan"), 0) << "the walk ran again";
  EXPECT_TRUE(error_index().empty());
  EXPECT_EQ(testing::redis_int(Command("LLEN").arg("korvel:job_errors:junk")), 1);
}

// A purge of one namespace's error histories reads about that namespace's histories however many
// the other namespaces hold in the same index. On a store written before the namespace indexes it
// purges the same, reading the whole index, until their backfill (taken in steps by the maintenance
// pass) has finished. A history kept by the retention purge of its job goes with the jobs without a
// namespace.
TEST_F(RedisRetentionTest, AnErrorPurgeOfOneNamespaceReadsAboutItsOwnHistories) {
  constexpr int kOthers = 2000;
  constexpr int kOwn = 10;
  // Jobs with one error each, as a store written before the namespace indexes holds them.
  const auto jobs_with_errors = [&](const std::string& ns, int count) {
    std::vector<std::string> ids;
    redis::Pipeline p;
    for (int i = 0; i < count; ++i) {
      Job j = make_job("default", "task", ns);
      pipe_insert_job(b(), p, j, j.write_json(), {});
      p.add(Command("RPUSH").arg("korvel:job_errors:" + j.id)
                .arg(R"({"id":"e","job_id":")" + j.id + R"(","attempt":0,"error":"boom","failed_at":100})"));
      p.add(Command("ZADD").arg("korvel:job_errors_by_oldest").arg(100).arg(j.id));
      ids.push_back(j.id);
    }
    run(p);
    return ids;
  };
  const std::vector<std::string> others = jobs_with_errors("b", kOthers);
  const std::vector<std::string> own = jobs_with_errors("a", kOwn);
  testing::redis_run(Command("SET").arg("korvel:job_errors_by_oldest:backfilled").arg("1"));
  EXPECT_EQ(purge_job_errors_in(b(), std::string("a"), 200).value(), kOwn);
  EXPECT_EQ(testing::redis_int(Command("EXISTS").arg("korvel:job_errors_by_ns:backfilled")), 0) << "backfilled in one go";
  for (int pass = 0; pass < 10 && testing::redis_int(Command("EXISTS").arg("korvel:job_errors_by_ns:backfilled")) == 0; ++pass) {
    ASSERT_TRUE(expire_pending_jobs(b(), 0).ok());
  }
  ASSERT_EQ(testing::redis_int(Command("EXISTS").arg("korvel:job_errors_by_ns:backfilled")), 1);
  EXPECT_EQ(testing::redis_int(Command("ZCARD").arg(job_errors_ns_index_key(b(), "b"))), kOthers);

  for (const std::string& id : own) record_error(id, 150);
  Job kept = archived(100, std::nullopt, "a");
  record_error(kept.id, 150);
  EXPECT_EQ(trim_archived_over(b(), std::string("a"), 0).value(), 1);
  calls_since("get");
  calls_since("mget");
  scripts_since();
  EXPECT_EQ(purge_job_errors_in(b(), std::string("a"), 200).value(), kOwn);
  EXPECT_LE(calls_since("get") + calls_since("mget"), 3 * (kOwn + 1) + 10) << "read other namespaces' histories";
  EXPECT_LE(scripts_since(), kOwn + 2);
  EXPECT_EQ(testing::redis_int(Command("LLEN").arg("korvel:job_errors:" + kept.id)), 2);
  EXPECT_EQ(purge_job_errors_in(b(), std::nullopt, 200).value(), 2);
  EXPECT_EQ(testing::redis_int(Command("EXISTS").arg("korvel:job_errors:" + kept.id)), 0);
  EXPECT_EQ(testing::redis_int(Command("LLEN").arg("korvel:job_errors:" + others.back())), 1);
  EXPECT_EQ(testing::redis_int(Command("ZCARD").arg("korvel:job_errors_by_oldest")), kOthers);
}

// One archived document that cannot be read, between readable ones, in every purge of the archive:
// each purge passes it over and goes on behind it, and leaves it and its index entries as stored.
TEST_F(RedisRetentionTest, AnUnreadableArchivedJobIsPassedOverByEveryPurge) {
  const std::vector<std::pair<std::string, std::function<Result<int64_t>()>>> purges = {
      {"purge_completed", [&]() -> Result<int64_t> {
         KORVEL_ASSIGN_OR_RETURN(uint64_t n, purge_completed(b(), 10000));
         return static_cast<int64_t>(n);
       }},
      {"ttl and window", [&] { return purge_completed_with_ttl(b(), 10000, 20000, std::nullopt); }},
      {"namespace window", [&] { return purge_completed_with_ttl(b(), 10000, 20000, std::string("ns")); }},
      {"trim", [&] { return trim_archived_over(b(), std::nullopt, 0); }},
  };
  for (const auto& [name, purge_now] : purges) {
    testing::redis_run(Command("FLUSHDB"));
    const bool in_ns = name == "namespace window";
    const std::optional<std::string> ns = in_ns ? std::optional<std::string>("ns") : std::nullopt;
    std::vector<Job> good;
    for (int64_t at : {100, 200}) good.push_back(archived(at, 50, ns));
    Job bad = archived(150, 50, ns);
    for (int64_t at : {300, 400}) good.push_back(archived(at, 50, ns));
    const std::string bad_key = "korvel:archived:" + bad.id;
    testing::redis_run(Command("SET").arg(bad_key).arg("{\"id\":\"x\",\"status\":"));
    const int64_t indexed = testing::redis_int(Command("ZCARD").arg("korvel:archived:all"));

    Result<int64_t> first = purge_now();
    ASSERT_TRUE(first.ok()) << name << ": " << first.error().to_string();
    EXPECT_EQ(*first, 4) << name;
    for (const Job& j : good) EXPECT_FALSE(exists(j)) << name;
    EXPECT_EQ(testing::redis_run(Command("GET").arg(bad_key)).view().optional_bytes().value(),
              std::optional<std::string>("{\"id\":\"x\",\"status\":"))
        << name;
    EXPECT_EQ(testing::redis_int(Command("ZCARD").arg("korvel:archived:all")), indexed - 4) << name;
    Result<int64_t> again = purge_now();
    ASSERT_TRUE(again.ok()) << name << ": " << again.error().to_string();
    EXPECT_EQ(*again, 0) << name;
  }
}

}  // namespace
}  // namespace korvel::storage::redis_backend
