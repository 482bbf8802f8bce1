// Settling claimed jobs on every storage backend: completions, retries, put-backs, requeues
// and honoured cancel requests, their compare-and-set guards, the archive move, and racing
// settlers on separate connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "core/sql/statements/claims_locks_steps.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Checks how a claimed job is settled: completed alone by wake_dependents or in a batch by
// complete_job, put back to Pending by schedule_retry, reschedule_job, requeue_job or
// give_back_job, cancelled by mark_cancelled, or moved to the dead letters. Most tests store a job
// already Running, settle it, then look for it with live and archived, because a completed or
// cancelled job moves from the live jobs to the archive. A settler whose guard does not hold must
// change nothing, and says so with JobNotFound or with a false value, depending on the call. Tests
// that write or count SQL rows skip Redis.
class StorageResults : public testing::StorageBackendTest {
 protected:
  // A job stored Running, as a claim leaves it.
  Job running(std::optional<std::string> ns = std::nullopt) {
    // Only the status is set and no execution claim is made, so a test that needs a claim must
    // take one itself with claim_execution.
    Job j = make_job("default", "task", std::move(ns));
    j.status = JobStatus::Running;
    return insert(j);
  }

  int64_t claims_of(const std::string& id) {
    return scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + id + "'");
  }
};

// Pending -> Running -> Pending (retry) -> Running -> Complete, each step guarded by the status it
// expects; a settled job refuses every further result.
TEST_P(StorageResults, JobMovesThroughItsStatesWithGuardedTransitions) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job j = insert(make_job("q"));
  auto claimed = claim_job(storage(), {"q"}, 5000, std::nullopt, 1, {});
  ASSERT_TRUE(claimed.ok());
  ASSERT_EQ(claimed->claimed.size(), 1u);
  // Claiming a job takes two steps: claim_job makes it Running, and claim_execution records which
  // worker holds it. The second is what claims_of counts, and the retry below must remove it.
  ASSERT_TRUE(claim_execution(storage(), j.id, "w1").ok());

  // The 0 is the attempt being settled and must match the stored retry_count. The retry then
  // raises the count to 1 and makes the job due at 9000.
  ASSERT_TRUE(schedule_retry(storage(), j.id, 0, 9000, std::nullopt).value());
  std::optional<Job> retried = live(j.id);
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->status, JobStatus::Pending);
  EXPECT_EQ(retried->scheduled_at, 9000);
  EXPECT_EQ(retried->retry_count, 1);
  EXPECT_FALSE(retried->started_at.has_value());
  EXPECT_EQ(claims_of(j.id), 0);

  // The job is live but Pending again, and a completion needs a Running one, so it gets the same
  // error as an id that does not exist.
  Status early = wake_dependents(storage(), j.id, Bytes{7}, std::nullopt);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind(), ErrorKind::JobNotFound);
  EXPECT_EQ(early.error().to_string(), "job not found: " + j.id);

  // The claim passes 9000, the very value the retry scheduled, so a job is due at exactly its
  // scheduled time and not one tick later.
  auto again = claim_job(storage(), {"q"}, 9000, std::nullopt, 1, {});
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->claimed.size(), 1u);
  EXPECT_EQ(again->claimed[0].retry_count, 1);
  ASSERT_TRUE(wake_dependents(storage(), j.id, Bytes{7}, std::nullopt).ok());

  EXPECT_FALSE(live(j.id).has_value());
  std::optional<Job> done = archived(j.id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_EQ(done->result, Bytes{7});
  EXPECT_EQ(done->retry_count, 1);
  EXPECT_TRUE(done->completed_at.has_value());

  // Every later result is refused and leaves the archived row as it is.
  EXPECT_EQ(wake_dependents(storage(), j.id, Bytes{9}, std::nullopt).error().kind(), ErrorKind::JobNotFound);
  EXPECT_EQ(schedule_retry(storage(), j.id, 1, 1, std::nullopt).error().kind(), ErrorKind::JobNotFound);
  EXPECT_EQ(reschedule_job(storage(), j.id, 1, std::nullopt).error().kind(), ErrorKind::JobNotFound);
  // These two calls report a job they cannot settle as a plain false, where the three above return
  // an error; callers must check the value as well as the status.
  EXPECT_FALSE(*requeue_job(storage(), j.id, 1));
  EXPECT_FALSE(mark_cancelled(storage(), j.id, std::nullopt)->cancelled);
  EXPECT_EQ(archived(j.id)->result, Bytes{7});
  EXPECT_EQ(archived_count(), 1);
}

