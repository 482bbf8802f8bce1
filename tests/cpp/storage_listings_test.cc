// Paging through live and archived jobs on every storage backend: table routing by status, the merged orders,
// the filters, and pages that stay exact while other connections insert and archive jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "core/clock/clock.h"
#include "core/records/cursor.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {


// Checks listings that merge live and archived jobs into one sequence, paged either by offset or
// by a keyset cursor. Helpers seed rows with chosen ids and creation times, reduce a listing to
// its ids in order, and walk keyset pages to the end, so tests can compare plain id lists. Two
// tests list while another thread inserts or cancels jobs, and check that nothing is lost or shown
// twice. The archive's own listing, ordered by completion time, is tested last.
class StorageListings : public testing::StorageBackendTest {
 protected:
  // A live job (pending unless `status` says otherwise) created at `created_at`.
  Job live_job(const std::string& id, int64_t created_at, JobStatus status = JobStatus::Pending) {
    Job j = make_job();
    j.id = id;
    j.created_at = created_at;
    j.status = status;
    return insert(j);
  }

  // A finished job stored in the archive.
  Job archived_job(const std::string& id, int64_t created_at, JobStatus status = JobStatus::Complete,
                   std::optional<int64_t> completed_at = std::nullopt) {
    Job j = make_job();
    j.id = id;
    j.created_at = created_at;
    j.status = status;
    // Without an explicit time the job completes one millisecond after its creation, so this
    // helper never stores a missing completion time. A test that needs one has to build the job by
    // hand.
    j.completed_at = completed_at ? completed_at : std::optional<int64_t>(created_at + 1);
    put_archived(j);
    return j;
  }

  void put_archived(const Job& j) { insert_archived(j); }

  // A failed listing is recorded as a test failure and returned as an empty list, so a caller that
  // expects no ids still fails on an error.
  static std::vector<std::string> ids(const Result<std::vector<Job>>& jobs) {
    EXPECT_TRUE(jobs.ok()) << jobs.error().to_string();
    std::vector<std::string> out;
    if (jobs.ok()) {
      for (const Job& j : *jobs) out.push_back(j.id);
    }
    return out;
  }

  // Every page of the keyset listing, following the cursor the caller would form; `between` runs
  // after each page.
  std::vector<std::string> all_keyset_pages(const JobListFilter& f, int64_t limit,
                                            const std::function<void()>& between = [] {}) {
    std::vector<std::string> seen;
    std::optional<records::KeysetCursor> cursor;
    // The walk ends at the first page shorter than the limit. With 40 jobs and a limit of 7 that
    // is five full pages and one of 5; a total that divides evenly costs one more, empty page. The
    // limit must be positive, since with 0 an empty page would not count as short and back() would
    // be called on it.
    while (true) {
      auto page = list_jobs_filtered_after(storage(), f, limit, cursor);
      EXPECT_TRUE(page.ok()) << page.error().to_string();
      if (!page.ok()) return seen;
      for (const Job& j : *page) seen.push_back(j.id);
      between();
      if (page->size() < static_cast<size_t>(limit)) return seen;
      // Both the time and the id of the last row are needed: the time alone can't tell which jobs
      // of the same millisecond were already returned.
      cursor = records::KeysetCursor{page->back().created_at, page->back().id};
    }
  }
};

using Ids = std::vector<std::string>;

TEST_P(StorageListings, StatusDecidesWhichTableIsRead) {
  live_job("p", 10);
  live_job("r", 11, JobStatus::Running);
  archived_job("c", 12, JobStatus::Complete);
  archived_job("d", 13, JobStatus::Dead);
  archived_job("x", 14, JobStatus::Cancelled);
  // A finished row left in `jobs` is not what the finished statuses read.
  live_job("legacy", 15, JobStatus::Complete);

  struct Case {
    JobStatus status;
    Ids expected;
  };
  // No Failed job was stored in either table, so that case must come back empty rather than fall
  // back to an unfiltered listing.
  for (const Case& c : {Case{JobStatus::Pending, {"p"}}, Case{JobStatus::Running, {"r"}},
                        Case{JobStatus::Complete, {"c"}}, Case{JobStatus::Dead, {"d"}},
                        Case{JobStatus::Cancelled, {"x"}}, Case{JobStatus::Failed, {}}}) {
    SCOPED_TRACE(static_cast<int>(c.status));
    JobListFilter f;
    f.status = c.status;
    EXPECT_EQ(ids(list_jobs_filtered(storage(), f, 10, 0)), c.expected);
    EXPECT_EQ(ids(list_jobs_filtered_after(storage(), f, 10, std::nullopt)), c.expected);
  }
}

