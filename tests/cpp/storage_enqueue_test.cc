// Enqueues on every storage backend: rows as built, dependency checks, batches, unique keys and
// debounce, also under concurrent enqueuers (threads with their own connections and a second
// handle); and, on SQLite, a second process on the same file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <set>
#include <thread>

#include "core/records/uuid.h"
#include "core/sql/statements/archive.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using records::DebounceWindow;

// The whole text of a refused dependency as `to_string()` gives it. The tests compare the full
// string, so a missing, dead, cancelled or foreign-namespace dependency must all read the same,
// and a caller cannot tell from the text that a job exists in another namespace.
constexpr const char* kRefused = "dependency not found: dependency not found or already dead/cancelled";

// The helpers of every enqueue fixture.
class EnqueueFixture : public StorageFixture {
 public:
  // Counts the live `jobs` table over all namespaces and statuses. A job moved to `archived_jobs`
  // no longer counts, which matters wherever a test compares counts before and after.
  int64_t count_jobs() { return scalar("SELECT COUNT(*) FROM jobs"); }

  // Reads the job back through the storage API without a namespace filter, so it also finds jobs
  // of a named namespace. If the read fails or finds nothing, it records a failure and returns a
  // default Job, so the caller's comparison runs on without dereferencing an empty optional.
  Job stored(const std::string& id) {
    auto job = storage::get_job(storage(), id, std::nullopt);
    EXPECT_TRUE(job.ok() && job->has_value()) << id;
    return job.ok() && job->has_value() ? **job : Job{};
  }

  // Writes the status code straight into the row and bypasses the storage layer's own transitions.
  // The other columns, such as the unique key, stay as they were, so a later change in behaviour
  // can come from the status alone.
  void set_status(const std::string& id, JobStatus s) {
    exec("UPDATE jobs SET status = " + std::to_string(job_status_code(s)) + " WHERE id = '" + id + "'");
  }

  // A job moved to `archived_jobs` with status `s`.
  Job archived(JobStatus s, std::optional<std::string> ns = std::nullopt) {
    // Starts from a normally enqueued job so that the archived copy has a real id and namespace.
    // The net effect on `count_jobs()` is zero: one row is added and the same row is deleted.
    Job j = enqueue_one(request(ns));
    // The live row has to go, or the id would exist both as a pending live job and as an archived
    // one, and a dependency check could accept it because of the live row.
    exec("DELETE FROM jobs WHERE id = '" + j.id + "'");
    j.status = s;
    j.completed_at = clock::now_ms();
    insert_archived(j);
    return j;
  }
};

using StorageEnqueue = BackendTest<EnqueueFixture>;

// Sets many optional fields at once and compares whole Job values, so a column that is dropped or
// changed between the returned job and the row read back makes the test fail.
TEST_P(StorageEnqueue, StoresTheJobAsBuiltWithItsRoutingColumns) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  NewJob r = request("tenant", clock::now_ms() + 60000);
  r.unique_key = "u1";
  r.metadata = R"({"a":1})";
  // The notes are one JSON text, but topic and subscription must also land in columns of their
  // own. The last check finds the row through `topic` and `subscription_name` and does not parse
  // the notes.
  r.notes = R"({"topic":"orders","subscription":"audit"})";
  r.expires_at = 123;
  r.result_ttl_ms = 456;
  r.enqueued_by = "tok";
  r.priority = 7;
  Job job = enqueue_one(r);
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(job.id.size(), 36u);
  EXPECT_EQ(job.status, JobStatus::Pending);
  EXPECT_FALSE(job.has_deps);
  EXPECT_EQ(stored(job.id), job);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE topic = 'orders' AND subscription_name = 'audit'"), 1);
}

// One row of the dependency table below. `make` is a plain function pointer, so the lambdas in the
// table cannot capture; they reach the database through the fixture they are given.
struct DependencyCase {
  const char* name;
  // Makes the dependency and returns its id.
  std::string (*make)(EnqueueFixture&);
  // Namespace of the job that depends, not of the dependency. Without a value the job belongs to
  // the default namespace, which is a namespace of its own here and does not match a named one.
  std::optional<std::string> job_ns;
  bool accepted;
};

using StorageEnqueueDependency = BackendCaseTest<DependencyCase, EnqueueFixture>;

