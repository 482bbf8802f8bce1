// Cancellation of single jobs on every storage backend and the cascade to their pending dependents.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

using StorageCancel = testing::StorageBackendTest;

// Checks what cancelling a job does to it and to the jobs waiting on it. A pending job leaves the
// live table for the archive as Cancelled, and its pending dependents follow at any depth; a
// running job is left alone and can only be asked to stop through request_cancel. Tests build
// dependency chains with insert, call cancel_job, then compare the returned outcome with the live
// and archived rows. The last two race cancel_job against itself and against move_to_dlq.
// Dependents are compared through ids_of, which sorts, so their order is not part of what is
// checked.
std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_P(StorageCancel, EndsThePendingJobAndItsDependentsTransitively) {
  Job a = insert(make_job());
  Job b = insert(make_job(), {a.id});
  // c waits on b alone, so it can only be reached from a by going through b.
  Job c = insert(make_job(), {b.id});

  auto out = cancel_job(storage(), a.id, std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->cancelled);
  std::vector<std::string> expected{b.id, c.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids_of(out->dependents), expected);

  auto archived_a = archived(a.id);
  ASSERT_TRUE(archived_a);
  EXPECT_EQ(archived_a->status, JobStatus::Cancelled);
  // Only dependents get an error text; the job that was cancelled directly has none.
  EXPECT_FALSE(archived_a->error);
  EXPECT_TRUE(archived_a->completed_at);
  for (const Job& dep : {b, c}) {
    auto row = archived(dep.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, JobStatus::Cancelled);
    // The text names the job the cancellation started from, so c names a although it depends on b.
    EXPECT_EQ(row->error, "dependency cancelled: " + a.id);
  }
  EXPECT_EQ(live_count(), 0);
}

TEST_P(StorageCancel, AFailingDependentChangesNothing) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job a = insert(make_job());
  Job b = insert(make_job(), {a.id});
  Job c = insert(make_job(), {b.id});
  // The refusal hits the far end of the chain. Anything already done for a and b must be undone,
  // so all three are expected live and pending.
  refuse("archived_jobs", "INSERT", "id", c.id, "archive refused");

  auto out = cancel_job(storage(), a.id, std::nullopt);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Storage);
  // The database's own message must survive in the returned error.
  EXPECT_NE(out.error().to_string().find("archive refused"), std::string::npos);
  for (const Job& j : {a, b, c}) {
    auto row = live(j.id);
    ASSERT_TRUE(row) << j.id;
    EXPECT_EQ(row->status, JobStatus::Pending);
  }
  EXPECT_EQ(archived_count(), 0);
}

TEST_P(StorageCancel, CycleEndsEachJobOnce) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  Job a = insert(make_job());
  Job b = insert(make_job(), {a.id});
  // b already waits on a; this row makes a wait on b as well, closing the loop.
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('cycle', '" + a.id + "', '" + b.id +
       "')");

  auto out = cancel_job(storage(), a.id, std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // Following the loop from a reaches b and then a again. The walk must stop there, list b once
  // and not report a as its own dependent.
  ASSERT_EQ(out->dependents.size(), 1u);
  EXPECT_EQ(out->dependents[0].id, b.id);
}

TEST_P(StorageCancel, RunningDependentStaysButItsPendingDependentsEnd) {
  Job a = insert(make_job());
  Job running = make_job();
  running.status = JobStatus::Running;
  running = insert(running, {a.id});
  // c depends only on the running job, so ending c shows that the walk continues through a job it
  // doesn't end.
  Job c = insert(make_job(), {running.id});

  auto out = cancel_job(storage(), a.id, std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(ids_of(out->dependents), std::vector<std::string>{c.id});
  ASSERT_TRUE(live(running.id));
  EXPECT_EQ(live(running.id)->status, JobStatus::Running);
}

TEST_P(StorageCancel, RunningJobIsFlaggedNotCancelled) {
  Job job = make_job();
  job.status = JobStatus::Running;
  job = insert(job);

  auto out = cancel_job(storage(), job.id, std::nullopt);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->cancelled);
  EXPECT_TRUE(out->dependents.empty());
  EXPECT_EQ(live(job.id)->status, JobStatus::Running);

  // cancel_job by itself leaves no request on a running job; the flag comes from request_cancel.
  EXPECT_FALSE(*is_cancel_requested(storage(), job.id, std::nullopt));
  EXPECT_TRUE(*request_cancel(storage(), job.id, std::nullopt));
  // Asking again still returns true, so a caller may repeat the request.
  EXPECT_TRUE(*request_cancel(storage(), job.id, std::nullopt));
  EXPECT_TRUE(*is_cancel_requested(storage(), job.id, std::nullopt));
  // The job has no namespace, so a lookup scoped to one doesn't see its flag.
  EXPECT_FALSE(*is_cancel_requested(storage(), job.id, "other"));
}

TEST_P(StorageCancel, CancelRequestNeedsARunningJob) {
  Job pending = insert(make_job());
  // A pending job and an unknown one both give false rather than an error, as no running job was
  // there to flag.
  EXPECT_FALSE(*request_cancel(storage(), pending.id, std::nullopt));
  EXPECT_FALSE(*request_cancel(storage(), "missing", std::nullopt));
  ASSERT_TRUE(cancel_job(storage(), pending.id, std::nullopt).ok());
  EXPECT_FALSE(*is_cancel_requested(storage(), pending.id, std::nullopt));  // archived
}

