// The `jobs` statements run on a migrated SQLite database and a migrated PostgreSQL schema (the latter
// only when KORVEL_TEST_PG_URL is set): every sample prepares and runs, and the statements whose
// meaning lives in the database (compare-and-set, increments, paging, scopes) behave alike.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/migrations/migration.h"
#include "core/migrations/runner.h"
#include "core/sql/statements/jobs.h"
#include "tests/cpp/sql_test_support.h"

namespace korvel::sql {
namespace {

using S = JobStatus;

// One migrated database behind the few operations the tests need.
class Db {
 public:
  // The fixture owns a backend through a pointer to this base, so deleting it must reach the
  // derived destructor and the connection held there.
  virtual ~Db() = default;
  virtual Dialect dialect() const = 0;
  // Runs a statement, discarding rows; returns the changed-row count.
  virtual Result<int64_t> exec(const Statement& s) = 0;
  // Decodes the rows under `list`, which has to fit the columns the statement selects; one row
  // that cannot be decoded fails the whole call.
  virtual Result<std::vector<Job>> jobs(const Statement& s, JobRowList list) = 0;
  // The first column of the first row, as a 64-bit integer.
  virtual Result<int64_t> scalar(const Statement& s) = 0;
  // Takes plain SQL without binds, so a test can store values that the typed statements would not
  // write.
  virtual Status raw(const std::string& sql) = 0;
};

class SqliteDb : public Db {
 public:
  explicit SqliteDb(SqliteConnection conn) : conn_(std::move(conn)) {}
  Dialect dialect() const override { return Dialect::Sqlite; }
  Result<int64_t> exec(const Statement& s) override {
    KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, prepared(s));
    return st.run();
  }
  Result<std::vector<Job>> jobs(const Statement& s, JobRowList list) override {
    KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, prepared(s));
    std::vector<Job> out;
    // The success exit is the step that finds no further row. A failing step or decode returns its
    // error through the macro and drops the jobs gathered so far.
    while (true) {
      KORVEL_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return out;
      KORVEL_ASSIGN_OR_RETURN(Job job, job_from_row(SqliteRow(st), list));
      out.push_back(std::move(job));
    }
  }
  Result<int64_t> scalar(const Statement& s) override {
    KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, prepared(s));
    KORVEL_ASSIGN_OR_RETURN(bool row, st.step());
    // A missing row is an error rather than 0, so a count that returned nothing cannot pass for a
    // count of zero.
    if (!row) return sqlite_layer_error("no row");
    return SqliteRow(st).i64(0);
  }
  Status raw(const std::string& sql) override { return conn_.execute(sql); }

 private:
  // Prepares the text and binds the values in one step, so callers receive a statement ready to
  // run or step.
  Result<SqliteStatement> prepared(const Statement& s) {
    KORVEL_ASSIGN_OR_RETURN(SqliteStatement st, conn_.prepare(s.text()));
    KORVEL_TRY(st.bind_all(s.binds()));
    return st;
  }

  SqliteConnection conn_;
};

class PgDb : public Db {
 public:
  explicit PgDb(PgConnection conn) : conn_(std::move(conn)) {}
  Dialect dialect() const override { return Dialect::Postgres; }
  Result<int64_t> exec(const Statement& s) override {
    KORVEL_ASSIGN_OR_RETURN(PgResult r, conn_.query(s.text(), s.binds()));
    return static_cast<int64_t>(r.affected_rows());
  }
  Result<std::vector<Job>> jobs(const Statement& s, JobRowList list) override {
    KORVEL_ASSIGN_OR_RETURN(PgResult r, conn_.query(s.text(), s.binds()));
    std::vector<Job> out;
    // The query hands back its complete result, so rows are read by index here instead of being
    // stepped as on SQLite.
    for (int i = 0; i < r.rows(); ++i) {
      KORVEL_ASSIGN_OR_RETURN(Job job, job_from_row(PgRow(r, i), list));
      out.push_back(std::move(job));
    }
    return out;
  }
  Result<int64_t> scalar(const Statement& s) override {
    KORVEL_ASSIGN_OR_RETURN(PgResult r, conn_.query(s.text(), s.binds()));
    if (r.rows() == 0) return pg_layer_error("no row");
    return PgRow(r, 0).i64(0);
  }
  Status raw(const std::string& sql) override { return conn_.execute(sql); }