// Makes a dependency that stays in the live table with status `s`. A new job is already Pending,
// so that case needs no update.
std::string live(EnqueueFixture& t, JobStatus s, std::optional<std::string> ns) {
  Job j = t.enqueue_one(request(std::move(ns)));
  if (s != JobStatus::Pending) {
    t.exec("UPDATE jobs SET status = " + std::to_string(job_status_code(s)) + " WHERE id = '" + j.id + "'");
  }
  return j.id;
}

TEST_P(StorageEnqueueDependency, AcceptsOrRefusesBeforeWritingAnything) {
  const DependencyCase& c = test_case();
  const std::string dep = c.make(*this);
  // Taken after `make`, because the cases leave different counts: a live dependency leaves one
  // row, an archived or missing one leaves none. An accepted job on a live dependency therefore
  // goes from 1 to 2, on an archived one from 0 to 1.
  const int64_t before = count_jobs();
  NewJob r = request(c.job_ns);
  r.depends_on = {dep};
  auto jobs = storage::enqueue(storage(), {r});
  if (c.accepted) {
    ASSERT_TRUE(jobs.ok()) << jobs.error().to_string();
    EXPECT_TRUE(jobs->front().has_deps);
    EXPECT_EQ(count_jobs(), before + 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_dependencies WHERE depends_on_job_id = '" + dep + "'"), 1);
  } else {
    ASSERT_FALSE(jobs.ok());
    EXPECT_EQ(jobs.error().kind(), ErrorKind::DependencyNotFound);
    EXPECT_EQ(jobs.error().to_string(), kRefused);
    EXPECT_EQ(count_jobs(), before);
    // The dependency itself was enqueued without dependencies, so a single row here could only
    // come from the refused request.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_dependencies"), 0);
  }
}

// The namespaces must match in both directions, default against named included. Live jobs are
// accepted unless Dead or Cancelled, so a live Failed job still counts. Among archived jobs
// Complete is accepted, while Failed and Cancelled are refused. A change to the rule for one
// status should therefore be checked against both its live and its archived row.
KORVEL_INSTANTIATE_BACKEND_CASES(
    StorageEnqueueDependency,
        DependencyCase{"Pending", [](EnqueueFixture& t) { return live(t, JobStatus::Pending, {}); }, {}, true},
        DependencyCase{"Running", [](EnqueueFixture& t) { return live(t, JobStatus::Running, {}); }, {}, true},
        DependencyCase{"LiveComplete", [](EnqueueFixture& t) { return live(t, JobStatus::Complete, {}); }, {}, true},
        DependencyCase{"Failed", [](EnqueueFixture& t) { return live(t, JobStatus::Failed, {}); }, {}, true},
        DependencyCase{"Dead", [](EnqueueFixture& t) { return live(t, JobStatus::Dead, {}); }, {}, false},
        DependencyCase{"Cancelled", [](EnqueueFixture& t) { return live(t, JobStatus::Cancelled, {}); }, {}, false},
        DependencyCase{"Missing", [](EnqueueFixture&) { return std::string("no-such-job"); }, {}, false},
        DependencyCase{"SameNamespace", [](EnqueueFixture& t) { return live(t, JobStatus::Pending, "a"); }, "a", true},
        DependencyCase{"DefaultFromNamed", [](EnqueueFixture& t) { return live(t, JobStatus::Pending, {}); }, "a",
                       false},
        DependencyCase{"NamedFromDefault", [](EnqueueFixture& t) { return live(t, JobStatus::Pending, "a"); }, {},
                       false},
        DependencyCase{"OtherNamespace", [](EnqueueFixture& t) { return live(t, JobStatus::Pending, "b"); }, "a",
                       false},
        DependencyCase{"ArchivedComplete", [](EnqueueFixture& t) { return t.archived(JobStatus::Complete).id; }, {},
                       true},
        DependencyCase{"ArchivedCompleteOtherNamespace",
                       [](EnqueueFixture& t) { return t.archived(JobStatus::Complete, "b").id; }, "a", false},
        DependencyCase{"ArchivedFailed", [](EnqueueFixture& t) { return t.archived(JobStatus::Failed).id; }, {},
                       false},
        DependencyCase{"ArchivedCancelled", [](EnqueueFixture& t) { return t.archived(JobStatus::Cancelled).id; }, {},
                       false});

TEST_P(StorageEnqueue, BatchKeepsRequestOrderAcrossInsertChunks) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  std::vector<NewJob> rs;
  // The priority doubles as a position mark: the request at index 77 has priority 77, so a result
  // list that was reordered or joined wrongly at a chunk border shows up at the first index that
  // differs.
  for (int i = 0; i < 120; ++i) {
    NewJob r = request();
    r.priority = i;
    rs.push_back(r);
  }
  auto jobs = storage::enqueue_batch(storage(), rs);
  ASSERT_TRUE(jobs.ok()) << jobs.error().to_string();
  ASSERT_EQ(jobs->size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ((*jobs)[i].priority, i);
  EXPECT_EQ(count_jobs(), 120);
  // Compares one row from the middle in full with what the call returned, which catches a returned
  // id that belongs to another request's row even when the order of priorities looks right.
  EXPECT_EQ(stored((*jobs)[77].id), (*jobs)[77]);
}

TEST_P(StorageEnqueue, BatchWithOneRefusedDependencyStoresNothing) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  const std::string dep = enqueue_one(request()).id;
  // The good dependency at index 3 comes well before the bad one at index 59, so rows written
  // early would show if the batch were not undone as a whole. The last request names one valid and
  // one missing id: a single missing one is enough to refuse it.
  std::vector<NewJob> rs(60, request());
  rs[3].depends_on = {dep};
  rs[59].depends_on = {dep, "missing"};
  auto jobs = storage::enqueue_batch(storage(), rs);
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().to_string(), kRefused);
  // The one remaining job is the dependency enqueued before the batch.
  EXPECT_EQ(count_jobs(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_dependencies"), 0);
}

// A job may depend on an earlier job of its batch by the id its request chose; a later one, one of
// another namespace or the job itself is refused like a missing job, and the batch stores nothing.
TEST_P(StorageEnqueue, BatchJobsMayDependOnEarlierJobsOfTheBatch) {
  const std::string stored_dep = enqueue_one(request()).id;
  // Builds three requests in which job 1 depends on job 0 and on a job stored before the batch,
  // and job 2 depends on jobs 0 and 1. Only job 2 takes `last_ns`, so a named namespace cuts it
  // off from both of its dependencies.
  auto chain = [&](std::optional<std::string> last_ns) {
    std::vector<NewJob> rs(3, request());
    // The ids have to be chosen before the enqueue, since that is how one request can name
    // another. Each call makes new ones, so the refused batches below do not collide with the
    // stored good batch.
    for (int i = 0; i < 3; ++i) rs[i].id = records::new_uuid_v7();
    rs[1].depends_on = {*rs[0].id, stored_dep};
    rs[2].depends_on = {*rs[0].id, *rs[1].id};
    rs[2].ns = std::move(last_ns);
    return rs;
  };
  const std::vector<NewJob> good = chain(std::nullopt);
  auto jobs = storage::enqueue_batch(storage(), good);
  ASSERT_TRUE(jobs.ok()) << jobs.error().to_string();
  EXPECT_EQ((*jobs)[2].id, *good[2].id);
  EXPECT_TRUE(stored(*good[2].id).has_deps);
  const std::vector<std::string> deps = *storage::get_dependencies(storage(), *good[2].id, std::nullopt);
  // Compared as sets, because the order in which dependencies are returned is not part of the
  // check.
  EXPECT_EQ(std::set<std::string>(deps.begin(), deps.end()), (std::set<std::string>{*good[0].id, *good[1].id}));

  std::vector<NewJob> later = chain(std::nullopt);
  // Job 1 still depends on job 0, so this also closes a cycle. Job 0 is refused because job 1
  // comes after it in the batch.
  later[0].depends_on = {*later[1].id};
  std::vector<NewJob> itself = chain(std::nullopt);
  itself[0].depends_on = {*itself[0].id};
  for (const std::vector<NewJob>& refused : {chain("b"), later, itself}) {
    auto out = storage::enqueue_batch(storage(), refused);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), kRefused);
    // Looks up every id of the refused batch in its request's own namespace. A plain row count
    // would have to allow for the good batch, which is still stored.
    for (const NewJob& r : refused) EXPECT_EQ(*storage::get_job(storage(), *r.id, r.ns), std::nullopt);
  }
}