TEST_P(StorageResults, BatchCompletionIsAllOrNothing) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job a = running("ns-a");
  Job b = running();
  const CompletedJob first{a.id, "task", Bytes{1}, 10};
  const CompletedJob second{b.id, "task", std::nullopt, 20};
  // The third entry repeats the first job. By then that job counts as settled, so the repeat fails
  // as not found and takes the two valid entries down with it: both jobs stay Running, with no
  // archive row and no metric.
  Status dup = complete_job(storage(), {first, second, {a.id, "task", {}, 30}}, std::nullopt);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "job not found: " + a.id);
  EXPECT_EQ(live(a.id)->status, JobStatus::Running);
  EXPECT_EQ(live(b.id)->status, JobStatus::Running);
  EXPECT_EQ(archived_count(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics"), 0);

  ASSERT_TRUE(complete_job(storage(), {first, second}, std::nullopt).ok());
  EXPECT_EQ(live_count(), 0);
  EXPECT_EQ(archived(a.id)->status, JobStatus::Complete);
  // The metric row carries the job's own namespace even though the call named none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics WHERE job_id = '" + a.id +
                   "' AND wall_time_ns = 10 AND memory_bytes = 0 AND succeeded = TRUE AND namespace = 'ns-a'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics WHERE job_id = '" + b.id + "' AND namespace IS NULL"), 1);
}

// Every job a batch completes leaves one run metric: succeeded, with its wall time and the job's
// own namespace whatever namespace the call named.
TEST_P(StorageResults, BatchCompletionRecordsOneRunMetricPerJob) {
  const Job a = running("ns-a");
  const Job b = running();
  ASSERT_TRUE(complete_job(storage(), {{a.id, "task", Bytes{1}, 10}, {b.id, "task", std::nullopt, 20}}, std::nullopt).ok());
  // Passing no namespace here does not narrow the listing: it returns the metric of the job in
  // ns-a as well as that of the job without one. Reading through this call instead of SQL lets the
  // test run on Redis too.
  auto rows = get_job_metrics(storage(), 0, std::string("task"), std::nullopt);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  for (const MetricEntry& m : *rows) {
    // The two metrics may come back in either order, so each is matched to its job by id.
    const bool first = m.job_id == a.id;
    EXPECT_TRUE(first || m.job_id == b.id) << m.job_id;
    EXPECT_EQ(m.wall_time_ns, first ? 10 : 20);
    EXPECT_EQ(m.memory_bytes, 0);
    EXPECT_TRUE(m.succeeded);
    EXPECT_EQ(m.ns, first ? std::optional<std::string>("ns-a") : std::nullopt);
  }
}