 private:
  PgConnection conn_;
};

// Runs each test once per dialect on a freshly migrated database. The helpers take an unopened
// render result, report a render or run failure with its message, and hand plain values to the
// test.
class SqlJobsDb : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Sqlite) {
      // An in-memory database lives and dies with its connection, so the migrated connection
      // itself is moved into the backend and nothing needs cleaning up.
      auto conn = SqliteConnection::open(":memory:");
      ASSERT_TRUE(conn.ok()) << conn.error().to_string();
      auto applied = migrations::run_sqlite(*conn, "schema_migrations", migrations::all());
      ASSERT_TRUE(applied.ok()) << applied.error().to_string();
      db_ = std::make_unique<SqliteDb>(std::move(conn).value());
      return;
    }
    auto url = testing::pg_test_url();
    // The skip comes before `schema_` is set, which is how TearDown knows there is nothing to
    // drop.
    if (!url) GTEST_SKIP() << "KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)";
    url_ = *url;
    // Set before anything is created, so a later failure in SetUp still leads to the drop; IF
    // EXISTS covers a schema that was not made.
    schema_ = "korvel_jobs_" + testing::random_suffix();
    auto conn = PgConnection::connect(url_, std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    ASSERT_TRUE(conn->execute("CREATE SCHEMA " + postgres::quote_ident(schema_)).ok());
    // The search path belongs to the session. It makes unqualified names such as `jobs` resolve to
    // the new schema, both for the migrations and for the tests that keep this connection.
    ASSERT_TRUE(conn->execute("SET search_path TO " + postgres::quote_ident(schema_)).ok());
    auto applied = migrations::run_postgres(*conn, "schema_migrations", migrations::all());
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    db_ = std::make_unique<PgDb>(std::move(conn).value());
  }
  void TearDown() override {
    // The test's connection goes first, so that the DROP from a second connection does not meet
    // locks of the test's session.
    db_.reset();
    if (schema_.empty()) return;
    auto conn = PgConnection::connect(url_, std::chrono::seconds(5));
    if (conn.ok()) (void)conn->execute("DROP SCHEMA IF EXISTS " + postgres::quote_ident(schema_) + " CASCADE");
  }

  Dialect d() const { return db_->dialect(); }

  int64_t exec(Result<Statement> s) {
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    auto n = db_->exec(*s);
    EXPECT_TRUE(n.ok()) << n.error().to_string() << "\n" << s->text();
    // Row counts are not negative, so -1 also fails the caller's comparison after the error has
    // been reported.
    return n.ok() ? *n : -1;
  }
  std::vector<Job> jobs(Result<Statement> s, JobRowList list = JobRowList::Full) {
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    auto r = db_->jobs(*s, list);
    EXPECT_TRUE(r.ok()) << r.error().to_string() << "\n" << s->text();
    return r.ok() ? std::move(r).value() : std::vector<Job>{};
  }
  int64_t scalar(Result<Statement> s) {
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    auto r = db_->scalar(*s);
    EXPECT_TRUE(r.ok()) << r.error().to_string() << "\n" << s->text();
    return r.ok() ? *r : -1;
  }
  void insert(const Job& job) { EXPECT_EQ(exec(insert_into_jobs(d(), job_insert_row(job))), 1); }

  // A job with the required fields filled in and the optional ones left alone. `created_at`
  // doubles as the scheduled time, so a test that needs ties passes the same number twice.
  static Job job(std::string id, int64_t created_at = 100) {
    Job j;
    j.id = std::move(id);
    j.queue = "q";
    j.task_name = "t";
    j.payload = {1, 2, 3};
    j.created_at = created_at;
    j.scheduled_at = created_at;
    j.max_retries = 3;
    j.timeout_ms = 500;
    return j;
  }

  std::string url_;
  std::string schema_;
  std::unique_ptr<Db> db_;
};

