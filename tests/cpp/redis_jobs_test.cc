// Jobs on Redis, checked at the keys: the document and its indexes, the pending score, the enqueue
// paths and their wakes, claims, settlement and cancellation. Runs against KORVEL_TEST_REDIS_URL;
// each test starts from an emptied database.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/claim.h"
#include "core/storage/redis_backend/completion.h"
#include "core/storage/redis_backend/debounce.h"
#include "core/storage/redis_backend/job_errors.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/push.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_test_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

// Every test talks to the same Redis server two ways: the storage under test, opened by SetUp, and
// a separate plain connection that reads or tampers with keys directly. Expected values are
// therefore read from Redis itself and not through the code being checked.
class RedisJobsTest : public ::testing::Test, public testing::StorageFixture {
 protected:
  void SetUp() override { open_backend(testing::Backend::Redis); }
  const RedisBackend& backend() const { return std::get<RedisBackend>(storage().backend); }
  // The plain connection is opened on first use and then kept for the rest of the test, so a test
  // that never looks at a key opens none.
  redis::Connection& raw() {
    if (!raw_) raw_.emplace(redis::testing::redis_test_connection());
    return *raw_;
  }
  redis::Reply query(const Command& c) {
    auto r = raw().query(c);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(r).value();
  }
  // The Reply is a temporary that lives until the end of the return statement, so the view has to
  // be turned into the returned value within that statement. The same holds for number and score
  // below.
  std::optional<std::string> get(const std::string& k) { return *query(Command("GET").arg(k)).view().optional_bytes(); }
  int64_t number(const Command& c) { return *query(c).view().integer(); }
  std::optional<double> score(const std::string& k, const std::string& member) {
    return *query(Command("ZSCORE").arg(k).arg(member)).view().optional_double();
  }
  bool member(const std::string& set, const std::string& id) {
    return number(Command("SISMEMBER").arg(set).arg(id)) == 1;
  }

  // Zero for scheduled_at stands for the current time, so this helper cannot make a job scheduled
  // at time 0. Tests that compare due times pass their own `now`, which keeps the job's time and
  // the claim's time on one fixed value.
  static NewJob request(std::string task = "t", int32_t priority = 0, int64_t scheduled_at = 0) {
    NewJob r;
    r.queue = "default";
    r.task_name = std::move(task);
    r.payload = Bytes{'p'};
    r.priority = priority;
    r.scheduled_at = scheduled_at == 0 ? clock::now_ms() : scheduled_at;
    return r;
  }

  // Empty until raw() is first called.
  std::optional<redis::Connection> raw_;
};

// The score is scheduled_at plus (1000 - priority) bands of 10^13, with priority held to 0..999.
// Lower scores come first, so priority outranks time: priority 150 gives 850 bands,
// 8500000000000000, plus 1000. Within a band the earlier time wins.
TEST(RedisPendingScoreTest, PriorityBandsClampAndSaturate) {
  EXPECT_EQ(pending_score(-5, 7), 7 + 1000 * 10000000000000);
  EXPECT_EQ(pending_score(0, 7), 7 + 1000 * 10000000000000);
  EXPECT_EQ(pending_score(1, 7), 7 + 999 * 10000000000000);
  EXPECT_EQ(pending_score(150, 1000), 1000 + 8500000000000000);
  EXPECT_EQ(pending_score(999, 7), 7 + 10000000000000);
  EXPECT_EQ(pending_score(5000, 7), 7 + 10000000000000);
  // Adding 1000 bands to a time this close to the limit would overflow a signed 64-bit integer, so
  // the sum stops at INT64_MAX instead of wrapping to a negative score that would sort first.
  EXPECT_EQ(pending_score(0, INT64_MAX - 5), INT64_MAX);
  // Key building uses only the prefix, so the other two members can be null here and no server is
  // needed.
  const redis::Store b{"korvel:", nullptr, nullptr};
  // The namespace is written with its length in front, so a colon inside it cannot be confused
  // with the separator: "a:b" becomes "3:a:b". A job without a namespace gets "-", which no
  // length-prefixed name can equal.
  EXPECT_EQ(unique_key(b, "a:b", "k"), "korvel:jobs:unique:3:a:b:k");
  EXPECT_EQ(debounce_key(b, std::nullopt, "d"), "korvel:jobs:debounce:-:d");
  EXPECT_EQ(jobs_by_ns_key(b, "a:b"), "korvel:jobs:by_ns:3:a:b");
  EXPECT_EQ(archived_by_ns_key(b, std::nullopt), "korvel:archived:by_ns:-");
  EXPECT_EQ(dlq_by_ns_key(b, "x"), "korvel:dlq:by_ns:1:x");
}