// A batch stores, value for value, what completing its jobs one at a time stores, and leaves no
// step, claim or live row behind.
TEST_P(StorageResults, BatchCompletionStoresWhatOneAtATimeStores) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  // Builds jobs alike in all that is set here but the unique key, with many optional fields
  // filled, so that a column one completion path drops or resets shows up as a difference.
  auto twin = [&](const std::string& unique_key) {
    Job j = make_job("default", "task", "ns");
    j.status = JobStatus::Running;
    j.started_at = 1500;
    j.retry_count = 2;
    j.unique_key = unique_key;
    j.progress = 40;
    j.metadata = R"({"k":1})";
    j.error = "from an earlier attempt";
    j.expires_at = 99000;
    j.result_ttl_ms = 60000;
    j.enqueued_by = "me";
    j.cancel_requested = true;
    j = insert(j);
    // The step row and the claim below give the completions something to clean up; without them
    // the zero counts at the end would prove nothing.
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ('s-" + j.id +
         "', '" + j.id + "', 'a#0', 0, 'run', 0, 1)");
    EXPECT_TRUE(claim_execution(storage(), j.id, "w1").ok());
    return j;
  };
  Job together = twin("u1"), alone = twin("u2"), cleared = twin("u3");
  // One batch holds an entry with a result and one without, so a result must be stored per entry
  // and must not carry over to its neighbour.
  ASSERT_TRUE(complete_job(storage(), {{together.id, "task", Bytes{4, 2}, 10}, {cleared.id, "task", {}, 11}}, "ns").ok());
  ASSERT_TRUE(wake_dependents(storage(), alone.id, Bytes{4, 2}, "ns").ok());

  std::optional<Job> a = archived(together.id), b = archived(alone.id), c = archived(cleared.id);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->result, (Bytes{4, 2}));
  EXPECT_FALSE(c->result.has_value());
  // The id, the unique key and the completion time differ between the two jobs by design. Copying
  // them over lets the whole-job comparison cover every other field, including ones added to Job
  // later.
  b->id = a->id;
  b->unique_key = a->unique_key;
  b->completed_at = a->completed_at;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(live_count(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_steps"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), 0);
  // Two, not three: the batch records a metric for each of its jobs, while the job completed
  // through wake_dependents gets none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics WHERE namespace = 'ns' AND succeeded = TRUE"), 2);
}

// The first entry in list order that is not a running, visible job names the failure.
TEST_P(StorageResults, FailedBatchNamesTheFirstMissingJobInListOrder) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job a = running(), b = running(), elsewhere = running("other");
  Job finished = running();
  // This moves the fourth job to the archive, so its id is known to storage but is no longer that
  // of a running job.
  ASSERT_TRUE(wake_dependents(storage(), finished.id, {}, std::nullopt).ok());
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::string> ns;
    std::string missing;
  };
  // In the first case "000-unknown" would come first if ids were sorted, yet "zzz-unknown" must be
  // named because it comes first in the list. In the last case the id is valid once, and its
  // second appearance is what fails.
  const Case cases[] = {
      {"unknown id before a later one", {a.id, "zzz-unknown", "000-unknown", b.id}, std::nullopt, "zzz-unknown"},
      {"already archived", {b.id, finished.id}, std::nullopt, finished.id},
      {"outside the namespace", {elsewhere.id, a.id}, "default-ns", elsewhere.id},
      {"listed twice", {b.id, a.id, b.id}, std::nullopt, b.id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CompletedJob> entries;
    for (const std::string& id : c.ids) entries.push_back({id, "task", Bytes{1}, 1});
    Status s = complete_job(storage(), entries, c.ns);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "job not found: " + c.missing);
  }
  // The three jobs still running are untouched by the four failed batches, and the one archived
  // row comes from the single completion before them.
  EXPECT_EQ(live_count(), 3);
  EXPECT_EQ(archived_count(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics"), 0);
}

// A batch past the id-list chunk completes whole in its one transaction.
TEST_P(StorageResults, BatchLongerThanOneIdChunkCompletesWhole) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  std::vector<Job> jobs = insert_many(1000, "default", "task");
  // insert_many does not leave the jobs Running, so this update puts them all into the state that
  // a completion accepts.
  exec("UPDATE jobs SET status = 1");
  std::vector<CompletedJob> entries;
  for (const Job& j : jobs) entries.push_back({j.id, "task", Bytes{9}, 5});
  ASSERT_TRUE(complete_job(storage(), entries, std::nullopt).ok());
  EXPECT_EQ(live_count(), 0);
  EXPECT_EQ(archived_count(), 1000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics"), 1000);

  std::vector<Job> more = insert_many(1000, "default", "task");
  // Every job but the last is made Running. The failure therefore lies at the very end of the
  // list, and work done for the earlier ids must be undone too.
  exec("UPDATE jobs SET status = 1 WHERE id <> '" + more.back().id + "'");
  entries.clear();
  for (const Job& j : more) entries.push_back({j.id, "task", Bytes{9}, 5});
  Status s = complete_job(storage(), entries, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "job not found: " + more.back().id);
  // All 1000 jobs of the second round are still live, and the 1000 archived rows are those of the
  // first round.
  EXPECT_EQ(live_count(), 1000);
  EXPECT_EQ(archived_count(), 1000);
}

TEST_P(StorageResults, EmptyBatchTouchesNothing) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  // With the pool stopped, a call that needed a connection could not succeed, so an ok status
  // shows that an empty batch returns before it asks for one.
  pool().stop();
  EXPECT_TRUE(complete_job(storage(), {}, std::nullopt).ok());
}