TEST_P(SqlJobsDb, EverySamplePreparesAndRuns) {
  for (const StatementSample& s : jobs_samples()) {
    // A sample states which dialects it has; the others are passed over rather than counted as
    // failures.
    if ((d() == Dialect::Postgres && !s.postgres) || (d() == Dialect::Sqlite && !s.sqlite)) continue;
    SCOPED_TRACE(s.name);
    auto rendered = s.render(d());
    ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
    // One sample may render to several statements, run in order. Samples share the database, so
    // they meet the rows that earlier ones left, and success is checked without looking at row
    // counts.
    for (const Statement& st : *rendered) {
      auto r = db_->exec(st);
      EXPECT_TRUE(r.ok()) << r.error().to_string() << "\n" << st.text();
    }
  }
}

TEST_P(SqlJobsDb, RowsReadBackIntoTheJobThatWasInserted) {
  Job full = job("j1");
  // The optional text fields get different values, so two swapped columns would break the
  // comparison below.
  full.unique_key = "u";
  full.metadata = R"({"m":1})";
  full.notes = R"({"topic":"t","subscription":"s"})";
  full.expires_at = 9000;
  full.result_ttl_ms = 60000;
  full.ns = "n";
  full.has_deps = true;
  full.debounce_key = "d";
  full.enqueued_by = "e";
  full.cancel_requested = true;
  insert(full);

  std::vector<Job> read = jobs(select_jobs_rows_by_id(d(), "j1"));
  ASSERT_EQ(read.size(), 1u);
  Job expected = full;
  expected.cancel_requested = false;  // never stored by an insert
  EXPECT_EQ(read[0], expected);

  // The dialects write binary literals differently; both forms store the two bytes 9 and 9.
  // Without a WHERE the update reaches the single row in the table.
  const std::string set_result = d() == Dialect::Sqlite ? "UPDATE jobs SET result = X'0909', progress = 40"
                                                        : "UPDATE jobs SET result = '\\x0909'::bytea, progress = 40";
  ASSERT_TRUE(db_->raw(set_result).ok());
  std::vector<Job> summary = jobs(select_jobs_rows_by_unique_key_live(d(), "u", "n"));
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].result, (Bytes{9, 9}));
  // The same row decoded as a summary: payload and result are stored but come back empty and
  // absent, while progress is still read.
  std::vector<Job> listed = jobs(select_jobs_page(d(), {}, 10, 0), JobRowList::Summary);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].payload.empty());
  EXPECT_FALSE(listed[0].result.has_value());
  EXPECT_EQ(listed[0].progress, 40);
}

TEST_P(SqlJobsDb, UnknownStatusIsAnUnreadableJobAndAnyNonzeroCancelFlagReadsTrue) {
  insert(job("j1"));
  // Written as raw SQL because an insert does not store the flag; 2 shows that the decoder tests
  // for nonzero, not for 1.
  ASSERT_TRUE(db_->raw("UPDATE jobs SET cancel_requested = 2").ok());
  std::vector<Job> read = jobs(select_jobs_rows_by_id(d(), "j1"));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].cancel_requested);
  ASSERT_TRUE(db_->raw("UPDATE jobs SET status = 6").ok());
  // Calls the backend directly, since the fixture's `jobs` helper would record the expected
  // refusal as a test failure.
  auto refused = db_->jobs(*select_jobs_rows_by_id(d(), "j1"), JobRowList::Full);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "json error: stored job j1 cannot be read: the stored status 6 is none the engine knows");
}