TEST(RedisReplyTest, ALoadingServerIsTransientOtherRefusalsAreNot) {
  EXPECT_TRUE(redis::server_error("LOADING Redis is loading the dataset in memory").is_unreachable());
  EXPECT_TRUE(redis::server_error("BUSY Redis is busy running a script").is_unreachable());
  // BUSYKEY starts with the same four letters as BUSY but is a lasting refusal. Matching the error
  // on a bare "BUSY" prefix would wrongly class it as a server that will soon answer again.
  EXPECT_FALSE(redis::server_error("BUSYKEY Target key name already exists.").is_unreachable());
  EXPECT_FALSE(redis::server_error("ERR unknown command").is_unreachable());
}

// One job with a debounce key, a unique key and a namespace touches each index checked here, so a
// write dropped from the enqueue path shows up as a missing key or member.
TEST_F(RedisJobsTest, EnqueueWritesTheDocumentAndEveryIndex) {
  NewJob r = request("t", 150);
  r.debounce_key = "d";
  r.unique_key = "u";  // a plain enqueue writes no unique pointer
  r.ns = "a:b";
  Job job = enqueue_one(r);
  ASSERT_FALSE(job.id.empty());
  EXPECT_EQ(get("korvel:job:" + job.id), job.write_json());
  // Priority 150 leaves 850 bands, hence the constant. The sum stays below 2^53, so the sorted
  // set's double holds it exactly.
  EXPECT_EQ(score("korvel:queue:default:pending", job.id), static_cast<double>(job.scheduled_at + 8500000000000000));
  // Creation time is stored negated, so reading the set in ascending order gives the newest jobs
  // first.
  EXPECT_EQ(score("korvel:jobs:all", job.id), static_cast<double>(-job.created_at));
  EXPECT_EQ(score("korvel:jobs:debounce:3:a:b:d", job.id), static_cast<double>(job.created_at));
  // Status sets are named by the number of the status: 0 is Pending, and 1, used in later tests,
  // is Running.
  EXPECT_TRUE(member("korvel:jobs:status:0", job.id));
  EXPECT_TRUE(member("korvel:jobs:by_queue:default", job.id));
  EXPECT_TRUE(member("korvel:jobs:by_task:t", job.id));
  EXPECT_TRUE(member("korvel:jobs:by_ns:3:a:b", job.id));
  EXPECT_EQ(get("korvel:jobs:unique:3:a:b:u"), std::nullopt);
}

TEST_F(RedisJobsTest, DependenciesAreCheckedBeforeAnyWrite) {
  Job a = enqueue_one(request());
  // DBSIZE counts keys, not members of sets. Each stored job has a document key of its own, so an
  // unchanged count shows that the refused enqueue left no document behind.
  const int64_t before = number(Command("DBSIZE"));
  NewJob missing = request();
  missing.depends_on = {"nope"};
  auto refused = storage::enqueue(storage(), {missing});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "dependency not found: dependency not found or already dead/cancelled");
  EXPECT_EQ(number(Command("DBSIZE")), before);

  // The dependency exists, but in no namespace while this job is in "other", so it is refused just
  // as a missing one is.
  NewJob foreign = request();
  foreign.ns = "other";
  foreign.depends_on = {a.id};
  EXPECT_FALSE(storage::enqueue(storage(), {foreign}).ok());

  NewJob waits = request();
  waits.depends_on = {a.id};
  Job b = enqueue_one(waits);
  EXPECT_TRUE(b.has_deps);
  // The link is stored in both directions: the child's set says what it still waits for, and the
  // parent's set says whom to wake or cancel when the parent ends.
  EXPECT_TRUE(member("korvel:job:" + b.id + ":depends_on", a.id));
  EXPECT_TRUE(member("korvel:job:" + a.id + ":dependents", b.id));

  // A batch may depend on its own jobs of the same namespace; a bad third request writes nothing.
  std::vector<NewJob> batch{request(), request(), request()};
  // The bad request comes last, so two good ones precede it. The key count then shows that all
  // requests are checked before the first one is written.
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
  // Only the document was deleted; the unique pointer still names the old id. The enqueue must
  // look behind the pointer, or the key would stay blocked for good.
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
  // The test waits for one wake before it enqueues anything, so wake 0 does not belong to a batch
  // and the batches' wakes start at index 1.
  ASSERT_TRUE(wakes.wait_for(1));
  const int64_t now = clock::now_ms();
  auto due = storage::enqueue_batch(storage(), {request("t", 0, now - 5), request("t", 0, now - 9), request("t", 0, now - 1)});
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  ASSERT_TRUE(wakes.wait_for(2));
  // Three due jobs in one queue share a single wake, which carries the earliest of their times: of
  // now-5, now-9 and now-1 that is now-9.
  EXPECT_EQ(wakes.at(1), now - 9);
  auto later = storage::enqueue_batch(
      storage(), {request("t", 0, now + 200000), request("t", 0, now + 100000), request("t", 0, now + 200000)});
  ASSERT_TRUE(later.ok());
  // Four wakes are the first one, one for the due batch and two for this batch, whose three jobs
  // have only two distinct times. They arrive in ascending order although the batch was not
  // sorted.
  ASSERT_TRUE(wakes.wait_for(4));
  listener.stop();
  EXPECT_EQ(wakes.at(2), now + 100000);
  EXPECT_EQ(wakes.at(3), now + 200000);
}