TEST_P(StorageResults, AbsentResultClearsAStoredOne) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job j = make_job();
  j.status = JobStatus::Running;
  j = insert(j);
  // Puts a result on the job while it is still running. Completing with no result must then store
  // none, not keep these two bytes.
  exec("UPDATE jobs SET result = " + bytes_literal("0505") + " WHERE id = '" + j.id + "'");
  ASSERT_EQ(live(j.id)->result, (Bytes{5, 5}));
  ASSERT_TRUE(wake_dependents(storage(), j.id, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(archived(j.id)->result.has_value());
}

// A job that left the archive's copy behind (an earlier run under the same id) completes over it.
TEST_P(StorageResults, CompletionReplacesAnOlderArchivedCopy) {
  Job j = running();
  // The copy shares the live job's id, so the completion meets an archive row already stored under
  // that id. It must replace the row whole: if the two were merged, the old error text would
  // survive beside the new result.
  Job stale = j;
  stale.status = JobStatus::Cancelled;
  stale.completed_at = 1;
  stale.error = "stale";
  insert_archived(stale);
  ASSERT_TRUE(wake_dependents(storage(), j.id, Bytes{3}, std::nullopt).ok());
  std::optional<Job> done = archived(j.id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_FALSE(done->error.has_value());
  EXPECT_EQ(done->result, Bytes{3});
  EXPECT_EQ(archived_count(), 1);
  EXPECT_EQ(live_count(), 0);
}

TEST_P(StorageResults, CompletionsRespectTheNamespace) {
  Job j = running("a");
  // A job in another namespace is reported exactly like a missing one. The completion under "a" at
  // the end succeeds only because none of these three calls settled the job.
  EXPECT_EQ(wake_dependents(storage(), j.id, {}, "b").error().kind(), ErrorKind::JobNotFound);
  EXPECT_EQ(schedule_retry(storage(), j.id, 0, 1, "b").error().kind(), ErrorKind::JobNotFound);
  EXPECT_EQ(reschedule_job(storage(), j.id, 1, "b").error().kind(), ErrorKind::JobNotFound);
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);
  EXPECT_TRUE(wake_dependents(storage(), j.id, {}, "a").ok());
}

// A retry settles only the attempt the job is running; any other attempt, or a job not running,
// is superseded: nothing changes and the caller is told so.
TEST_P(StorageResults, RetryOfAnAttemptNoLongerRunningChangesNothing) {
  struct Case {
    const char* name;
    JobStatus status;
    int32_t stored_attempt;
    int32_t result_attempt;
  };
  // The status and the attempt must both match. The second case has the right attempt but the
  // wrong status; the last two are Running, with an attempt that is too old or too new.
  const Case cases[] = {
      {"waiting for its retry", JobStatus::Pending, 1, 0},
      {"pending at the result's attempt", JobStatus::Pending, 0, 0},
      {"running a later attempt", JobStatus::Running, 2, 1},
      {"running an earlier attempt", JobStatus::Running, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = make_job();
    j.status = c.status;
    j.retry_count = c.stored_attempt;
    j = insert(j);
    // A superseded retry is an ok result holding false. That differs from a job that is no longer
    // live, for which schedule_retry returns JobNotFound.
    Result<bool> retried = schedule_retry(storage(), j.id, c.result_attempt, 777, std::nullopt);
    ASSERT_TRUE(retried.ok()) << retried.error().to_string();
    EXPECT_FALSE(*retried);
    std::optional<Job> after = live(j.id);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, c.status);
    EXPECT_EQ(after->retry_count, c.stored_attempt);
    // 777 serves as a marker: finding it in scheduled_at would mean that the refused retry wrote
    // to the row after all.
    EXPECT_NE(after->scheduled_at, 777);
  }

  // The running attempt retries once; the same attempt's second retry is superseded.
  Job j = running();
  ASSERT_TRUE(schedule_retry(storage(), j.id, 0, 777, std::nullopt).value());
  // After the first retry the job is Pending with a count of 1, so a second retry for attempt 0
  // fails both guards; the time stays 777 and the count does not reach 2.
  EXPECT_FALSE(schedule_retry(storage(), j.id, 0, 888, std::nullopt).value());
  std::optional<Job> once = live(j.id);
  EXPECT_EQ(once->status, JobStatus::Pending);
  EXPECT_EQ(once->retry_count, 1);
  EXPECT_EQ(once->scheduled_at, 777);
}

// A give-back or a dead-letter move made for one attempt (and, for the give-back, one claim) changes
// the job only while it still runs that attempt under that claim; otherwise nothing is written.
TEST_P(StorageResults, GiveBackAndDeadLetterOfAnAttemptNoLongerRunningChangeNothing) {
  // Who holds the claim, seen from the give-back, which names "w1": Ours claims as "w1", Theirs as
  // "w2", and None leaves the job unclaimed.
  enum class Claim { None, Ours, Theirs };
  struct Case {
    const char* name;
    JobStatus status;
    int32_t stored_attempt;
    Claim claim;
    bool other_epoch;  // the give-back names an epoch other than the stored claim's
    bool finished;     // completed (and archived) before the give-back
    bool stored;
  };
  const Case cases[] = {
      {"running a later attempt", JobStatus::Running, 1, Claim::Ours, false, false, true},
      {"claimed by another owner", JobStatus::Running, 0, Claim::Theirs, false, false, true},
      {"claimed under another epoch", JobStatus::Running, 0, Claim::Ours, true, false, true},
      {"pending", JobStatus::Pending, 0, Claim::None, false, false, true},
      {"waiting for its retry", JobStatus::Pending, 1, Claim::None, false, false, true},
      {"finished", JobStatus::Running, 0, Claim::Ours, false, true, true},
      {"missing", JobStatus::Running, 0, Claim::None, false, false, false},
  };
  auto dead_letter_count = [&] {
    auto listed = dead_letters(storage(), 1000, 0, std::nullopt);
    EXPECT_TRUE(listed.ok()) << listed.error().to_string();
    return listed.ok() ? listed->size() : size_t{0};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = make_job();
    j.status = c.status;
    j.retry_count = c.stored_attempt;
    // In the missing case the job is never stored, so the calls below get an id that storage does
    // not know.
    if (c.stored) j = insert(j);
    std::optional<int64_t> epoch;
    if (c.claim != Claim::None) {
      auto claimed = claim_execution(storage(), j.id, c.claim == Claim::Ours ? "w1" : "w2");
      ASSERT_TRUE(claimed.ok() && claimed->has_value());
      // claim_execution yields the claim's epoch, or no value when somebody else already holds the
      // claim.
      epoch = **claimed;
    }
    if (c.finished) {
      ASSERT_TRUE(wake_dependents(storage(), j.id, std::nullopt, std::nullopt).ok());
    }
    // Adding one gives an epoch that differs from the stored one while the owner still matches. It
    // reads epoch, so a case that sets other_epoch must also make a claim.
    const std::optional<int64_t> named = c.other_epoch ? std::optional<int64_t>(*epoch + 1) : epoch;

    // The query names the job, the owner, attempt 0 and the epoch, and each case breaks at least
    // one of the conditions. The refusal is an ok result holding false, even for a finished or
    // missing job.
    Result<bool> back = give_back_job(storage(), FenceQuery{j.id, "w1", 0, named}, 777, std::nullopt);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_FALSE(*back);
    // The dead-letter move settles an attempt whoever claimed it: only the claim cases let it land.
    if (c.stored_attempt != 0 || c.status != JobStatus::Running || c.finished || !c.stored) {
      // Counting before and after the move keeps the check independent of dead letters that are
      // already stored.
      const size_t dead_before = dead_letter_count();
      auto moved = move_to_dlq(storage(), j, "boom", std::nullopt, false, 0);
      ASSERT_TRUE(moved.ok()) << moved.error().to_string();
      EXPECT_FALSE(moved->moved);
      EXPECT_EQ(dead_letter_count(), dead_before);
    }

    std::optional<Job> after = live(j.id);
    // A live row is expected only where the job was stored and not completed first; in the other
    // two cases a refused call must not bring one into being.
    ASSERT_EQ(after.has_value(), c.stored && !c.finished);
    if (after) {
      EXPECT_EQ(after->status, c.status);
      EXPECT_EQ(after->retry_count, c.stored_attempt);
      EXPECT_NE(after->scheduled_at, 777);
    }
    // A claim that was there is still there: nobody else can take one.
    if (c.claim != Claim::None && !c.finished) {
      auto other = claim_execution(storage(), j.id, "w3");
      ASSERT_TRUE(other.ok());
      EXPECT_FALSE(other->has_value());
    }
  }

  // The attempt running under the giver's claim goes back once, its claim gone; its retry count
  // stays. Then only its own attempt's dead-letter move lands, once.
  Job j = running();
  auto claimed = claim_execution(storage(), j.id, "w1");
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  // This query matches the stored claim in full: same owner, attempt 0 and the epoch just
  // returned.
  const FenceQuery ours{j.id, "w1", 0, **claimed};
  ASSERT_TRUE(give_back_job(storage(), ours, 777, std::nullopt).value());
  // The first give-back made the job Pending and removed its claim, so the same query no longer
  // matches and 888 must not be written.
  EXPECT_FALSE(give_back_job(storage(), ours, 888, std::nullopt).value());
  std::optional<Job> once = live(j.id);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->status, JobStatus::Pending);
  EXPECT_EQ(once->retry_count, 0);
  EXPECT_EQ(once->scheduled_at, 777);
  // A new owner can get the claim only if the give-back released the old one. Asking this way
  // needs no SQL, so it holds for Redis as well.
  auto free_claim = claim_execution(storage(), j.id, "w3");
  ASSERT_TRUE(free_claim.ok());
  EXPECT_TRUE(free_claim->has_value());

  // Nor does a completion of an attempt the job no longer runs, alone or in a batch.
  Job later = make_job();
  later.status = JobStatus::Running;
  later.retry_count = 1;
  later = insert(later);
  // The last argument names attempt 0 while the job runs attempt 1. Other tests leave it out, and
  // the completion then accepts whichever attempt is running.
  Status stale = wake_dependents(storage(), later.id, Bytes{1}, std::nullopt, 0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), ErrorKind::JobNotFound);
  // The fifth value of CompletedJob is the attempt, so the batch path must apply the same guard as
  // the single one.
  EXPECT_FALSE(complete_job(storage(), {CompletedJob{later.id, "task", Bytes{1}, 0, 0}}, std::nullopt).ok());
  std::optional<Job> still = live(later.id);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->status, JobStatus::Running);
  // Naming the running attempt succeeds, which shows that the two refusals above came from the
  // attempt alone.
  EXPECT_TRUE(wake_dependents(storage(), later.id, Bytes{1}, std::nullopt, 1).ok());

  Job dying = running();
  // The job runs attempt 0, so a move for attempt 1 is refused, the one for attempt 0 lands, and
  // repeating it finds no running job. The count below confirms that a single dead letter was
  // written.
  EXPECT_FALSE(move_to_dlq(storage(), dying, "boom", std::nullopt, false, 1).value().moved);
  EXPECT_TRUE(move_to_dlq(storage(), dying, "boom", std::nullopt, false, 0).value().moved);
  EXPECT_FALSE(move_to_dlq(storage(), dying, "boom", std::nullopt, false, 0).value().moved);
  auto listed = dead_letters(storage(), 1000, 0, std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(),
                          [&](const DeadJobSummary& d) { return d.original_job_id == dying.id; }),
            1);
}

