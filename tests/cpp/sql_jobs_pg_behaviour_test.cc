// How the `jobs` statements behave on real databases, beyond preparing and running: the order in
// which claim candidates come out on both dialects, the disjoint candidate sets that PostgreSQL's
// skipping row locks give two concurrent claimers, and a batch INSERT far past the bind limit.
//
// PostgreSQL cases need KORVEL_TEST_PG_URL (scripts/pg_server.sh writes one) and skip without it.
// Each case works in a fresh SQLite file or a fresh PostgreSQL schema of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/migrations/migration.h"
#include "core/migrations/runner.h"
#include "core/sql/builder/chunk.h"
#include "core/sql/statements/jobs.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

// Bounds connecting, in the cleanup as well, so an unreachable server gives an error instead of a
// long wait.
constexpr std::chrono::seconds kConnectTimeout{5};

// A migrated PostgreSQL schema of its own, dropped when this ends.
class MigratedPgSchema {
 public:
  // Picks a random name without touching the server; `create` has to succeed before `connect` is
  // of use. The suffix keeps concurrent runs on one server apart.
  explicit MigratedPgSchema(std::string url)
      : url_(std::move(url)), name_("korvel_pgb_" + testing::random_suffix()) {}
  // Two owners of one name would both drop the schema. Deleting the copy also rules out moving, so
  // the fixtures hold this through a unique_ptr.
  MigratedPgSchema(const MigratedPgSchema&) = delete;
  MigratedPgSchema& operator=(const MigratedPgSchema&) = delete;
  // Drops through a connection of its own, as `create` keeps none. A destructor cannot report an
  // error, so a failed drop is ignored and leaves the schema behind.
  ~MigratedPgSchema() {
    if (!created_) return;
    auto conn = PgConnection::connect(url_, kConnectTimeout);
    if (conn.ok()) (void)conn->execute("DROP SCHEMA IF EXISTS " + postgres::quote_ident(name_) + " CASCADE");
  }

  Status create() {
    KORVEL_ASSIGN_OR_RETURN(PgConnection conn, PgConnection::connect(url_, kConnectTimeout));
    KORVEL_TRY(conn.execute("CREATE SCHEMA " + postgres::quote_ident(name_)));
    // Set as soon as the schema exists and before the migrations, so a migration that fails
    // halfway still gets its schema dropped.
    created_ = true;
    KORVEL_TRY(conn.execute("SET search_path TO " + postgres::quote_ident(name_)));
    KORVEL_ASSIGN_OR_RETURN(auto applied, migrations::run_postgres(conn, "schema_migrations", migrations::all()));
    (void)applied;
    return {};
  }

  // A new connection working in the schema.
  Result<PgConnection> connect() const {
    KORVEL_ASSIGN_OR_RETURN(PgConnection conn, PgConnection::connect(url_, kConnectTimeout));
    // The search path is a session setting; the one made in `create` ended with that connection,
    // so a new connection must set it again before it can find `jobs`.
    KORVEL_TRY(conn.execute("SET search_path TO " + postgres::quote_ident(name_)));
    return conn;
  }

 private:
  std::string url_;
  std::string name_;
  bool created_ = false;
};

Result<int64_t> run(PgConnection& conn, const Statement& s) {
  KORVEL_ASSIGN_OR_RETURN(PgResult r, conn.query(s.text(), s.binds()));
  return static_cast<int64_t>(r.affected_rows());
}

Result<int64_t> run(SqliteConnection& conn, const Statement& s) {
  // The cache spares compiling the same text again, which counts when the batch test runs ten
  // thousand single-row inserts.
  KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, conn.prepare_cached(s.text()));
  KORVEL_TRY(st.bind_all(s.binds()));
  return st.run();
}

Result<std::vector<Job>> read_jobs(PgConnection& conn, const Statement& s, JobRowList list) {
  KORVEL_ASSIGN_OR_RETURN(PgResult r, conn.query(s.text(), s.binds()));
  std::vector<Job> out;
  for (int i = 0; i < r.rows(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(Job job, job_from_row(PgRow(r, i), list));
    out.push_back(std::move(job));
  }
  return out;
}

Result<std::vector<Job>> read_jobs(SqliteConnection& conn, const Statement& s, JobRowList list) {
  KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, conn.prepare(s.text()));
  KORVEL_TRY(st.bind_all(s.binds()));
  std::vector<Job> out;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    KORVEL_ASSIGN_OR_RETURN(Job job, job_from_row(SqliteRow(st), list));
    out.push_back(std::move(job));
  }
}

// Keeps the order of the rows, which is what the claim tests compare.
std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  return ids;
}