// Bytes that are not UTF-8 in a claimed document never fail the claim's reply: in a field the claim
// checks the job is passed over in place; elsewhere (the claim does not read it) the engine's
// decoder finds it, and the job is put back Pending as stored, out of its queue's claim order. The
// good jobs claimed beside it are returned either way.
TEST_F(RedisJobsTest, TextThatIsNotUtf8PassesOverItsJobAndClaimsTheRest) {
  const int64_t now = clock::now_ms();
  for (const std::string field : {"task_name", "metadata"}) {
    // Both fields are tried within one test, so the database is emptied for each round; otherwise
    // the first round's jobs would be claimed or found in the second.
    ASSERT_TRUE(query(Command("FLUSHDB")).view().as_status().ok());
    // Priority 900 puts the damaged job ahead of the good ones, so the claim has to get past it
    // before it reaches them.
    Job bad = enqueue_one(request("t", 900, now - 10));
    std::vector<Job> good;
    for (int i = 0; i < 3; ++i) good.push_back(enqueue_one(request("t", 1, now - 5)));
    std::string doc = *get("korvel:job:" + bad.id);
    const std::string token = "\"" + field + "\":";
    const size_t at = doc.find(token) + token.size();
    // `at` is the first byte of the field's value. A value starting with 'n' is null and spans
    // four bytes; otherwise it is a string, and the end is one past its closing quote. For "t"
    // that is at + 3, so the replacement, which brings its own quotes, leaves the rest of the
    // document intact.
    const size_t end = doc[at] == 'n' ? at + 4 : doc.find('"', at + 1) + 1;
    doc.replace(at, end - at, "\"ok\xff\xfe\"");
    query(Command("SET").arg("korvel:job:" + bad.id).arg(doc));

    // The limit of 8 is above the four jobs stored, so a job absent from the result was left out
    // for its content and not for lack of room.
    auto claimed = claim_job(backend(), {"default"}, now, std::nullopt, 8, std::string("w1"));
    ASSERT_TRUE(claimed.ok()) << field << ": " << claimed.error().to_string();
    std::vector<std::string> ids;
    for (const Job& j : claimed->claimed) ids.push_back(j.id);
    std::vector<std::string> good_ids{good[0].id, good[1].id, good[2].id};
    // The good jobs have equal scores, so their order among themselves is not what is tested; both
    // lists are sorted to compare them as sets.
    std::sort(ids.begin(), ids.end());
    std::sort(good_ids.begin(), good_ids.end());
    EXPECT_EQ(ids, good_ids) << field;
    EXPECT_EQ(get("korvel:job:" + bad.id), doc) << field;
    EXPECT_TRUE(member("korvel:jobs:status:0", bad.id)) << field;
    EXPECT_FALSE(member("korvel:jobs:status:1", bad.id)) << field;
    EXPECT_EQ(number(Command("EXISTS").arg("korvel:exec_claim:" + bad.id)), 0) << field;
    // A bad task_name is noticed during the claim and the entry stays in the pending set. Bad
    // metadata is noticed only after the claim, and the job then goes back to Pending without a
    // pending entry, so it is not met again by later claims.
    EXPECT_EQ(score("korvel:queue:default:pending", bad.id).has_value(), field == "task_name") << field;
  }
}