TEST_P(StorageResults, RetryAndRescheduleKeepDifferentParts) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job retried = running();
  // Sets an error and a start time first, so that the checks below can see the retry clear them.
  exec("UPDATE jobs SET error = 'old', started_at = 5 WHERE id = '" + retried.id + "'");
  ASSERT_TRUE(schedule_retry(storage(), retried.id, 0, 777, std::nullopt).value());
  std::optional<Job> r = live(retried.id);
  EXPECT_EQ(r->retry_count, 1);
  EXPECT_FALSE(r->error.has_value());
  EXPECT_FALSE(r->started_at.has_value());

  Job j = running();
  exec("UPDATE jobs SET started_at = 50 WHERE id = '" + j.id + "'");
  ASSERT_TRUE(claim_execution(storage(), j.id, "w1").ok());
  // Unlike a retry, a reschedule does not count as an attempt: the job goes back to Pending at
  // 4242 with its retry_count still 0.
  ASSERT_TRUE(reschedule_job(storage(), j.id, 4242, std::nullopt).ok());
  std::optional<Job> back = live(j.id);
  EXPECT_EQ(back->status, JobStatus::Pending);
  EXPECT_EQ(back->scheduled_at, 4242);
  EXPECT_EQ(back->retry_count, 0);
  EXPECT_FALSE(back->started_at.has_value());
  EXPECT_EQ(claims_of(j.id), 1);  // the put-back keeps the claim
}