// Sets no status and so relies on the default of `Job` being Pending; the claim and read-back
// tests find these rows under that status.
Job pending_job(std::string id, std::string queue, int32_t priority, int64_t scheduled_at) {
  Job j;
  j.id = std::move(id);
  j.queue = std::move(queue);
  j.task_name = "t";
  j.payload = {7};
  j.priority = priority;
  j.created_at = 1;
  j.scheduled_at = scheduled_at;
  j.max_retries = 3;
  j.timeout_ms = 1000;
  return j;
}

// One migrated database per case, of the dialect the parameter names.
class SqlJobsPgBehaviour : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    // Asks the test parameter, not a connection, because none is open yet.
    if (d() == Dialect::Sqlite) {
      auto conn = SqliteConnection::open(dir_.file("jobs.db"));
      ASSERT_TRUE(conn.ok()) << conn.error().to_string();
      // A throwaway file needs no durability; syncing every migration step only slows the case.
      ASSERT_TRUE(conn->execute("PRAGMA synchronous = OFF").ok());
      auto applied = migrations::run_sqlite(*conn, "schema_migrations", migrations::all());
      ASSERT_TRUE(applied.ok()) << applied.error().to_string();
      sqlite_.emplace(std::move(conn).value());
      return;
    }
    auto url = testing::pg_test_url();
    if (!url) GTEST_SKIP() << "KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)";
    schema_ = std::make_unique<MigratedPgSchema>(*url);
    Status created = schema_->create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    auto conn = schema_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    // From here on `pg_` holds a value, and that is what `run`, `read` and `run_in_transaction`
    // test to choose the backend.
    pg_.emplace(std::move(conn).value());
  }

  Dialect d() const { return GetParam(); }

  // The member `run` hides the free functions of that name, so they need the `sql::` qualifier;
  // `read_jobs` has no such clash.
  Result<int64_t> run(const Statement& s) { return pg_ ? sql::run(*pg_, s) : sql::run(*sqlite_, s); }
  Result<std::vector<Job>> read(const Statement& s, JobRowList list) {
    return pg_ ? read_jobs(*pg_, s, list) : read_jobs(*sqlite_, s, list);
  }

  // Runs the statements in order in one transaction, committed when every one succeeded.
  Status run_in_transaction(const std::vector<Statement>& statements) {
    if (pg_) {
      KORVEL_ASSIGN_OR_RETURN(PgTransaction txn, PgTransaction::begin(*pg_));
      for (const Statement& s : statements) {
        auto n = sql::run(*pg_, s);
        // The first failure ends the loop: the transaction is aborted, the later statements do not
        // run and the caller gets that statement's error.
        if (!n.ok()) return txn.abort(n.error());
      }
      return txn.commit();
    }
    // An immediate transaction takes SQLite's write lock at the start rather than at the first
    // insert.
    KORVEL_ASSIGN_OR_RETURN(SqliteTransaction txn, SqliteTransaction::begin(*sqlite_, SqliteTxnKind::Immediate));
    for (const Statement& s : statements) {
      auto n = sql::run(*sqlite_, s);
      if (!n.ok()) return txn.abort(n.error());
    }
    return txn.commit();
  }

  // A failed ASSERT returns from this helper alone, so the caller must check for fatal failures
  // itself to stop the test.
  void insert(const Job& job) {
    auto s = insert_into_jobs(d(), job_insert_row(job));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto n = run(*s);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
  }

  // The order of these members matters, since they are destroyed in reverse: the PostgreSQL
  // connection goes before the schema is dropped, and the SQLite connection before the directory
  // that holds its file.
  testing::TempDir dir_;
  std::optional<SqliteConnection> sqlite_;
  std::unique_ptr<MigratedPgSchema> schema_;
  std::optional<PgConnection> pg_;
};

struct ClaimOrderCase {
  const char* name;
  bool newest_first;
  int64_t limit;
  std::vector<std::string> expected;
};