TEST_F(RedisJobsTest, ClaimsTakeDueJobsInPriorityOrderPastNotYetDueOnes) {
  const int64_t now = clock::now_ms();
  // 400 jobs of a higher priority, not yet due, in front of one due job.
  std::vector<NewJob> later;
  // Priority 900 gives these jobs 100 bands against 500 and 999 for the due ones, so all 400 sort
  // first. A claim that looked only at the first few entries would find nothing due and return
  // empty.
  for (int i = 0; i < 400; ++i) later.push_back(request("t", 900, now + 3600000));
  ASSERT_TRUE(storage::enqueue_batch(storage(), later).ok());
  Job low = enqueue_one(request("t", 1, now - 10));
  // Stored after the low-priority job and with a later due time, so only its priority can bring it
  // out first.
  Job high = enqueue_one(request("t", 500, now));
  auto claimed = claim_job(backend(), {"default"}, now, std::nullopt, 5, std::string("w1"));
  ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
  ASSERT_EQ(claimed->claimed.size(), 2u);
  EXPECT_EQ(claimed->claimed[0].id, high.id);
  EXPECT_EQ(claimed->claimed[1].id, low.id);
  EXPECT_EQ(claimed->claimed[0].status, JobStatus::Running);
  // The start time is the `now` passed in, not a fresh clock reading, which is what lets the test
  // compare it exactly.
  EXPECT_EQ(claimed->claimed[0].started_at, now);
  ASSERT_EQ(claimed->epochs.size(), 2u);
  EXPECT_TRUE(claimed->epochs[0].has_value());
  // The stored document and the returned job must agree byte for byte; otherwise a worker would
  // act on a state that Redis does not hold.
  EXPECT_EQ(get("korvel:job:" + high.id), claimed->claimed[0].write_json());
  EXPECT_TRUE(member("korvel:jobs:status:1", high.id));
  EXPECT_FALSE(member("korvel:jobs:status:0", high.id));
  EXPECT_EQ(score("korvel:queue:default:pending", high.id), std::nullopt);
  EXPECT_EQ(number(Command("EXISTS").arg("korvel:exec_claim:" + high.id)), 1);
  auto again = claim_job(backend(), {"default"}, now, std::nullopt, 5, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->claimed.empty());
}

TEST_F(RedisJobsTest, ClaimsKeepToTheNamespaceDependenciesAndExpiry) {
  const int64_t now = clock::now_ms();
  NewJob tenant = request("t", 0, now);
  tenant.ns = "a";
  Job in_a = enqueue_one(tenant);
  Job plain = enqueue_one(request("t", 0, now));
  NewJob waits = request("t", 0, now);
  waits.depends_on = {plain.id};
  Job dependent = enqueue_one(waits);
  NewJob expiring = request("t", 0, now);
  // Expiry is strict: a job that expires at now - 1 is ended by the claim, while the one below
  // that expires exactly at `now` can still be claimed.
  expiring.expires_at = now - 1;
  Job expired = enqueue_one(expiring);
  NewJob expiry_dependent = request("t", 0, now);
  expiry_dependent.depends_on = {expired.id};
  Job ended_with_it = enqueue_one(expiry_dependent);
  NewJob at_edge = request("t", 0, now);
  at_edge.expires_at = now;
  Job edge = enqueue_one(at_edge);
  Job not_due = enqueue_one(request("t", 0, now + 1));

  // Passing no namespace selects the jobs that have none, not those of all namespaces, so the job
  // in "a" is left for the later claim that names it.
  auto first = claim_job(backend(), {"default"}, now, std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  std::vector<std::string> ids;
  for (const Job& j : first->claimed) ids.push_back(j.id);
  // Both jobs have the same score, and a sorted set orders equal scores by member, so this order
  // depends on later ids comparing greater than earlier ones.
  EXPECT_EQ(ids, (std::vector<std::string>{plain.id, edge.id}));
  ASSERT_EQ(first->expired.size(), 1u);
  EXPECT_EQ(first->expired[0].id, expired.id);
  EXPECT_EQ(first->expired[0].error, "expired before execution");
  EXPECT_TRUE(get("korvel:archived:" + expired.id).has_value());
  // Expiring a job also ends those that wait for it, since their dependency can no longer
  // complete. They are reported apart from the expired job so the caller can tell the two causes
  // apart.
  ASSERT_EQ(first->dependents_ended.size(), 1u);
  EXPECT_EQ(first->dependents_ended[0].id, ended_with_it.id);
  EXPECT_EQ(first->dependents_ended[0].error, "dependency cancelled: " + expired.id);

  // The dependency completes (archived Complete): the dependent becomes claimable.
  ASSERT_TRUE(wake_dependents(backend(), plain.id, std::nullopt, std::nullopt).ok());
  // The first queue named is empty, so the call has to go on to the second. claim_batch hands back
  // at most one job, as an optional.
  auto second = claim_batch(backend(), {"other", "default"}, now, std::nullopt, std::nullopt);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->claimed.has_value());
  EXPECT_EQ(second->claimed->id, dependent.id);
  auto in_ns = claim_job(backend(), {"default"}, now, std::string("a"), 10, std::nullopt);
  ASSERT_TRUE(in_ns.ok());
  ASSERT_EQ(in_ns->claimed.size(), 1u);
  EXPECT_EQ(in_ns->claimed[0].id, in_a.id);
  EXPECT_TRUE(member("korvel:jobs:status:0", not_due.id));
}