TEST_P(StorageListings, MergedOffsetPageIsSlicedAfterTheMerge) {
  live_job("l30", 30);
  live_job("l10", 10);
  archived_job("a20", 20);
  archived_job("a5", 5);

  // The merged order is l30, a20, l10, a5, so skipping one and taking two gives a20 and l10.
  // Applying the offset to each table before merging would drop l30 and a20 and wrongly give l10
  // and a5.
  EXPECT_EQ(ids(list_jobs_filtered(storage(), {}, 2, 1)), (Ids{"a20", "l10"}));
  EXPECT_EQ(ids(list_jobs_filtered(storage(), {}, 10, 0)), (Ids{"l30", "a20", "l10", "a5"}));
  EXPECT_EQ(ids(list_jobs_filtered(storage(), {}, 10, 3)), (Ids{"a5"}));
  EXPECT_EQ(ids(list_jobs_filtered(storage(), {}, 10, 4)), Ids{});
  // A limit of zero means no rows, not an unlimited page, both in the merged listing and when a
  // status selects a single table.
  EXPECT_EQ(ids(list_jobs_filtered(storage(), {}, 0, 0)), Ids{});
  JobListFilter complete;
  complete.status = JobStatus::Complete;
  EXPECT_EQ(ids(list_jobs_filtered(storage(), complete, 0, 0)), Ids{});
  EXPECT_EQ(ids(list_jobs_filtered_after(storage(), {}, 0, std::nullopt)), Ids{});
  // Adding the offset of 2 to the largest int64_t would overflow, so the sum has to be capped for
  // the remaining two rows to come back.
  EXPECT_EQ(ids(list_jobs_filtered(storage(), {}, std::numeric_limits<int64_t>::max(), 2)), (Ids{"l10", "a5"}))
      << "offset + limit saturates";
}

TEST_P(StorageListings, EqualCreationTimes) {
  // The archived job has the greater id on purpose: the two tie rules then give opposite orders,
  // and mixing them up would show.
  live_job("m-live", 50);
  archived_job("z-archived", 50);
  EXPECT_EQ(ids(list_jobs_filtered(storage(), {}, 10, 0)), (Ids{"m-live", "z-archived"})) << "offset: live first";
  EXPECT_EQ(ids(list_jobs_filtered_after(storage(), {}, 10, std::nullopt)), (Ids{"z-archived", "m-live"}))
      << "keyset: the greater id first";
}

TEST_P(StorageListings, KeysetPageStartsStrictlyAfterTheCursor) {
  live_job("a", 20);
  archived_job("b", 20);
  live_job("c", 20);
  archived_job("d", 30);
  live_job("e", 10);
  archived_job("ab", 20);

  // Newest first, with the greater id first on ties, the full order is d, c, b, ab, a, e. The
  // cursor stands on b, so ab and a still follow although they share its time, and b itself is not
  // repeated.
  const records::KeysetCursor cursor{20, "b"};
  EXPECT_EQ(ids(list_jobs_filtered_after(storage(), {}, 10, cursor)), (Ids{"ab", "a", "e"}));
  EXPECT_EQ(ids(list_jobs_filtered_after(storage(), {}, 2, cursor)), (Ids{"ab", "a"}));
  JobListFilter pending;
  pending.status = JobStatus::Pending;
  // The cursor is only a position. It works here although b is archived and so is not part of the
  // pending listing at all.
  EXPECT_EQ(ids(list_jobs_filtered_after(storage(), pending, 10, cursor)), (Ids{"a", "e"}));
}