TEST_P(StorageCancel, NamespaceHidesJobsOfOtherNamespaces) {
  Job plain = insert(make_job());
  Job scoped = insert(make_job("default", "task", "a"));

  auto out = cancel_job(storage(), plain.id, "a");
  ASSERT_TRUE(out.ok());
  // A job hidden by its namespace gives the same answer as an unknown or running one: success with
  // cancelled false.
  EXPECT_FALSE(out->cancelled);
  EXPECT_TRUE(live(plain.id));

  out = cancel_job(storage(), scoped.id, "b");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->cancelled);

  // Without a namespace the call is not restricted, so it reaches a job that has one.
  out = cancel_job(storage(), scoped.id, std::nullopt);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->cancelled);
}

TEST_P(StorageCancel, UnknownJobIsNotAnError) {
  auto out = cancel_job(storage(), "missing", std::nullopt);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->cancelled);
}

TEST_P(StorageCancel, Progress) {
  Job job = insert(make_job());
  EXPECT_TRUE(update_progress(storage(), job.id, 100, std::nullopt).ok());
  // Both ends of the range count as valid; 101 and -1 below are the nearest values outside it.
  EXPECT_EQ(live(job.id)->progress, 100);

  struct Case {
    int64_t progress;
    std::string id;
    ErrorKind kind;
    std::string text;
  };
  for (const Case& c : {Case{101, job.id, ErrorKind::Other, "progress must be between 0 and 100"},
                        Case{-1, job.id, ErrorKind::Other, "progress must be between 0 and 100"},
                        Case{50, "missing", ErrorKind::JobNotFound, "job not found: missing"}}) {
    Status s = update_progress(storage(), c.id, c.progress, std::nullopt);
    ASSERT_FALSE(s.ok()) << c.progress;
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().to_string(), c.text);
  }
  // 10 is within range, so the namespace alone causes the refusal, reported as if the job didn't
  // exist.
  Status other_ns = update_progress(storage(), job.id, 10, "a");
  ASSERT_FALSE(other_ns.ok());
  EXPECT_EQ(other_ns.error().kind(), ErrorKind::JobNotFound);
}

TEST_P(StorageCancel, TwoCancelsOfOneJobEndItOnce) {
  Job a = insert(make_job());
  Job b = insert(make_job(), {a.id});
  // Holds each thread until both have arrived, so that the two calls overlap as closely as
  // possible.
  std::latch start(2);
  // Starting as errors, the results fail the checks below if a thread never assigned its own.
  Result<CancelOutcome> first = CoreError::other("not run");
  Result<CancelOutcome> second = CoreError::other("not run");
  {
    // The jthreads join when this block ends, so both results are complete before they are read;
    // each thread writes only its own, so no lock is needed.
    std::jthread t1([&] {
      start.arrive_and_wait();
      first = cancel_job(storage(), a.id, std::nullopt);
    });
    std::jthread t2([&] {
      start.arrive_and_wait();
      second = cancel_job(storage(), a.id, std::nullopt);
    });
  }
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // Exactly one call may report the cancellation.
  EXPECT_NE(first->cancelled, second->cancelled);
  // The winner lists b and the loser lists nothing, so the sum is 1; 2 would mean the cascade was
  // reported twice.
  EXPECT_EQ(first->dependents.size() + second->dependents.size(), 1u);
  EXPECT_EQ(archived_count(), 2);
  EXPECT_EQ(live_count(), 0);
}

TEST_P(StorageCancel, CancelRacingDeadLetterLeavesOneOutcome) {
  KORVEL_SKIP_ON_REDIS("needs the Redis dead-letter store");
  Job job = insert(make_job());
  Job dependent = insert(make_job(), {job.id});
  std::latch start(2);
  Result<CancelOutcome> cancelled = CoreError::other("not run");
  Result<DeadLetterMove> moved = CoreError::other("not run");
  {
    std::jthread t1([&] {
      start.arrive_and_wait();
      cancelled = cancel_job(storage(), job.id, std::nullopt);
    });
    std::jthread t2([&] {
      start.arrive_and_wait();
      moved = move_to_dlq(storage(), job, "boom", std::nullopt, false);
    });
  }
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().to_string();
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  // Either call may win, but not both and not neither. The checks below take the winner from moved
  // and expect the matching status, dead-letter count and error text.
  EXPECT_NE(cancelled->cancelled, moved->moved);
  auto row = archived(job.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, moved->moved ? JobStatus::Dead : JobStatus::Cancelled);
  EXPECT_EQ(dead_count(), moved->moved ? 1 : 0);
  auto dep = archived(dependent.id);
  ASSERT_TRUE(dep);
  // The dependent ends whichever call wins; its error shows which cascade reached it.
  EXPECT_EQ(dep->error, std::string(moved->moved ? "dependency failed: " : "dependency cancelled: ") + job.id);
  EXPECT_EQ(live_count(), 0);
}


// Redis is included; tests that can't run there opt out with KORVEL_SKIP_ON_REDIS.
KORVEL_INSTANTIATE_BACKENDS_ON(StorageCancel, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