// An enqueue's writes go as a plain pipeline, which the server reads in parts when it is larger
// than its read size, serving other clients between them: a claim running meanwhile must never take
// a child before it sees what the child waits for. The parent stays Pending in another queue, so
// no child may be claimed. (While the links were written after the pending entry, one child in
// thirty or so was claimed here.)
TEST_F(RedisJobsTest, AChildIsNeverClaimedWhileItsEnqueueIsHalfWritten) {
  NewJob held = request("t");
  held.queue = "held";
  const Job parent = enqueue_one(held);
  std::atomic<bool> stop{false};
  std::atomic<size_t> claimed{0};
  // Between starting this thread and joining it there must be no ASSERT: its early return would
  // destroy a std::thread that is still joinable, which terminates the process.
  std::thread claimer([&] {
    while (!stop.load()) {
      auto got = claim_job(backend(), {"default"}, clock::now_ms(), std::nullopt, 10, std::nullopt);
      if (got.ok()) claimed += got->claimed.size();
    }
  });
  // This makes 500 children with payloads from 5000 to 8992 bytes. Growing by 8 bytes each time
  // shifts the point at which the server's read splits the pipeline, so the split falls between
  // different commands.
  for (size_t size = 5000; size < 9000; size += 8) {
    NewJob child = request("t");
    child.payload = Bytes(size, 'x');
    child.depends_on = {parent.id};
    enqueue_one(std::move(child));
  }
  stop = true;
  claimer.join();
  EXPECT_EQ(claimed.load(), 0u);
}

TEST_F(RedisJobsTest, ADocumentAlreadyStartedIsClaimedByTheSecondScript) {
  const int64_t now = clock::now_ms();
  Job job = enqueue_one(request("t", 0, now));
  // A Pending job normally has no start time. Setting one directly in the document, with the
  // indexes untouched, forces the claim's other path, which must overwrite the old value with
  // `now`.
  job.started_at = 5;
  query(Command("SET").arg("korvel:job:" + job.id).arg(job.write_json()));
  auto claimed = claim_job(backend(), {"default"}, now, std::nullopt, 3, std::nullopt);
  ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  EXPECT_EQ(claimed->claimed[0].started_at, now);
  EXPECT_TRUE(member("korvel:jobs:status:1", job.id));
}