// The collision in the first chunk of rows or in a later one: nothing of the batch is stored, and
// the store takes the next enqueue.
TEST_P(StorageEnqueue, BatchUniqueCollisionFailsTheWholeBatch) {
  KORVEL_SKIP_ON_REDIS("a plain or batch enqueue on Redis writes no unique-key pointer, so a held key is no collision");
  NewJob held = request();
  held.unique_key = "k";
  enqueue_one(held);
  // Starts at 1 for the holder of the key. Each round adds one ordinary job after its failed
  // batch, so the count goes to 2 and then to 3.
  int64_t stored_jobs = 1;
  // The colliding request is the last one, at index 2 for the small batch and at index 119 for the
  // large one, where the rows before it have already been handled.
  for (const size_t size : {3, 120}) {
    SCOPED_TRACE(size);
    std::vector<NewJob> rs(size, request());
    rs[size - 1].unique_key = "k";
    auto jobs = storage::enqueue_batch(storage(), rs);
    ASSERT_FALSE(jobs.ok());
    EXPECT_EQ(jobs.error().kind(), ErrorKind::Storage);
    // The kind is only the general Storage error. Callers that need to tell a held key from
    // another database failure must ask for the UniqueViolation underneath.
    EXPECT_TRUE(jobs.error().is_db_error(DbErrorKind::UniqueViolation));
    EXPECT_EQ(count_jobs(), stored_jobs);
    enqueue_one(request());
    EXPECT_EQ(count_jobs(), ++stored_jobs);
  }
}