TEST_P(StorageListings, FiltersApplyToBothTables) {
  auto add = [&](const std::string& id, bool archived, auto&& edit) {
    Job j = make_job();
    j.id = id;
    // The id's last character sets the time: ids ending in 1 are created at 100 + 49 = 149 and
    // those ending in 2 at 150. The created bounds in the cases below rely on this, so a new id
    // with another ending changes their answers.
    j.created_at = 100 + static_cast<int64_t>(id.back());
    edit(j);
    if (archived) {
      j.status = JobStatus::Complete;
      j.completed_at = j.created_at;
      put_archived(j);
    } else {
      insert(j);
    }
  };
  add("q1", false, [](Job& j) { j.queue = "emails"; });
  add("q2", true, [](Job& j) { j.queue = "emails"; });
  add("t1", false, [](Job& j) { j.task_name = "resize"; });
  add("t2", true, [](Job& j) { j.task_name = "resize"; });
  add("m1", false, [](Job& j) { j.metadata = R"({"k":"xABCx"})"; });
  add("m2", true, [](Job& j) { j.metadata = R"({"k":"a%c"})"; });
  add("e1", true, [](Job& j) { j.error = "Boom at step"; });
  add("n1", false, [](Job& j) { j.ns = "tenant"; });
  add("n2", true, [](Job& j) { j.ns = "tenant"; });

  auto f = [](auto&& edit) {
    JobListFilter out;
    edit(out);
    return out;
  };
  // The LIKE filters differ between the backends: SQLite's LIKE ignores ASCII case, PostgreSQL's
  // LIKE is case-sensitive, Redis looks for the text as it is ('%' and '_' plain characters).
  // `on_postgres` and `on_redis` hold the expectation where that changes the answer.
  struct Case {
    const char* name;
    JobListFilter filter;
    std::set<std::string> expected;
    // Left empty, this and the next field mean that the backend gives the same answer as
    // `expected`, while an empty set means that it matches nothing.
    std::optional<std::set<std::string>> on_postgres = std::nullopt;
    std::optional<std::set<std::string>> on_redis = std::nullopt;
  };
  // For the pattern a_c, SQLite matches both ABC in m1 and a%c in m2. PostgreSQL keeps the
  // wildcard but not the other case, leaving m2, and Redis finds no literal a_c in either.
  const std::vector<Case> cases = {
      {"queue", f([](JobListFilter& x) { x.queue = "emails"; }), {"q1", "q2"}},
      {"task", f([](JobListFilter& x) { x.task_name = "resize"; }), {"t1", "t2"}},
      {"metadata underscore keeps its LIKE meaning", f([](JobListFilter& x) { x.metadata_like = "a_c"; }),
       {"m1", "m2"}, std::set<std::string>{"m2"}, std::set<std::string>{}},
      {"metadata percent keeps its LIKE meaning", f([](JobListFilter& x) { x.metadata_like = "a%c"; }), {"m1", "m2"},
       std::set<std::string>{"m2"}, std::set<std::string>{"m2"}},
      {"metadata case counts on PostgreSQL", f([](JobListFilter& x) { x.metadata_like = "A_C"; }), {"m1", "m2"},
       std::set<std::string>{"m1"}, std::set<std::string>{}},
      {"error ignores ASCII case on SQLite", f([](JobListFilter& x) { x.error_like = "boom"; }), {"e1"},
       std::set<std::string>{}, std::set<std::string>{}},
      {"error matches its own case", f([](JobListFilter& x) { x.error_like = "Boom"; }), {"e1"}},
      {"created bounds are inclusive",
       f([](JobListFilter& x) {
         // The bounds are 149 and 150, exactly the two creation times in use, so losing either
         // inclusive end would drop half of the ids.
         x.created_after = 100 + '1';
         x.created_before = 100 + '2';
       }),
       {"q1", "q2", "t1", "t2", "m1", "m2", "e1", "n1", "n2"}},
      {"created after excludes older", f([](JobListFilter& x) { x.created_after = 100 + '2'; }),
       {"q2", "t2", "m2", "n2"}},
      {"namespace", f([](JobListFilter& x) { x.ns = "tenant"; }), {"n1", "n2"}},
      {"no namespace sees every namespace", {}, {"q1", "q2", "t1", "t2", "m1", "m2", "e1", "n1", "n2"}},
      {"filters combine", f([](JobListFilter& x) {
         x.ns = "tenant";
         x.created_before = 100 + '1';
       }),
       {"n1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The branches mix a temporary from value_or with stored sets, so the whole expression yields
    // a temporary, and binding it to a const reference keeps it alive for the loop body.
    const std::set<std::string>& expected = !sql_backend()
                                                 ? c.on_redis.value_or(c.expected)
                                                 : dialect() == sql::Dialect::Postgres && c.on_postgres ? *c.on_postgres
                                                                                                        : c.expected;
    Ids offset = ids(list_jobs_filtered(storage(), c.filter, 100, 0));
    Ids keyset = ids(list_jobs_filtered_after(storage(), c.filter, 100, std::nullopt));
    // Compared as sets because many of these jobs share a creation time and the order among them
    // isn't under test.
    EXPECT_EQ(std::set<std::string>(offset.begin(), offset.end()), expected);
    EXPECT_EQ(std::set<std::string>(keyset.begin(), keyset.end()), expected);
    // A set hides repeats, so the size check is what catches a job listed twice.
    EXPECT_EQ(offset.size(), expected.size());
  }
}

TEST_P(StorageListings, SummaryJobsCarryNoPayloadOrResult) {
  Job done = make_job();
  done.status = JobStatus::Complete;
  done.completed_at = 5;
  done.result = Bytes{9};
  put_archived(done);
  insert(make_job());
  auto jobs = list_jobs_filtered(storage(), {}, 10, 0);
  ASSERT_TRUE(jobs.ok());
  // The count has to hold before the loop: it proves that both the archived and the live job are
  // inspected, and an empty listing can't pass unnoticed.
  ASSERT_EQ(jobs->size(), 2u);
  for (const Job& j : *jobs) {
    EXPECT_TRUE(j.payload.empty());
    EXPECT_FALSE(j.result.has_value());
  }
}

// A writer on other connections that inserts one new job each time it is asked to, so that
// every page of a listing is read after another insert has committed.
class StepWriter {
 public:
  explicit StepWriter(std::function<void()> write) : write_(std::move(write)), thread_([this] { run(); }) {}
  // The flag is set under the mutex so that the thread can't miss it between testing its condition
  // and going to sleep. The join has to finish before the members that run() uses are destroyed.
  ~StepWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Asks for one more insert and waits until it has committed.
  void step() {
    std::unique_lock lock(mu_);
    // The target is this call's own number in the sequence of requests: the first call raises
    // requested_ to 1 and returns once done_ has reached 1.
    const int target = ++requested_;
    // Writer and caller sleep on the same condition variable, each with its own predicate, so
    // notifications go to all waiters.
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= target; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || done_ < requested_; });
      if (stop_) return;
      // The write runs without the mutex, so a slow insert doesn't block other users of the
      // counters. done_ goes up only after write_ has returned, which is what lets step() promise
      // that the insert is complete.
      lock.unlock();
      write_();
      lock.lock();
      ++done_;
      cv_.notify_all();
    }
  }

  std::function<void()> write_;
  std::mutex mu_;  // guards requested_, done_, stop_
  std::condition_variable cv_;
  int requested_ = 0;
  int done_ = 0;
  bool stop_ = false;
  // Declared last because members are initialized in declaration order: the thread starts running
  // at once and needs the callback, mutex and counters to exist already.
  std::thread thread_;
};