TEST_P(SqlJobsPgBehaviour, ClaimCandidatesComeByPriorityThenScheduledTimeThenIdInTheQueueOrder) {
  // Creation times run against the scheduled times, and rows go in out of order, so neither
  // can pass for the claim order. "j10" sorts before "j9" as text.
  const int64_t now = 100;
  Job running = pending_job("running", "q", 9, 5);
  running.status = JobStatus::Running;
  // Three rows must stay out: "not-due" is scheduled at 101, one past now, "elsewhere" is in
  // another queue and "running" has the wrong status. "at-now" is scheduled at exactly 100 and
  // must come out, so the bound is inclusive.
  std::vector<Job> rows = {
      pending_job("low", "q", 0, 10),
      pending_job("j9", "q", 5, 20),
      pending_job("late", "q", 5, 30),
      pending_job("urgent", "q", 9, 40),
      pending_job("j10", "q", 5, 20),
      pending_job("not-due", "q", 9, now + 1),
      pending_job("elsewhere", "other", 9, 5),
      running,
      pending_job("at-now", "q", -1, now),
  };
  for (Job& j : rows) {
    j.created_at = 1000 - j.scheduled_at;
    ASSERT_NO_FATAL_FAILURE(insert(j));
  }

  // Priority goes from high to low in both modes, so 9 leads and -1 ends. Within priority 5,
  // oldest first takes time 20 before 30 and settles the tie at 20 by id: j10, j9, late. Newest
  // first reverses time and id together: late, j9, j10. The limited cases must be prefixes of
  // these lists.
  const ClaimOrderCase cases[] = {
      {"oldest first", false, 10, {"urgent", "j10", "j9", "late", "low", "at-now"}},
      {"newest first", true, 10, {"urgent", "late", "j9", "j10", "low", "at-now"}},
      {"oldest first, limited", false, 3, {"urgent", "j10", "j9"}},
      {"newest first, limited", true, 2, {"urgent", "late"}},
  };
  for (const ClaimOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = select_jobs_claim_candidates(d(), "q", JobStatus::Pending, now, std::nullopt, c.newest_first, c.limit);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto got = read(*s, JobRowList::Candidate);
    ASSERT_TRUE(got.ok()) << got.error().to_string() << "\n" << s->text();
    EXPECT_EQ(ids_of(*got), c.expected);
  }
}

TEST_P(SqlJobsPgBehaviour, TenThousandJobsInsertInOneTransactionAndReadBackWhole) {
  constexpr int kJobs = 10000;
  std::vector<Job> jobs;
  jobs.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    // Five padded digits make text order equal number order, so "bulk-00042" sorts before
    // "bulk-00100" and sorting by id below restores the order of `jobs`.
    Job j = pending_job(fmt::format("bulk-{:05}", i), "bulk", i % 11, 1000 + i);
    j.created_at = 500 + i;
    // Low byte, then high byte of the index: 300 gives {44, 1}. No two rows share a payload, so a
    // swapped one shows.
    j.payload = {static_cast<uint8_t>(i & 0xff), static_cast<uint8_t>(i >> 8)};
    // Optional values present in some rows and absent in their neighbours, so a value that
    // lands in another row's column or a DEFAULT out of place shows up on reading back.
    if (i % 3 == 0) j.unique_key = fmt::format("u{}", i);
    // The doubled braces are escapes for fmt: row 5 gets {"n":5}.
    if (i % 4 == 1) j.metadata = fmt::format(R"({{"n":{}}})", i);
    // The periods 3, 4, 5, 7 and 2 differ, so the mix of present and absent values repeats only
    // after 420 rows.
    if (i % 5 == 2) j.expires_at = 90000 + i;
    if (i % 7 == 3) j.ns = "tenant";
    if (i % 2 == 0) j.enqueued_by = "loader";
    jobs.push_back(std::move(j));
  }
  std::vector<JobInsertRow> insert_rows;
  insert_rows.reserve(jobs.size());
  for (const Job& j : jobs) insert_rows.push_back(job_insert_row(j));

  auto statements = insert_into_jobs_batch(d(), insert_rows);
  ASSERT_TRUE(statements.ok()) << statements.error().to_string();
  // PostgreSQL allows at most 65,535 parameters in a statement, far below 10,000 times 23, so the
  // batch must be split there. On SQLite the batch is expected to give one statement per row.
  if (d() == Dialect::Postgres) {
    EXPECT_GT(statements->size(), 1u) << "10,000 rows of 23 values cannot fit one statement";
  } else {
    EXPECT_EQ(statements->size(), static_cast<size_t>(kJobs));
  }
  // Checked before anything runs, so a statement with too many binds is reported as that and not
  // as a database error.
  for (const Statement& s : *statements) ASSERT_LE(s.binds().size(), max_binds(d()));

  Status inserted = run_in_transaction(*statements);
  ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();

  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  std::vector<Job> stored;
  // Reads the ids back in pieces rather than as one list of ten thousand. A chunk is a view into
  // `ids`, which therefore has to stay unchanged during the loop.
  for (std::span<const std::string> chunk : chunks(ids, kIdChunk)) {
    auto s = select_jobs_rows_by_ids_status(d(), std::vector<std::string>(chunk.begin(), chunk.end()),
                                            JobStatus::Pending, std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto part = read(*s, JobRowList::Full);
    ASSERT_TRUE(part.ok()) << part.error().to_string();
    stored.insert(stored.end(), part->begin(), part->end());
  }
  // The chunks are appended as they arrive and no row order is assumed, so sorting by id lines the
  // rows up with `jobs`.
  std::sort(stored.begin(), stored.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
  // Must hold before the loop, which indexes both vectors with the same number.
  ASSERT_EQ(stored.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Stops at the first row that differs instead of printing thousands of mismatches.
    ASSERT_EQ(stored[i], jobs[i]) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(SqlJobsPgBehaviour, SqlJobsPgBehaviour, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const ::testing::TestParamInfo<Dialect>& p) {
                           return p.param == Dialect::Sqlite ? std::string("Sqlite") : std::string("Postgres");
                         });

// Two claimers on two PostgreSQL connections in one migrated schema.
class SqlJobsPgBehaviourLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::pg_test_url();
    if (!url) GTEST_SKIP() << "KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)";
    schema_ = std::make_unique<MigratedPgSchema>(*url);
    Status created = schema_->create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    // Loops over pointers to the two members, so both connections get the same setup and are
    // stored in place.
    for (auto* slot : {&first_, &second_}) {
      auto conn = schema_->connect();
      ASSERT_TRUE(conn.ok()) << conn.error().to_string();
      // A select that waits for the other claimer's locks fails here instead of hanging.
      ASSERT_TRUE(conn->execute("SET lock_timeout = '5s'").ok());
      slot->emplace(std::move(conn).value());
    }
  }

  // Selects as of time 100, when the test's jobs, scheduled from 10 to 15, are due. A failure is
  // recorded and gives an empty list, which then fails the caller's comparison too.
  std::vector<std::string> candidates(PgConnection& conn, int64_t limit) {
    auto s = select_jobs_claim_candidates(Dialect::Postgres, "q", JobStatus::Pending, 100, std::nullopt, false, limit);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    if (!s.ok()) return {};
    auto got = read_jobs(conn, *s, JobRowList::Candidate);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? ids_of(*got) : std::vector<std::string>{};
  }

  // Declared before the connections and so destroyed after them: both sessions, with their locks,
  // are gone when the schema is dropped.
  std::unique_ptr<MigratedPgSchema> schema_;
  std::optional<PgConnection> first_;
  std::optional<PgConnection> second_;
};