// An empty list is a success with an empty result, not an error, for both the plain and the unique
// form.
TEST_P(StorageEnqueue, EmptyBatchReturnsNothing) {
  auto jobs = storage::enqueue_batch(storage(), {});
  ASSERT_TRUE(jobs.ok());
  EXPECT_TRUE(jobs->empty());
  auto unique = storage::enqueue_unique_batch(storage(), {});
  ASSERT_TRUE(unique.ok());
  EXPECT_TRUE(unique->empty());
}

// Plain `enqueue` does not look for the holder of the key. The second call runs into the
// uniqueness rule of the store and reports it, whereas `enqueue_unique` would return the first job
// with `created` false.
TEST_P(StorageEnqueue, PlainEnqueueOfAHeldUniqueKeyIsAStorageError) {
  KORVEL_SKIP_ON_REDIS("a plain or batch enqueue on Redis writes no unique-key pointer, so a held key is no collision");
  NewJob r = request();
  r.unique_key = "k";
  enqueue_one(r);
  auto again = storage::enqueue(storage(), {r});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is_db_error(DbErrorKind::UniqueViolation));
}

// Sends the same request four times while the holder goes from Pending to Running to Complete. The
// first two states keep the key held; the last one frees it.
TEST_P(StorageEnqueue, UniqueKeyReturnsTheLiveHolderUntilItFinishes) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  NewJob r = request();
  r.unique_key = "k";
  auto first = storage::enqueue_unique(storage(), {r});
  auto second = storage::enqueue_unique(storage(), {r});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->front().created);
  EXPECT_FALSE(second->front().created);
  // The second caller gets the holder as a complete Job, equal to the one the first caller got,
  // and not just its id.
  EXPECT_EQ(second->front().job, first->front().job);

  set_status(first->front().job.id, JobStatus::Running);
  auto while_running = storage::enqueue_unique(storage(), {r});
  ASSERT_TRUE(while_running.ok());
  EXPECT_FALSE(while_running->front().created);

  // The finished row stays in `jobs` with its unique key still set, so the key has to be released
  // by the status and not by the row going away.
  set_status(first->front().job.id, JobStatus::Complete);
  auto after = storage::enqueue_unique(storage(), {r});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->front().created);
  EXPECT_NE(after->front().job.id, first->front().job.id);
}