TEST_P(StorageListings, PagesNeitherSkipNorRepeatWhileJobsAreInserted) {
  std::set<std::string> existing;
  for (int i = 0; i < 40; ++i) {
    // Runs of equal creation times exercise the id tie-break across page boundaries.
    const int64_t created = 1000 + i / 3;
    // Even numbers go to the archive and odd ones stay live, so each run of three equal times
    // mixes both tables: 0, 1 and 2 all get 1000, as archived, live, archived. The page size of 7
    // is no multiple of 3, so runs are split across pages.
    existing.insert(i % 2 ? live_job(make_job().id, created).id : archived_job(make_job().id, created).id);
  }
  StepWriter writer([&] {
    Job fresh = make_job();
    // The current time is far above the seeded 1000 to 1013, so each new job sorts ahead of all
    // the existing ones, the place where it would disturb offset paging.
    fresh.created_at = clock::now_ms();
    insert(fresh);
  });

  Ids keyset = all_keyset_pages({}, 7, [&] { writer.step(); });
  std::set<std::string> keyset_set(keyset.begin(), keyset.end());
  EXPECT_EQ(keyset_set.size(), keyset.size()) << "a job was repeated";
  for (const std::string& id : existing) EXPECT_TRUE(keyset_set.count(id)) << "skipped " << id;

  // Offset listings have no id tie-break, so on PostgreSQL the order within a run of equal
  // creation times may change between pages; only SQLite's pages hold still over such runs.
  if (sql_backend() && dialect() == sql::Dialect::Postgres) return;

  // Offset pages hold still when bounded by a creation time taken before paging began.
  JobListFilter bounded;
  // The bound lies above the seeded times and below the current time, so it keeps the 40 jobs and
  // leaves out the inserted ones. Without it, one insert after the first page would shift the rows
  // by one, and offset 7 would show the last row of that page again.
  bounded.created_before = 5000;
  Ids offset;
  for (int64_t page = 0;; ++page) {
    Ids got = ids(list_jobs_filtered(storage(), bounded, 7, page * 7));
    offset.insert(offset.end(), got.begin(), got.end());
    writer.step();
    if (got.size() < 7) break;
  }
  EXPECT_EQ(std::set<std::string>(offset.begin(), offset.end()), existing);
  EXPECT_EQ(offset.size(), existing.size());
}