TEST_F(RedisJobsTest, CompletionArchivesReleasesTheKeyAndWakesDependentsOnce) {
  const int64_t now = clock::now_ms();
  NewJob unique = request("t", 0, now);
  unique.unique_key = "u";
  auto stored = storage::enqueue_unique(storage(), {unique});
  ASSERT_TRUE(stored.ok());
  const Job root = stored->front().job;
  NewJob d1 = request("t", 0, now + 5000);
  d1.depends_on = {root.id};
  NewJob d2 = d1;
  d2.scheduled_at = now + 3000;
  enqueue_one(d1);
  enqueue_one(d2);
  // Completion is accepted only for a Running job; a Pending one is reported as not found, and
  // nothing is archived or woken.
  EXPECT_EQ(wake_dependents(backend(), root.id, std::nullopt, std::nullopt).error().to_string(),
            "job not found: " + root.id);  // still Pending
  // Only the root can be taken: both dependents are waiting for it and are not yet due.
  ASSERT_TRUE(claim_job(backend(), {"default"}, now, std::nullopt, 1, std::nullopt).ok());

  redis::testing::WakeRecorder wakes;
  Listener listener(backend(), notify_channels(backend(), std::nullopt, {"default"}), wakes.offer());
  // The listener starts after the enqueues and the claim, so the wakes it records after the first
  // come from the completion alone.
  listener.start();
  ASSERT_TRUE(wakes.wait_for(1));
  ASSERT_TRUE(wake_dependents(backend(), root.id, Bytes{'r'}, std::nullopt).ok());
  ASSERT_TRUE(wakes.wait_for(2));
  listener.stop();
  // Two dependents in one queue become free together, yet one wake is sent, with the earlier of
  // now + 5000 and now + 3000.
  EXPECT_EQ(wakes.at(1), now + 3000);
  EXPECT_EQ(get("korvel:job:" + root.id), std::nullopt);
  auto archived = Job::read_json(*get("korvel:archived:" + root.id));
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(archived->status, JobStatus::Complete);
  EXPECT_EQ(archived->result, Bytes{'r'});
  EXPECT_EQ(get("korvel:jobs:unique:-:u"), std::nullopt);
  // A second completion finds no live document, so it fails instead of archiving again or waking
  // the dependents twice.
  EXPECT_FALSE(wake_dependents(backend(), root.id, std::nullopt, std::nullopt).ok());
}

TEST_F(RedisJobsTest, RetryRescheduleAndRequeuePutTheJobBack) {
  const int64_t now = clock::now_ms();
  NewJob r = request("t", 0, now);
  r.debounce_key = "d";
  Job job = enqueue_one(r);
  auto claimed = claim_job(backend(), {"default"}, now, std::nullopt, 1, std::string("w"));
  ASSERT_TRUE(claimed.ok());
  // A claim takes the job out of its debounce index, so later debounced enqueues no longer find it
  // there.
  EXPECT_EQ(score("korvel:jobs:debounce:-:d", job.id), std::nullopt);
  ASSERT_TRUE(reschedule_job(backend(), job.id, now + 50, std::nullopt).ok());
  EXPECT_EQ(number(Command("EXISTS").arg("korvel:exec_claim:" + job.id)), 1);  // kept
  // At priority 0 the score is just above 10^16, beyond 2^53, where doubles are two apart. The
  // expected value is cast to double so both sides are rounded alike.
  EXPECT_EQ(score("korvel:queue:default:pending", job.id), static_cast<double>(pending_score(0, now + 50)));
  // Requeueing a job that is not Running is not an error; it returns false and leaves the job as
  // it is.
  EXPECT_FALSE(requeue_job(backend(), job.id, now).value());  // Pending
  ASSERT_TRUE(claim_job(backend(), {"default"}, now + 50, std::nullopt, 1, std::nullopt).ok());
  ASSERT_TRUE(request_cancel(backend(), job.id, std::nullopt).value());
  // Requeue is a fuller reset than reschedule: it also drops the cancel request and the execution
  // claim. The debounce entry comes back under the original creation time.
  EXPECT_TRUE(requeue_job(backend(), job.id, now).value());
  EXPECT_FALSE(is_cancel_requested(backend(), job.id, std::nullopt).value());
  EXPECT_EQ(number(Command("EXISTS").arg("korvel:exec_claim:" + job.id)), 0);
  EXPECT_EQ(score("korvel:jobs:debounce:-:d", job.id), static_cast<double>(job.created_at));
  ASSERT_TRUE(claim_job(backend(), {"default"}, now, std::nullopt, 1, std::nullopt).ok());

  Job stored = *Job::read_json(*get("korvel:job:" + job.id));
  stored.retry_count = INT32_MAX;
  // The count is written straight into the document to reach the limit at once. Another increment
  // would overflow a 32-bit integer, so the retry must leave it at 2147483647.
  query(Command("SET").arg("korvel:job:" + job.id).arg(stored.write_json()));
  ASSERT_TRUE(schedule_retry(backend(), job.id, INT32_MAX, now + 10, std::nullopt).value());
  Job retried = *Job::read_json(*get("korvel:job:" + job.id));
  EXPECT_EQ(retried.retry_count, INT32_MAX);
  EXPECT_EQ(retried.status, JobStatus::Pending);
  EXPECT_EQ(retried.started_at, std::nullopt);
  EXPECT_TRUE(member("korvel:jobs:status:0", job.id));
  EXPECT_FALSE(member("korvel:jobs:status:1", job.id));
  EXPECT_EQ(schedule_retry(backend(), "nope", 0, now, std::nullopt).error().to_string(), "job not found: nope");
}