TEST_P(StorageEnqueue, UniqueKeyIsPerNamespace) {
  std::set<std::string> ids;
  for (std::optional<std::string> ns : {std::optional<std::string>(), std::optional<std::string>("a"),
                                        std::optional<std::string>("b")}) {
    NewJob r = request(ns);
    r.unique_key = "k";
    auto out = storage::enqueue_unique(storage(), {r});
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->front().created);
    // The set drops duplicates, so three distinct ids show that no namespace was handed another
    // one's job.
    ids.insert(out->front().job.id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// The unique path must report a refused dependency with the same error text as the plain path, and
// must not leave a row that would hold the key.
TEST_P(StorageEnqueue, UniqueDependencyRefusalIsNotRetried) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  NewJob r = request();
  r.unique_key = "k";
  r.depends_on = {"missing"};
  auto out = storage::enqueue_unique(storage(), {r});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), kRefused);
  EXPECT_EQ(count_jobs(), 0);
}

TEST_P(StorageEnqueue, UniqueBatchFindsEarlierRequestsOfTheSameBatch) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  NewJob a = request();
  a.unique_key = "k";
  NewJob b = request();
  NewJob c = request("other");
  c.unique_key = "k";
  // Outcomes come back by position. Request 2 repeats request 0 and gets its job, request 1 has no
  // key and is stored, and request 3 has the same key in another namespace, so it is stored too:
  // four outcomes, three rows.
  auto out = storage::enqueue_unique_batch(storage(), {a, b, a, c});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_TRUE((*out)[0].created);
  EXPECT_TRUE((*out)[1].created);
  EXPECT_FALSE((*out)[2].created);
  EXPECT_EQ((*out)[2].job.id, (*out)[0].job.id);
  EXPECT_TRUE((*out)[3].created);
  EXPECT_EQ(count_jobs(), 3);
}

TEST_P(StorageEnqueue, ConcurrentUniqueEnqueuersStoreOneJobPerKey) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  // Half the threads use the shared handle (each call its own pooled connection), half a second
  // handle on the same database.
  auto second = open_second_handle();
  ASSERT_TRUE(second.ok());
  constexpr int kThreads = 8;
  constexpr int kKeys = 20;
  // Holds every thread until all eight have arrived, so that they compete for the same keys from
  // the first one on.
  std::latch start(kThreads);
  // Each thread writes only to its own slot, and the outer vectors get their full size before the
  // first thread starts. That is why no lock is needed.
  std::vector<std::vector<storage::UniqueOutcome>> seen(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The captured
    // references stay valid because the threads are joined inside this function.
    threads.emplace_back([&, t] {
      const storage::Storage& s = t % 2 == 0 ? storage() : *second;
      start.arrive_and_wait();
      for (int k = 0; k < kKeys; ++k) {
        NewJob r = request();
        r.unique_key = "key-" + std::to_string(k);
        auto out = storage::enqueue_unique(s, {r});
        if (!out.ok()) {
          // A failure is kept as text and checked after the join, which lets the main thread
          // report it together with those of the other threads.
          failures[t] = out.error().to_string();
          return;
        }
        seen[t].push_back(out->front());
      }
    });
  }
  // The join has to come before the first ASSERT. ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process; the slots may also be read only once their
  // writers are done.
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  // 8 threads times 20 keys make 160 requests, which must end as 20 rows.
  EXPECT_EQ(count_jobs(), kKeys);
  for (int k = 0; k < kKeys; ++k) {
    int created = 0;
    std::set<std::string> ids;
    for (int t = 0; t < kThreads; ++t) {
      // The indexing by key below needs a full list from each thread; a thread that stopped early
      // would have fewer entries.
      ASSERT_EQ(seen[t].size(), static_cast<size_t>(kKeys));
      created += seen[t][k].created ? 1 : 0;
      ids.insert(seen[t][k].job.id);
    }
    // Of the eight callers of a key exactly one created the job, and all eight were given the same
    // id.
    EXPECT_EQ(created, 1) << "key " << k;
    EXPECT_EQ(ids.size(), 1u) << "key " << k;
  }
}