TEST_F(SqlJobsPgBehaviourLocks, ConcurrentClaimersGetDisjointCandidates) {
  const std::vector<std::string> all = {"a", "b", "c", "d", "e", "f"};
  for (size_t i = 0; i < all.size(); ++i) {
    // Equal priorities and scheduled times 10 to 15 fix the claim order as a to f. These inserts
    // commit on their own, before the transactions begin, so both connections see the rows.
    auto s = insert_into_jobs(Dialect::Postgres, job_insert_row(pending_job(all[i], "q", 0, 10 + int64_t(i))));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto n = run(*first_, *s);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
  }

  // Row locks last until their transaction ends. Without open transactions the first select would
  // release its locks on finishing, and the second claimer would get a to d as well.
  auto first_txn = PgTransaction::begin(*first_);
  ASSERT_TRUE(first_txn.ok()) << first_txn.error().to_string();
  auto second_txn = PgTransaction::begin(*second_);
  ASSERT_TRUE(second_txn.ok()) << second_txn.error().to_string();

  EXPECT_EQ(candidates(*first_, 4), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Asks for four and gets two: a to d are locked by the first claimer and skipped without
  // waiting, which leaves e and f.
  EXPECT_EQ(candidates(*second_, 4), (std::vector<std::string>{"e", "f"}));

  // The first claimer claims its rows and commits; once the second lets go, the only pending
  // candidates left are the ones the second had held.
  for (const char* id : {"a", "b", "c", "d"}) {
    // Runs on the connection that holds the locks, inside its transaction, so it does not block;
    // the expected Pending status still matches and one row changes.
    auto s = update_jobs_set_status_started_at(Dialect::Postgres, JobStatus::Running, 100, id, JobStatus::Pending);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto n = run(*first_, *s);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    EXPECT_EQ(*n, 1);
  }
  ASSERT_TRUE(first_txn->commit().ok());
  // Ends the second claimer's locks without changing its rows. Were they still held, the select
  // below would skip e and f and come back empty.
  ASSERT_TRUE(second_txn->rollback().ok());
  EXPECT_EQ(candidates(*first_, 10), (std::vector<std::string>{"e", "f"}));
}

}  // namespace
}  // namespace korvel::sql