TEST_F(RedisJobsTest, CancelCascadesAlongDependentsAndFreesTheUniqueKey) {
  NewJob ra = request();
  ra.unique_key = "k";
  auto a = storage::enqueue_unique(storage(), {ra});
  ASSERT_TRUE(a.ok());
  const std::string a_id = a->front().job.id;
  NewJob rb = request();
  rb.depends_on = {a_id};
  Job b = enqueue_one(rb);
  NewJob rc = request();
  rc.depends_on = {b.id};
  Job c = enqueue_one(rc);
  // Enqueue cannot build a cycle, because a dependency must exist before its dependent, so the
  // link from c back to a is added by hand.
  query(Command("SADD").arg("korvel:job:" + c.id + ":dependents").arg(a_id));  // a cycle ends the walk

  auto cancelled = cancel_job(backend(), a_id, std::nullopt);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().to_string();
  EXPECT_TRUE(cancelled->cancelled);
  ASSERT_EQ(cancelled->dependents.size(), 2u);
  // The walk reports dependents nearest first: b waits for a directly, c only through b. Both
  // errors name the job that was cancelled first, so c's message mentions a and not b.
  EXPECT_EQ(cancelled->dependents[0].id, b.id);
  EXPECT_EQ(cancelled->dependents[1].id, c.id);
  EXPECT_EQ(cancelled->dependents[1].error, "dependency cancelled: " + a_id);
  // Cancelling again succeeds as a call but reports that nothing was cancelled.
  EXPECT_FALSE(cancel_job(backend(), a_id, std::nullopt)->cancelled);
  auto fresh = storage::enqueue_unique(storage(), {ra});
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->front().created);

  // Only direct dependents are listed, and the link outlives the cancellation. Asking from another
  // namespace gives an empty list, not an error.
  EXPECT_EQ(get_dependents(backend(), a_id, std::nullopt).value(), std::vector<std::string>{b.id});
  EXPECT_TRUE(get_dependents(backend(), a_id, std::string("x")).value().empty());
}

TEST_F(RedisJobsTest, ProgressIsRefusedOutOfRangeAndOnSettledJobs) {
  Job job = enqueue_one(request());
  ASSERT_TRUE(update_progress(backend(), job.id, 100, std::nullopt).ok());
  EXPECT_EQ(Job::read_json(*get("korvel:job:" + job.id))->progress, 100);
  EXPECT_EQ(update_progress(backend(), job.id, 101, std::nullopt).error().to_string(),
            "progress must be between 0 and 100");
  // A wrong namespace gives the same message as a missing job, so the answer does not reveal that
  // the id exists elsewhere.
  EXPECT_EQ(update_progress(backend(), job.id, 5, std::string("x")).error().to_string(), "job not found: " + job.id);
  ASSERT_TRUE(cancel_job(backend(), job.id, std::nullopt).ok());
  // Cancelling moves the document to its archived key, so an update that looks for a live document
  // finds none.
  EXPECT_EQ(update_progress(backend(), job.id, 5, std::nullopt).error().to_string(), "job not found: " + job.id);
  EXPECT_EQ(Job::read_json(*get("korvel:archived:" + job.id))->status, JobStatus::Cancelled);
}