// The child's side of the two-process test: enqueues the same unique keys and the same debounce
// burst as the parent, writes the ids it got to `out_fd`, one per line, and exits 0 on success.
[[noreturn]] void child_enqueuer(const std::string& path, int go_fd, int out_fd, int keys, int burst) {
  int code = 0;
  {
    // The child opens a handle of its own after the fork, since SQLite connections must not be
    // carried over into a forked process. The inner block closes it before `_exit`, which runs no
    // destructors.
    auto s = storage::open_sqlite(path, false);
    if (!s.ok()) _exit(2);
    char go = 0;
    // Blocks until the parent sends its one byte. If the parent closes the pipe without sending
    // it, the read returns 0 and the child ends with code 3 and does not hang.
    if (read(go_fd, &go, 1) != 1) _exit(3);
    std::string ids;
    for (int k = 0; k < keys && code == 0; ++k) {
      NewJob r = request();
      r.unique_key = "key-" + std::to_string(k);
      auto out = storage::enqueue_unique(*s, {r});
      if (!out.ok()) code = 4;
      else ids += out->front().job.id + "\n";
    }
    for (int i = 0; i < burst && code == 0; ++i) {
      NewJob r = request();
      r.debounce_key = "burst";
      // The window's values are, in order, the cap on pending jobs (none here), the window of 60
      // s, the maximum wait of 600 s, and whether a later payload replaces the first. Both times
      // are long enough that the window should stay open for the whole burst.
      auto out = storage::enqueue_debounced(*s, DebounceWindow{std::nullopt, 60000, 600000, false}, {r});
      if (!out.ok()) code = 5;
      else ids += out->front().id + "\n";
    }
    if (write(out_fd, ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) code = 6;
  }
  // `_exit` skips the exit handlers and buffered output copied from the parent by the fork, so the
  // child neither returns into the test runner nor prints the parent's output a second time.
  _exit(code);
}

// Two processes on one SQLite file.
class SqliteEnqueue : public SqliteStorageTest {};

TEST_F(SqliteEnqueue, TwoProcessesOnOneFileShareUniqueKeysAndDebounceWindows) {
  constexpr int kKeys = 30;
  constexpr int kBurst = 20;
  int go[2];
  int out[2];
  // `go` carries the start signal to the child and `out` carries the child's ids back.
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(go[1]);
    close(out[0]);
    child_enqueuer(sqlite_path(), go[0], out[1], kKeys, kBurst);
  }
  close(go[0]);
  // The parent must give up its copy of the write end. Otherwise the read loop below would never
  // see the end of the data, even after the child has exited.
  close(out[1]);
  // The child is released just before the parent's own loop, so the two processes work on the same
  // keys at about the same time.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::vector<std::string> mine;
  for (int k = 0; k < kKeys; ++k) {
    NewJob r = request();
    r.unique_key = "key-" + std::to_string(k);
    auto res = storage::enqueue_unique(storage(), {r});
    ASSERT_TRUE(res.ok()) << res.error().to_string();
    mine.push_back(res->front().job.id);
  }
  for (int i = 0; i < kBurst; ++i) {
    NewJob r = request();
    r.debounce_key = "burst";
    auto res = storage::enqueue_debounced(storage(), DebounceWindow{std::nullopt, 60000, 600000, false}, {r});
    ASSERT_TRUE(res.ok()) << res.error().to_string();
    mine.push_back(res->front().id);
  }
  std::string text;
  char buf[4096];
  // Reads until the child closes its end by exiting. Draining the pipe comes before `waitpid`,
  // because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child ended normally and was not killed by a signal,
  // so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> theirs;
  // Every id the child wrote ends in a newline, so the loop takes the text up to each newline and
  // leaves no partial line to handle.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    theirs.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(theirs.size(), mine.size());
  // Both processes went through the keys in the same order, so position k is the same key on both
  // sides, and both must hold the same job whichever of them created it.
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(theirs[k], mine[k]) << "key " << k;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE unique_key IS NOT NULL"), kKeys);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE debounce_key = 'burst'"), 1);
  // The first 30 entries are the unique jobs, so index 30 is the parent's first burst id. Entries
  // 30 to 49 of both lists must equal it.
  for (size_t i = kKeys; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i], mine[kKeys]);
    EXPECT_EQ(theirs[i], mine[kKeys]);
  }
}

// One refused combination of key and window, with the exact message expected for it.
struct DebounceCheck {
  const char* name;
  std::optional<std::string> key;
  DebounceWindow window;
  const char* message;
};

using StorageEnqueueDebounceCheck = BackendCaseTest<DebounceCheck, EnqueueFixture>;