TEST_P(StorageResults, RequeueTakesOnlyRunningJobs) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  // A job that is already Pending is refused with false, not with an error.
  Job pending = insert(make_job());
  auto no = requeue_job(storage(), pending.id, 100);
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);

  Job j = make_job();
  j.status = JobStatus::Running;
  j.retry_count = 2;
  j = insert(j);
  // Fills in what a requeue has to reset: the cancel request, the start time and the error. Left
  // in place, the old cancel request would still mark the job on its next run.
  exec("UPDATE jobs SET cancel_requested = 1, started_at = 50, error = 'x' WHERE id = '" + j.id + "'");
  ASSERT_TRUE(claim_execution(storage(), j.id, "w1").ok());
  auto yes = requeue_job(storage(), j.id, 100);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
  std::optional<Job> back = live(j.id);
  EXPECT_EQ(back->status, JobStatus::Pending);
  EXPECT_EQ(back->scheduled_at, 100);
  EXPECT_FALSE(back->cancel_requested);
  EXPECT_FALSE(back->started_at.has_value());
  EXPECT_FALSE(back->error.has_value());
  // A requeue keeps the count at 2, where a retry would raise it to 3, and it drops the claim,
  // which a reschedule keeps.
  EXPECT_EQ(back->retry_count, 2);
  EXPECT_EQ(claims_of(j.id), 0);
}