TEST_F(RedisJobsTest, ErrorHistoryOrdersByAttemptAndPurgesStrictlyInOneScript) {
  // The entries are recorded with attempts 2, 1, 2. Reading them back puts attempt 1 first and
  // keeps the two entries of attempt 2 in the order in which they were recorded.
  ASSERT_TRUE(record_job_error(backend(), "j", 2, "first two", std::nullopt, 20).ok());
  ASSERT_TRUE(record_job_error(backend(), "j", 1, "one", std::nullopt, 10).ok());
  ASSERT_TRUE(record_job_error(backend(), "j", 2, "second two", std::nullopt, 30).ok());
  ASSERT_TRUE(record_job_error(backend(), "j", 3, "elsewhere", std::string("ns"), 40).ok());  // not visible: nothing
  auto errors = get_job_errors(backend(), "j", std::nullopt);
  ASSERT_TRUE(errors.ok());
  ASSERT_EQ(errors->size(), 3u);
  EXPECT_EQ((*errors)[0].error, "one");
  EXPECT_EQ((*errors)[1].error, "first two");
  EXPECT_EQ((*errors)[2].error, "second two");
  EXPECT_EQ((*errors)[2].failed_at, 30);

  query(Command("DEL").arg("korvel:job_errors:j"));
  const JobError old{"e1", "j", 1, "old", 999};
  // The cutoff below is 1000, so this entry, which failed at exactly 1000, must survive while the
  // one at 999 goes.
  const JobError edge{"e2", "j", 2, "edge", 1000};
  query(Command("RPUSH").arg("korvel:job_errors:j").arg(old.write_json()).arg(edge.write_json()));
  // Entries that cannot be read are passed over: kept as stored, in their order, and not counted.
  const std::vector<std::string> unreadable = {"not json", "[1]", R"({"failed_at":"soon"})", R"({"id":"e3"})",
                                               R"({"failed_at":1})", R"({"id":"e4","job_id":"k","attempt":1,"failed_at":2})"};
  // A readable old entry sits between unreadable ones, so the purge has to remove it from the
  // middle. Two of the unreadable entries carry a numeric failed_at below the cutoff and must
  // still be kept.
  query(Command("RPUSH").arg("korvel:job_errors:k").arg(unreadable[0]).arg(old.write_json()).arg(unreadable[1])
            .arg(unreadable[2]).arg(unreadable[3]).arg(unreadable[4]).arg(unreadable[5]));
  // The count of 2 is the same old entry stored once under j and once under k. Counting and
  // purging must agree on what qualifies.
  EXPECT_EQ(count_job_errors_before(backend(), 1000).value(), 2);
  EXPECT_EQ(purge_job_errors(backend(), 1000).value(), 2);
  EXPECT_EQ(query(Command("LRANGE").arg("korvel:job_errors:k").arg(0).arg(-1)).view().text_list().value(), unreadable);
  EXPECT_EQ(number(Command("LLEN").arg("korvel:job_errors:j")), 1);
  EXPECT_EQ(purge_job_errors(backend(), 1000).value(), 0);
}

TEST_F(RedisJobsTest, DebouncedEnqueuesSlideOnePendingJobAndRespectTheCap) {
  NewJob r = request();
  r.debounce_key = "burst";
  records::DebounceWindow window;
  window.window_ms = 60000;
  window.max_wait_ms = 120000;
  window.replace_payload = true;
  auto first = enqueue_debounced(backend(), r, window);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The time slides from the moment of the enqueue, which may be slightly later than created_at,
  // so only a lower bound can be checked.
  EXPECT_GE(first->scheduled_at, first->created_at + 60000);
  r.payload = Bytes{'2'};
  auto second = enqueue_debounced(backend(), r, window);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(Job::read_json(*get("korvel:job:" + first->id))->payload, Bytes{'2'});
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:jobs:all")), 1);

  // A claimed target is skipped and stays in the index; the cap then refuses a new job.
  query(Command("SET").arg("korvel:exec_claim:" + first->id).arg("w:1.1"));
  // The job's document still says Pending; the execution claim key alone makes it unfit as a
  // target. It still counts towards max_pending, so a cap of 1 is already full.
  window.max_pending = 1;
  auto capped = enqueue_debounced(backend(), r, window);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().kind(), ErrorKind::QueueFull);
  window.max_pending.reset();
  auto fresh = enqueue_debounced(backend(), r, window);
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  EXPECT_NE(fresh->id, first->id);
  // The claimed job and the new one are both in the index, which shows that skipping a target does
  // not remove it.
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:jobs:debounce:-:burst")), 2);

  window.window_ms = 0;
  EXPECT_EQ(enqueue_debounced(backend(), r, window).error().kind(), ErrorKind::Config);
}

}  // namespace
}  // namespace korvel::storage::redis_backend