TEST_P(StorageEnqueueDebounceCheck, RefusesBeforeTouchingStorage) {
  const DebounceCheck& c = test_case();
  NewJob r = request();
  r.debounce_key = c.key;
  auto out = storage::enqueue_debounced(storage(), c.window, {r});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Config);
  EXPECT_EQ(out.error().to_string(), c.message);
  EXPECT_EQ(count_jobs(), 0);
}

// Each row breaks one rule and keeps the other values valid, so the message can be traced to that
// rule. An empty key is treated like an absent one, and a maximum wait equal to the window is
// allowed, as 500 against 1000 is refused but 1000 against 1000 is not.
KORVEL_INSTANTIATE_BACKEND_CASES(
    StorageEnqueueDebounceCheck,
        DebounceCheck{"NoKey", std::nullopt, {std::nullopt, 1000, 1000, false},
                      "config error: enqueue_debounced requires a non-empty debounce_key"},
        DebounceCheck{"EmptyKey", "", {std::nullopt, 1000, 1000, false},
                      "config error: enqueue_debounced requires a non-empty debounce_key"},
        DebounceCheck{"ZeroWindow", "k", {std::nullopt, 0, 1000, false},
                      "config error: debounce window_ms must be positive, got 0"},
        DebounceCheck{"ShortMaxWait", "k", {std::nullopt, 1000, 500, false},
                      "config error: debounce max_wait_ms (500) must be at least window_ms (1000)"},
        DebounceCheck{"NegativeCap", "k", {-1, 1000, 1000, false},
                      "config error: debounce max_pending must be non-negative, got -1 \u2014 an uncapped queue is "
                      "`None`, not a negative cap"});

NewJob debounced(std::optional<std::string> ns = std::nullopt) {
  NewJob r = request(std::move(ns));
  r.debounce_key = "k";
  return r;
}

TEST_P(StorageEnqueue, DebounceSlidesThePendingJobWithinItsMaximumWait) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  const DebounceWindow w{std::nullopt, 60000, 90000, false};
  NewJob first_req = debounced();
  first_req.scheduled_at = 1;  // the request's own delay plays no part
  // The storage reads the clock itself, so the test takes the time before and after the call and
  // checks that `created_at` lies between the two.
  const int64_t t0 = clock::now_ms();
  auto first = storage::enqueue_debounced(storage(), w, {first_req});
  const int64_t t1 = clock::now_ms();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const Job a = first->front();
  EXPECT_GE(a.created_at, t0);
  EXPECT_LE(a.created_at, t1);
  EXPECT_EQ(a.scheduled_at, a.created_at + 60000);

  NewJob second_req = debounced();
  second_req.payload = Bytes{9};
  second_req.priority = 5;
  const int64_t t2 = clock::now_ms();
  auto second = storage::enqueue_debounced(storage(), w, {second_req});
  const int64_t t3 = clock::now_ms();
  ASSERT_TRUE(second.ok());
  const Job b = second->front();
  EXPECT_EQ(b.id, a.id);
  // A slide moves the job to the earlier of created plus maximum wait and now plus window. For a
  // job created at 0, a call at 5000 gives 65000, while a call at 40000 gives 90000 and not
  // 100000. The exact time of the call is unknown, hence a lower bound from `t2` and an upper one
  // from `t3`.
  EXPECT_GE(b.scheduled_at, std::min(a.created_at + 90000, t2 + 60000));
  EXPECT_LE(b.scheduled_at, std::min(a.created_at + 90000, t3 + 60000));
  EXPECT_EQ(b.payload, a.payload) << "without replace_payload the first payload stays";
  EXPECT_EQ(b.priority, a.priority);
  EXPECT_EQ(stored(a.id), b);
  EXPECT_EQ(count_jobs(), 1);
}

TEST_P(StorageEnqueue, DebounceNeverMovesPastCreatedPlusMaxWait) {
  // With the window equal to the maximum wait the job cannot move at all: created at 1000 and
  // called again at 1500, the earlier of 61000 and 61500 is still 61000. This allows an exact
  // comparison without bounds on the clock.
  const DebounceWindow w{std::nullopt, 60000, 60000, true};
  auto first = storage::enqueue_debounced(storage(), w, {debounced()});
  ASSERT_TRUE(first.ok());
  NewJob later = debounced();
  later.payload = Bytes{9, 9};
  auto second = storage::enqueue_debounced(storage(), w, {later});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->front().id, first->front().id);
  EXPECT_EQ(second->front().scheduled_at, first->front().created_at + 60000);
  EXPECT_EQ(second->front().payload, (Bytes{9, 9})) << "replace_payload takes the later payload";
}