TEST_P(StorageListings, MergedListingSeesAJobThatIsArchivedMeanwhileOnce) {
  constexpr int kJobs = 300;
  std::vector<Job> jobs = insert_many(kJobs, "default", "task");
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread canceller([&] {
    started = true;
    started.notify_all();
    for (const Job& j : jobs) {
      auto r = cancel_job(storage(), j.id, std::nullopt);
      EXPECT_TRUE(r.ok() && r->cancelled);
    }
    finished = true;
  });
  // Blocks until the cancelling thread is running, so that listings overlap with the
  // cancellations; it returns at once if the flag is already set.
  started.wait(false);
  int listings = 0;
  bool exact = true;
  // At least one listing is made even if all cancellations finish first, and the loop stops at the
  // first wrong listing so that the message can name it.
  while (exact && (!finished || listings == 0)) {
    // Cancelling moves a job from the live table to the archive. If the two tables were read at
    // different moments, a job moving in between could appear in both or in neither, so the
    // listing needs one consistent view.
    Ids all = ids(list_jobs_filtered(storage(), {}, 1000, 0));
    Ids after = ids(list_jobs_filtered_after(storage(), {}, 1000, std::nullopt));
    // Counting alone isn't enough: one job lost and another repeated would still give 300, so the
    // ids must be distinct too.
    exact = all.size() == static_cast<size_t>(kJobs) && after.size() == static_cast<size_t>(kJobs) &&
            std::set<std::string>(all.begin(), all.end()).size() == all.size() &&
            std::set<std::string>(after.begin(), after.end()).size() == after.size();
    ++listings;
  }
  // The thread uses local variables by reference and a std::thread must not be destroyed while
  // joinable, so it is joined before the test can end.
  canceller.join();
  EXPECT_TRUE(exact) << "listing " << listings << " showed a job twice or lost one";
}

TEST_P(StorageListings, ArchiveListings) {
  // Completion times 10, 30 and 20 deliberately disagree with creation times 1, 2 and 3: ordering
  // by creation would put mid first, while the archive listing must start with new.
  archived_job("old", 1, JobStatus::Complete, 10);
  archived_job("new", 2, JobStatus::Dead, 30);
  archived_job("mid", 3, JobStatus::Cancelled, 20);
  Job never = make_job();
  never.id = "never";
  never.status = JobStatus::Cancelled;
  put_archived(never);  // completed_at NULL
  Job other = make_job();
  other.id = "scoped";
  other.ns = "tenant";
  other.status = JobStatus::Complete;
  other.completed_at = 25;
  put_archived(other);

  // Redis files a job archived without completed_at under the time it was archived: the newest.
  const Ids newest_first = sql_backend() ? Ids{"new", "scoped", "mid", "old", "never"}
                                         : Ids{"never", "new", "scoped", "mid", "old"};
  EXPECT_EQ(ids(list_archived(storage(), 10, 0, std::nullopt)), newest_first);
  EXPECT_EQ(ids(list_archived(storage(), 2, 1, std::nullopt)), (Ids{newest_first[1], newest_first[2]}));
  EXPECT_EQ(ids(list_archived(storage(), 10, 0, std::string("tenant"))), (Ids{"scoped"}));

  EXPECT_EQ(ids(list_archived_after(storage(), 10, std::nullopt, std::nullopt)), newest_first);
  // For the archive, the cursor's time is a completion time, not a creation time. Of the timed
  // jobs, only those completed at 20 and 10 come after 25.
  EXPECT_EQ(ids(list_archived_after(storage(), 10, records::KeysetCursor{25, "scoped"}, std::nullopt)),
            (Ids{"mid", "old"}))
      << "a job without completed_at never follows a cursor";
  // No job has the id zzz; it only marks a place. Since scoped sorts below it at the same time of
  // 25, scoped now follows the cursor.
  EXPECT_EQ(ids(list_archived_after(storage(), 10, records::KeysetCursor{25, "zzz"}, std::nullopt)),
            (Ids{"scoped", "mid", "old"}));
  EXPECT_EQ(ids(list_archived_after(storage(), 0, std::nullopt, std::nullopt)), Ids{});
  EXPECT_EQ(ids(list_archived_after(storage(), 10, std::nullopt, std::string("tenant"))), (Ids{"scoped"}));
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageListings, testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