TEST_P(StorageResults, HonouredCancelArchivesTheJobAndEndsItsDependents) {
  Job other_ns = running();
  // The job has no namespace, so a cancel that names "a" cannot see it. The call is still ok and
  // says cancelled is false.
  auto skipped = mark_cancelled(storage(), other_ns.id, "a");
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->cancelled);
  EXPECT_EQ(live(other_ns.id)->status, JobStatus::Running);

  Job j = running();
  // The second argument of insert lists the jobs this one depends on, which builds a chain of
  // three jobs.
  Job child = insert(make_job(), {j.id});
  Job grandchild = insert(make_job(), {child.id});
  auto got = mark_cancelled(storage(), j.id, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(got->cancelled);
  // Both the child and the grandchild are counted, so the cancel follows the chain to its end and
  // does not stop at direct dependents.
  EXPECT_EQ(got->dependents.size(), 2u);
  std::optional<Job> stored = archived(j.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, JobStatus::Cancelled);
  EXPECT_EQ(stored->error, "cancelled by request");
  // The grandchild's error names the job that was cancelled at the root, not the child that it
  // depends on directly.
  EXPECT_EQ(archived(grandchild.id)->error, "dependency cancelled: " + j.id);
  EXPECT_EQ(live_count(), 1);  // only other_ns is left

  auto unknown = mark_cancelled(storage(), "nope", std::nullopt);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->cancelled);
}