TEST_P(SqlJobsDb, CompareAndSetUpdatesChangeOnlyTheExpectedState) {
  insert(job("j1"));
  // The last argument is the state the row must be in. The first call moves Pending to Running and
  // changes one row; the second finds Running and changes none.
  EXPECT_EQ(exec(update_jobs_set_status_started_at(d(), S::Running, 5, "j1", S::Pending)), 1);
  EXPECT_EQ(exec(update_jobs_set_status_started_at(d(), S::Running, 6, "j1", S::Pending)), 0);
  // The job has no namespace, so the scope "other" misses it even though id and status match, and
  // the call without a scope reaches it.
  EXPECT_EQ(exec(update_jobs_set_cancel_requested(d(), true, "j1", S::Running, "other")), 0);
  EXPECT_EQ(exec(update_jobs_set_cancel_requested(d(), true, "j1", S::Running, std::nullopt)), 1);

  JobRetryUpdate retry;
  retry.scheduled_at = 50;
  // The running attempt 0 retries once; its second retry, and any other attempt's, changes nothing.
  EXPECT_EQ(exec(update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(d(), retry, "j1", 1, {})),
            0);
  // The first pass matches retry count 0 and raises it to 1; the identical second call no longer
  // matches and changes nothing.
  for (int64_t changed : {1, 0}) {
    EXPECT_EQ(
        exec(update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(d(), retry, "j1", 0, {})),
        changed);
  }
  // The retry put the job back to Pending and cleared the start time 5 set above.
  std::vector<Job> read = jobs(select_jobs_rows_by_id(d(), "j1"));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].retry_count, 1);
  EXPECT_EQ(read[0].status, S::Pending);
  EXPECT_FALSE(read[0].started_at.has_value());
  EXPECT_FALSE(read[0].error.has_value());

  // The job is Pending after its retry, so an update that expects Running must leave it alone.
  JobStateUpdate parked{S::Pending, 70, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(exec(update_jobs_set_status_scheduled_at_started_at_completed_at_error_cancel_requested(
                d(), parked, false, "j1", S::Running)),
            0);
}

// Pages of two give d, c, then b, a, then nothing. The first page ends inside the three jobs
// created at 10, so the cursor (10, "c") needs its id: the time alone would lose b and a or repeat
// c.
TEST_P(SqlJobsDb, KeysetPagesContinueAcrossEqualCreationTimes) {
  for (const char* id : {"a", "b", "c"}) insert(job(id, 10));
  insert(job("d", 20));
  std::vector<std::string> seen;
  std::optional<JobCursor> cursor;
  for (int page = 0; page < 3; ++page) {
    std::vector<Job> rows = jobs(select_jobs_page_after(d(), {}, cursor, 2), JobRowList::Summary);
    for (const Job& j : rows) seen.push_back(j.id);
    // The last row becomes the next cursor, and an empty page has no last row to take.
    if (rows.empty()) break;
    cursor = JobCursor{rows.back().created_at, rows.back().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST_P(SqlJobsDb, NamespaceScopesAndDependencyCounts) {
  Job scoped = job("in-a");
  scoped.ns = "a";
  insert(scoped);
  insert(job("no-ns"));
  // Two jobs are pending, yet the count is 1: no namespace means jobs without one, not jobs of
  // every namespace.
  EXPECT_EQ(scalar(select_jobs_count_by_status_namespace(d(), S::Pending, std::nullopt)), 1);
  EXPECT_EQ(scalar(select_jobs_count_by_status_namespace(d(), S::Pending, "a")), 1);
  std::vector<Job> candidates = jobs(select_jobs_claim_candidates(d(), "q", S::Pending, 1000, std::nullopt, false, 10),
                                     JobRowList::Candidate);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].id, "no-ns");

  // The given status is the one left out: both stored jobs are Pending and count, while "missing"
  // has no row and adds nothing.
  EXPECT_EQ(scalar(select_jobs_count_by_id_status(d(), {"in-a", "no-ns", "missing"}, S::Complete)), 2);
  EXPECT_EQ(scalar(select_jobs_count_by_id_status(d(), {}, S::Complete)), 0);
}

INSTANTIATE_TEST_SUITE_P(SqlJobsOn, SqlJobsDb, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const ::testing::TestParamInfo<Dialect>& p) {
                           // The returned text becomes part of the test name, where GoogleTest
                           // expects letters, digits and underscores.
                           return p.param == Dialect::Sqlite ? std::string("Sqlite") : std::string("Postgres");
                         });

}  // namespace
}  // namespace korvel::sql
