// Namespace quotas at enqueue on a real SQLite file: admission (keys, max_pending, enqueue rate,
// unreadable quotas, the quota cache) and the gate that stores admitted requests and records shed
// ones as dead letters.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/admission/admission.h"
#include "core/records/dead_letter_rules.h"
#include "core/storage/listings.h"
#include "core/storage/quota_cache.h"
#include "core/quota_gate/quota_gate.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel {
namespace {

using testing::request;

// Fixture that seeds and inspects the database around the gate: quotas and pending jobs go in
// through storage calls, the gated call under test runs, then counts and dead-letter columns are
// read back.
class QuotaGate : public testing::SqliteStorageTest {
 protected:
  // Write quotas before the first gated call of a test: the handle's cache keeps an answer ~2 s.
  void set_quota(const std::optional<std::string>& ns, const std::string& json) {
    Status s = storage::set_setting(storage(), admission::quota_setting_key(ns), json);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }

  // Pending jobs stored past the gate.
  void fill(const std::optional<std::string>& ns, int n) {
    // storage::enqueue_batch applies no quota, so a namespace can be brought exactly to its limit,
    // or past it, even after set_quota has run.
    std::vector<NewJob> jobs;
    for (int i = 0; i < n; ++i) jobs.push_back(request(ns));
    auto r = storage::enqueue_batch(storage(), std::move(jobs));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // The helper returns a value, so it can't use ASSERT. On a failed count it records the failure
  // and returns -1, which no expected count equals.
  int64_t pending(const std::optional<std::string>& ns) {
    auto n = storage::count_pending_in_namespace(storage(), ns, JobStatus::Pending);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  // Counts dead letters of every namespace, so a test expecting 0 also catches an entry written
  // for the wrong one.
  int64_t dead_count() { return scalar("SELECT COUNT(*) FROM dead_letter"); }

  // One column of the dead letter of a job; absent for NULL or no entry.
  std::optional<std::string> dead_column(const std::string& column, const std::string& job_id) {
    // Both arguments are pasted into the SQL unescaped. That lets a caller pass an expression such
    // as a CAST as the column, but it means only literals and generated job ids belong here.
    auto got = rows<std::optional<std::string>>("SELECT " + column + " FROM dead_letter WHERE original_job_id = '" +
                                                    job_id + "'",
                                                [](const sql::Row& row) { return row.opt_text(0); });
    return got.empty() ? std::nullopt : got.front();
  }

  // Every later dead-letter insert fails.
  void refuse_dead_letters() {
    // ABORT fails just the inserting statement, and only on dead_letter. Writes to the jobs still
    // succeed, which is what separates a failed recording from a failed enqueue.
    exec("CREATE TRIGGER refuse_dead BEFORE INSERT ON dead_letter BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
};

// Expected twice for one shed job: as the error on the returned Job and as the error column of its
// dead letter.
const std::string kAcmeFull =
    "quota: namespace 'acme' is at max_pending 10 (10 pending), and its on_excess is drop";

TEST(QuotaKeys, SettingAndBucketKeysCarryTheNamespaceByteLength) {
  struct Case {
    // An absent namespace and an empty one are different: the first maps to "quota:default", the
    // second to "quota:ns:0:". The length prefix keeps a name containing colons unambiguous, and
    // it counts bytes, so the five-byte UTF-8 name with four characters gets 5.
    std::optional<std::string> ns;
    const char* setting;
    const char* bucket;
  };
  const Case cases[] = {
      {std::nullopt, "quota:default", "quota::-::enqueue"},
      {"", "quota:ns:0:", "quota::0:::enqueue"},
      {"acme", "quota:ns:4:acme", "quota::4:acme::enqueue"},
      {"a:b", "quota:ns:3:a:b", "quota::3:a:b::enqueue"},
      {"caf\xc3\xa9", "quota:ns:5:caf\xc3\xa9", "quota::5:caf\xc3\xa9::enqueue"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admission::quota_setting_key(c.ns), c.setting);
    EXPECT_EQ(admission::enqueue_bucket_key(c.ns), c.bucket);
  }
}

TEST_F(QuotaGate, WithoutAQuotaEveryKindStores) {
  auto plain = quota_gate::enqueue_gated(storage(), request("acme"));
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(plain->status, JobStatus::Pending);

  NewJob u = request("acme");
  u.unique_key = "u1";
  auto first = quota_gate::enqueue_unique_gated(storage(), u);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(first->created);
  // The same key again returns the job already holding it, with created false, instead of storing
  // a second one.
  auto again = quota_gate::enqueue_unique_gated(storage(), u);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->job.id, first->job.id);

  NewJob d = request(std::nullopt);
  d.debounce_key = "k";
  const records::DebounceWindow window{std::nullopt, 1000, 5000, false};
  auto debounced = quota_gate::enqueue_debounced_gated(storage(), d, window);
  ASSERT_TRUE(debounced.ok()) << debounced.error().to_string();
  EXPECT_EQ(debounced->debounce_key, "k");

  auto batch = quota_gate::enqueue_batch_gated(storage(), {request(std::nullopt), request("other")});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->size(), 2u);
  auto empty = quota_gate::enqueue_batch_gated(storage(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The plain job and the first unique one. The repeated unique call added nothing, and the
  // debounced and batch requests went to other namespaces.
  EXPECT_EQ(pending("acme"), 2);
  EXPECT_EQ(dead_count(), 0);
}

TEST_F(QuotaGate, RejectAtMaxPendingFailsWithTheQueueAndCountsAndWritesNothing) {
  set_quota("acme", R"({"max_pending":10,"on_excess":"reject"})");
  fill("acme", 10);
  auto r = quota_gate::enqueue_gated(storage(), request("acme"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::QueueFull);
  // The limit is reached at equality: with 10 pending and a maximum of 10, one more is refused.
  // The message names the queue of the request although the quota belongs to the namespace.
  EXPECT_EQ(r.error().to_string(), "queue 'default' is full: 10 pending >= max_pending 10");
  EXPECT_EQ(pending("acme"), 10);
  EXPECT_EQ(dead_count(), 0);
}

TEST_F(QuotaGate, ABatchOverMaxPendingIsJudgedWholeWithThePendingCountBeforeIt) {
  set_quota("acme", R"({"max_pending":10})");  // on_excess absent: reject
  set_quota("drop", R"({"max_pending":10,"on_excess":"drop"})");
  fill("acme", 8);
  fill("drop", 8);
  // 8 pending plus 5 requested is 13, over 10, so all five are refused although two would have
  // fitted. The message reports 8, the count before the batch, not 13.
  std::vector<NewJob> five(5, request("acme"));
  auto rejected = quota_gate::enqueue_batch_gated(storage(), five);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().to_string(), "queue 'default' is full: 8 pending >= max_pending 10");

  // The same five requests, moved to the namespace whose on_excess is drop: the call now succeeds
  // and hands back five Dead jobs instead of an error.
  for (NewJob& r : five) r.ns = "drop";
  auto shed = quota_gate::enqueue_batch_gated(storage(), five);
  ASSERT_TRUE(shed.ok()) << shed.error().to_string();
  ASSERT_EQ(shed->size(), 5u);
  for (const Job& j : *shed) {
    EXPECT_EQ(j.status, JobStatus::Dead);
    EXPECT_EQ(j.error, "quota: namespace 'drop' is at max_pending 10 (8 pending), and its on_excess is drop");
  }
  // Still 8, so no part of the batch was squeezed into the two free places.
  EXPECT_EQ(pending("drop"), 8);
  EXPECT_EQ(dead_count(), 5);
}

TEST_F(QuotaGate, DropShedsIntoADeadLetterWithTheMarkerAndKeepsTheJobsMetadata) {
  set_quota("acme", R"({"max_pending":10,"on_excess":"drop"})");
  fill("acme", 10);
  NewJob r = request("acme");
  r.metadata = R"({"origin":"test"})";
  // Taken before the call to give completed_at a lower bound: a shed job is finished the moment it
  // is refused.
  const int64_t before = clock::now_ms();
  auto shed = quota_gate::enqueue_gated(storage(), r);
  ASSERT_TRUE(shed.ok()) << shed.error().to_string();
  EXPECT_EQ(shed->status, JobStatus::Dead);
  EXPECT_EQ(shed->error, kAcmeFull);
  ASSERT_TRUE(shed->completed_at);
  EXPECT_GE(*shed->completed_at, before);
  EXPECT_EQ(shed->metadata, r.metadata);
  EXPECT_EQ(shed->ns, "acme");

  EXPECT_EQ(pending("acme"), 10);
  EXPECT_EQ(dead_count(), 1);
  EXPECT_EQ(dead_column("error", shed->id), kAcmeFull);
  // The metadata column of a shed entry is taken by the marker, so the metadata of the request
  // itself is kept apart in job_metadata. Both are checked because swapping them would lose one or
  // the other.
  EXPECT_EQ(dead_column("metadata", shed->id), std::string(records::kShedQuotaMarker));
  EXPECT_EQ(dead_column("job_metadata", shed->id), r.metadata);
  // The cast makes the flag an integer, so that reading it as text gives "1".
  EXPECT_EQ(dead_column("CAST(shed AS INTEGER)", shed->id), "1");
  EXPECT_EQ(dead_column("namespace", shed->id), "acme");
}

TEST_F(QuotaGate, OnlyTheNamespaceOverItsQuotaIsShedAndResultsKeepRequestOrder) {
  // With a maximum of 0 even the first request is over the limit, so no fill is needed.
  set_quota("full", R"({"max_pending":0,"on_excess":"drop"})");
  // This quota is for the empty namespace only. The request without a namespace, fourth in the
  // batch, has no quota and must still be stored.
  set_quota("", R"({"max_pending":0,"on_excess":"drop"})");
  auto r = quota_gate::enqueue_batch_gated(storage(), {request("full"), request("free"), request("full"),
                                                       request(std::nullopt), request("")});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 5u);
  const JobStatus expected[] = {JobStatus::Dead, JobStatus::Pending, JobStatus::Dead, JobStatus::Pending,
                                JobStatus::Dead};
  // Slot i answers request i, though shed and stored jobs take different paths; a caller pairs
  // results with requests by index.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*r)[i].status, expected[i]) << i;
  EXPECT_EQ((*r)[0].ns, "full");
  EXPECT_EQ((*r)[4].ns, "");
  EXPECT_EQ((*r)[4].error, "quota: namespace '' is at max_pending 0 (0 pending), and its on_excess is drop");
  // Two like requests shed in one batch remain separate jobs, each with its own id and dead
  // letter.
  EXPECT_NE((*r)[0].id, (*r)[2].id);
  EXPECT_EQ(pending("free"), 1);
  EXPECT_EQ(pending(std::nullopt), 1);
  EXPECT_EQ(dead_count(), 3);
}

TEST_F(QuotaGate, AShedUniqueOrDebouncedRequestClaimsNoKey) {
  NewJob u = request("acme");
  u.unique_key = "u1";
  // Stored past the gate, so a live job holds key "u1" and also fills the single place that the
  // quota below allows.
  auto held = storage::enqueue_unique(storage(), {u});
  ASSERT_TRUE(held.ok());
  set_quota("acme", R"({"max_pending":1,"on_excess":"drop"})");

  auto shed = quota_gate::enqueue_unique_gated(storage(), u);
  ASSERT_TRUE(shed.ok()) << shed.error().to_string();
  // Over quota, the request is shed rather than answered with the existing holder of its key. It
  // comes back as a new Dead job with created true and no unique_key, leaving the key with the
  // live job.
  EXPECT_TRUE(shed->created);
  EXPECT_NE(shed->job.id, held->front().job.id);
  EXPECT_EQ(shed->job.status, JobStatus::Dead);
  EXPECT_FALSE(shed->job.unique_key);

  NewJob d = request("acme");
  d.debounce_key = "k";
  const records::DebounceWindow window{std::nullopt, 1000, 5000, false};
  auto debounced = quota_gate::enqueue_debounced_gated(storage(), d, window);
  ASSERT_TRUE(debounced.ok()) << debounced.error().to_string();
  EXPECT_EQ(debounced->status, JobStatus::Dead);
  EXPECT_FALSE(debounced->debounce_key);

  // The two requests share a key but aren't deduplicated against each other, since a shed job
  // holds none: both count as created.
  auto batch = quota_gate::enqueue_unique_batch_gated(storage(), {u, u});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_TRUE((*batch)[0].created && (*batch)[1].created);
  // One unique, one debounced and two from the batch. The job stored at the start is still the
  // only pending one.
  EXPECT_EQ(dead_count(), 4);
  EXPECT_EQ(pending("acme"), 1);
}

TEST_F(QuotaGate, EnqueueRateRejectsOrShedsOnceTheBucketIsEmpty) {
  // Without on_excess the rate quota rejects, as max_pending does; the default namespace below
  // sheds instead.
  set_quota("acme", R"({"enqueue_rate":"2/m"})");
  set_quota(std::nullopt, R"({"enqueue_rate":"2/m","on_excess":"drop"})");

  // A fresh bucket is full: two pass, the third does not.
  ASSERT_TRUE(quota_gate::enqueue_gated(storage(), request("acme")).ok());
  ASSERT_TRUE(quota_gate::enqueue_gated(storage(), request("acme")).ok());
  auto third = quota_gate::enqueue_gated(storage(), request("acme"));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), ErrorKind::RateLimitExceeded);
  EXPECT_EQ(third.error().to_string(), "rate limit exceeded for: namespace 'acme' enqueue_rate 2/m");

  // A batch larger than the bucket never passes, even while the bucket is full.
  auto three = quota_gate::enqueue_batch_gated(storage(), std::vector<NewJob>(3, request(std::nullopt)));
  ASSERT_TRUE(three.ok()) << three.error().to_string();
  for (const Job& j : *three) {
    EXPECT_EQ(j.status, JobStatus::Dead);
    EXPECT_EQ(j.error, "quota: namespace 'default' is over enqueue_rate 2/m, and its on_excess is drop");
  }
  // Both pass right after the batch of three was shed, so a refused batch takes nothing from the
  // bucket. A partial charge would make this call fail.
  auto two = quota_gate::enqueue_batch_gated(storage(), std::vector<NewJob>(2, request(std::nullopt)));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->front().status, JobStatus::Pending);
  EXPECT_EQ(pending("acme"), 2);
  EXPECT_EQ(pending(std::nullopt), 2);
}

TEST_F(QuotaGate, AnUnreadableQuotaRefusesTheEnqueue) {
  // Two ways to be unreadable: valid JSON with a value out of range, and text that isn't JSON at
  // all. Either must stop the enqueue, because ignoring the quota would lift the limit.
  set_quota("acme", R"({"max_pending":-1})");
  set_quota(std::nullopt, "not json");
  auto negative = quota_gate::enqueue_gated(storage(), request("acme"));
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().kind(), ErrorKind::Config);
  EXPECT_EQ(negative.error().to_string(),
            "config error: quota for namespace acme is unreadable, refusing rather than running unlimited: "
            "config error: namespace quota max_pending must not be negative");