TEST_P(StorageEnqueue, DebounceOpensANewWindowBesideAClaimedJobAndPerNamespace) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  const DebounceWindow w{std::nullopt, 60000, 60000, false};
  auto first = storage::enqueue_debounced(storage(), w, {debounced()});
  ASSERT_TRUE(first.ok());
  // Adds just the claim row and leaves the job Pending. The claim alone must close the window,
  // since a job that a worker has taken should not be moved any more.
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('" + first->front().id + "', 'w', 1)");
  auto second = storage::enqueue_debounced(storage(), w, {debounced()});
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->front().id, first->front().id);
  auto third = storage::enqueue_debounced(storage(), w, {debounced()});
  ASSERT_TRUE(third.ok());
  // The third call joins the job of the new window, not the claimed first one, although both have
  // the same key.
  EXPECT_EQ(third->front().id, second->front().id);
  auto named = storage::enqueue_debounced(storage(), w, {debounced("a")});
  ASSERT_TRUE(named.ok());
  EXPECT_NE(named->front().id, second->front().id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE debounce_key = 'k'"), 3);
}

TEST_P(StorageEnqueue, DebounceCapRefusesANewWindowButNotASlide) {
  // The two jobs are in different namespaces but both count towards the cap of the queue
  // 'default', as the "2 pending" in the message shows.
  enqueue_one(request("x"));
  enqueue_one(request());
  const DebounceWindow capped{2, 60000, 60000, false};
  auto refused = storage::enqueue_debounced(storage(), capped, {debounced()});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::QueueFull);
  EXPECT_EQ(refused.error().to_string(), "queue 'default' is full: 2 pending >= max_pending 2");

  // Opened without a cap, which brings the queue to 3 pending jobs. The capped call after it still
  // succeeds, because sliding an existing job adds none.
  auto opened = storage::enqueue_debounced(storage(), DebounceWindow{std::nullopt, 60000, 60000, false}, {debounced()});
  ASSERT_TRUE(opened.ok());
  auto slid = storage::enqueue_debounced(storage(), capped, {debounced()});
  ASSERT_TRUE(slid.ok()) << slid.error().to_string();
  EXPECT_EQ(slid->front().id, opened->front().id);
}

TEST_P(StorageEnqueue, ConcurrentDebounceBurstLeavesOnePendingJob) {
  KORVEL_SKIP_ON_REDIS("sets up or reads stored SQL rows");
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  const DebounceWindow w{std::nullopt, 60000, 600000, false};
  std::latch start(kThreads);
  std::vector<std::vector<Job>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto out = storage::enqueue_debounced(storage(), w, {debounced()});
        // Failed calls are dropped here, but they do not go unnoticed: the size check after the
        // join expects ten results from each thread.
        if (out.ok()) seen[t].push_back(out->front());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE debounce_key = 'k'"), 1);
  std::set<std::string> ids;
  int64_t latest = 0;
  for (const auto& jobs : seen) {
    ASSERT_EQ(jobs.size(), static_cast<size_t>(kEach));
    for (const Job& j : jobs) {
      ids.insert(j.id);
      latest = std::max(latest, j.scheduled_at);
    }
  }
  ASSERT_EQ(ids.size(), 1u);
  const Job final_job = stored(*ids.begin());
  EXPECT_GE(final_job.scheduled_at, final_job.created_at + 60000);
  // Each accepted call returned the schedule it left behind, so the stored one cannot be later
  // than the largest returned. The lower bound is the schedule the first call set.
  EXPECT_LE(final_job.scheduled_at, latest);
}

// Runs the suite on Redis as well; the tests that work on SQL rows or need a plain enqueue to hold
// a unique key opt out one by one with KORVEL_SKIP_ON_REDIS.
KORVEL_INSTANTIATE_BACKENDS_ON(StorageEnqueue, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::testing