TEST_P(StorageResults, ErrorHistoryIsInAttemptOrderAndScopedByNamespace) {
  Job j = running("a");
  // The errors are recorded for attempts 2, 1 and 2, so the order of recording differs from the
  // expected order. The two errors of attempt 2 must both be kept, with the one from time 300
  // before the one from 400.
  ASSERT_TRUE(record_job_error(storage(), j.id, 2, "second", std::nullopt, 300).ok());
  ASSERT_TRUE(record_job_error(storage(), j.id, 1, "first", "a", 200).ok());
  ASSERT_TRUE(record_job_error(storage(), j.id, 2, "second again", std::nullopt, 400).ok());
  // Recording under a namespace that cannot see the job still returns ok, so the status alone does
  // not show that an error was stored.
  ASSERT_TRUE(record_job_error(storage(), j.id, 3, "elsewhere", "b", 500).ok());  // not visible: not written

  auto errors = get_job_errors(storage(), j.id, std::nullopt);
  ASSERT_TRUE(errors.ok());
  ASSERT_EQ(errors->size(), 3u);
  EXPECT_EQ((*errors)[0].error, "first");
  EXPECT_EQ((*errors)[1].error, "second");
  EXPECT_EQ((*errors)[2].error, "second again");
  // The failure time is the one the caller read, not a later reading of the clock.
  EXPECT_EQ((*errors)[0].failed_at, 200);
  EXPECT_EQ((*errors)[2].failed_at, 400);
  EXPECT_EQ((*errors)[0].id.size(), 36u);
  EXPECT_TRUE(get_job_errors(storage(), j.id, "b")->empty());
  EXPECT_EQ(get_job_errors(storage(), j.id, "a")->size(), 3u);
}

// Two settlers of one job on separate connections, racing: a completion against a retry, and two
// completions. Exactly one wins each race, and the job ends up in exactly one place.
TEST_P(StorageResults, RacingSettlersLoseNothing) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  constexpr int kJobs = 20;
  for (bool retry_races : {true, false}) {
    SCOPED_TRACE(retry_races ? "complete vs retry" : "complete vs complete");
    std::vector<Job> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.push_back(running());
    // The vectors get their full size up front and each thread assigns only to its own one, so no
    // lock is needed. An entry that is never assigned reads as ok, which is how a successful retry
    // appears below.
    std::vector<Status> first(kJobs), second(kJobs);
    // Both threads wait here and walk the jobs in the same order, which makes them likely to meet
    // on the same job.
    std::latch start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kJobs; ++i) first[i] = wake_dependents(storage(), jobs[i].id, Bytes{1}, std::nullopt);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kJobs; ++i) {
        if (!retry_races) {
          second[i] = wake_dependents(storage(), jobs[i].id, Bytes{2}, std::nullopt);
        } else if (Result<bool> retried = schedule_retry(storage(), jobs[i].id, 0, 99, std::nullopt); !retried.ok()) {
          second[i] = std::move(retried).error();
        }
      }
    });
    a.join();
    b.join();
    for (int i = 0; i < kJobs; ++i) {
      const std::string& id = jobs[i].id;
      std::optional<Job> l = live(id);
      std::optional<Job> arch = archived(id);
      // Exactly one of the two must hold: a job found in both places was copied without being
      // removed, and one found in neither was lost.
      EXPECT_NE(l.has_value(), arch.has_value()) << id;
      if (!retry_races) {
        EXPECT_NE(first[i].ok(), second[i].ok()) << id;
        ASSERT_TRUE(arch.has_value());
        // The threads write different bytes, 1 and 2, so the stored result must belong to the
        // completion that reported success.
        EXPECT_EQ(arch->result, Bytes{static_cast<uint8_t>(first[i].ok() ? 1 : 2)});
        continue;
      }
      if (arch.has_value()) {
        // The completion came first; the retry found no live job.
        EXPECT_TRUE(first[i].ok());
        EXPECT_EQ(second[i].error().kind(), ErrorKind::JobNotFound);
      } else {
        // The retry came first; the completion found no running job.
        EXPECT_TRUE(second[i].ok());
        EXPECT_EQ(first[i].error().kind(), ErrorKind::JobNotFound);
        // The winning retry leaves the job Pending with one attempt counted; the completion that
        // lost must not have changed either.
        EXPECT_EQ(l->status, JobStatus::Pending);
        EXPECT_EQ(l->retry_count, 1);
      }
    }
    // Empties both tables, so the second round starts without jobs left over from the first.
    exec("DELETE FROM jobs");
    exec("DELETE FROM archived_jobs");
  }
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageResults, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