  // One unreadable quota fails the whole batch: the request for "free", which has no quota, isn't
  // stored either.
  auto garbled = quota_gate::enqueue_batch_gated(storage(), {request("free"), request(std::nullopt)});
  ASSERT_FALSE(garbled.ok());
  // rfind with position 0 is a prefix test. What follows the prefix is left open, so the exact
  // wording of the parse error isn't pinned.
  EXPECT_EQ(garbled.error().to_string().rfind(
                "config error: quota for namespace default is unreadable, refusing rather than running unlimited: "
                "config error: invalid namespace quota: ",
                0),
            0u)
      << garbled.error().to_string();
  EXPECT_EQ(pending("free"), 0);
  EXPECT_EQ(pending("acme"), 0);
}

TEST_F(QuotaGate, ACachedAnswerHoldsUnderTwoSecondsAndAFailedLoadKeepsTheOldEntry) {
  using std::chrono::milliseconds;
  // A cache of its own and explicit time points let the test step over expiry without sleeping.
  storage::NamespaceQuotaCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  auto none = admission::cached_namespace_quota(cache, storage(), "acme", t0);
  ASSERT_TRUE(none.ok());
  // Having no quota is itself an answer, held as a null pointer. That is why a quota written next
  // stays unseen until the entry expires.
  EXPECT_EQ(*none, nullptr);

  set_quota("acme", R"({"max_pending":5})");
  // 1999 ms is the last millisecond before expiry. A time earlier than the load, here by 5000 ms,
  // also counts as fresh rather than forcing a reload.
  for (auto at : {t0 + milliseconds(1999), t0 - milliseconds(5000)}) {
    auto still = admission::cached_namespace_quota(cache, storage(), "acme", at);
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(*still, nullptr);
  }
  // Exactly 2000 ms is already too old, so this call reloads. The new entry dates from t0 + 2000,
  // which makes it good through 3999 and expired at 4000.
  auto seen = admission::cached_namespace_quota(cache, storage(), "acme", t0 + milliseconds(2000));
  ASSERT_TRUE(seen.ok());
  ASSERT_NE(*seen, nullptr);
  EXPECT_EQ((*seen)->max_pending, 5);

  set_quota("acme", "{");
  auto cached = admission::cached_namespace_quota(cache, storage(), "acme", t0 + milliseconds(3999));
  ASSERT_TRUE(cached.ok());
  // Compares pointers, not contents: a hit returns the same shared quota object.
  EXPECT_EQ(*cached, *seen);
  // Run twice because a failed load must neither be cached nor renew the old entry. If it did
  // renew it, the second call would succeed with the stale quota.
  for (int i = 0; i < 2; ++i) {
    auto failed = admission::cached_namespace_quota(cache, storage(), "acme", t0 + milliseconds(4000));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Config);
    auto entry = cache.find("acme");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->quota, *seen);
  }
  EXPECT_EQ((*seen)->max_pending, 5);  // a caller's copy outlives its entry
}

TEST_F(QuotaGate, AFailedRecordingFailsOnlyACallThatStoredNothing) {
  set_quota("full", R"({"max_pending":0,"on_excess":"drop"})");
  refuse_dead_letters();
  auto single = quota_gate::enqueue_gated(storage(), request("full"));
  // Nothing was stored, so the recording failure can be returned as the result of the call without
  // hiding any job.
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().kind(), ErrorKind::Storage);

  auto mixed = quota_gate::enqueue_batch_gated(storage(), {request("free"), request("full")});
  // Here "free" was stored before the recording failed. An error would hide that job from the
  // caller, so the call succeeds and the shed job is still reported Dead, though it has no dead
  // letter.
  ASSERT_TRUE(mixed.ok()) << mixed.error().to_string();
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[0].status, JobStatus::Pending);
  EXPECT_EQ((*mixed)[1].status, JobStatus::Dead);
  EXPECT_EQ(pending("free"), 1);
  EXPECT_EQ(dead_count(), 0);
}

TEST_F(QuotaGate, AFacadeErrorRecordsNoShedJob) {
  set_quota("full", R"({"max_pending":0,"on_excess":"drop"})");
  NewJob orphan = request("free");
  // No job has this id, so the request passes admission, "free" having no quota, and fails only
  // when it is being stored.
  orphan.depends_on = {"00000000-0000-0000-0000-000000000000"};
  auto r = quota_gate::enqueue_batch_gated(storage(), {request("full"), orphan});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::DependencyNotFound);
  // The shed request in the same batch leaves no dead letter, as the caller got an error and no
  // result for it. Recording shed jobs must therefore not outlive a failed store of the admitted
  // ones.
  EXPECT_EQ(dead_count(), 0);
  EXPECT_EQ(pending("free"), 0);
}

}  // namespace
}  // namespace korvel
